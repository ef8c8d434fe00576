// start and stop: interim form until streaming exists.
#include "asio/driver.h"

ASIOError ASIOQAV_DAC::start() {
    if (!m_pCallbacks.load()) return ASE_NotPresent;
    return ASE_NotPresent;
}

ASIOError ASIOQAV_DAC::stop() {
    m_running = false;
    return ASE_OK;
}
