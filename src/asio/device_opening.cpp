// init: interim form until the device is opened through the kernel-streaming layer.
#include "asio/driver.h"

ASIOBool ASIOQAV_DAC::init(void*) {
    setErrorText(qav::kErrEnumFailure);
    return ASIOFalse;
}
