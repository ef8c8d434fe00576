// The buffer switch and the clock: interim form until streaming exists.
#include "asio/driver.h"

void ASIOQAV_DAC::doBufferSwitch() {}
void ASIOQAV_DAC::doBufferSwitchTimeInfo() {}

ASIOError ASIOQAV_DAC::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    uint64_t stamp = m_switchTime.load();
    sPos->hi = 0;
    sPos->lo = 0;
    tStamp->hi = static_cast<unsigned long>(stamp >> 32);
    tStamp->lo = static_cast<unsigned long>(stamp);
    return ASE_OK;
}
