// init: interim form until the device is opened through the kernel-streaming layer.
#include "asio/driver.h"

ASIOBool ASIOQAV_DAC::init(void*) {
    setErrorText(qav::kErrEnumFailure);
    return ASIOFalse;
}

// Nothing is opened yet; the enumerator and its filter are released here once init opens them.
void ASIOQAV_DAC::releaseDevice() {}
