// The driver object's fields that the streaming tests look at.
#pragma once

#include "asio/driver.h"

struct DriverTestAccess {
    static ASIOQAV_DAC& of(IASIO* p) { return *static_cast<ASIOQAV_DAC*>(p); }
    static CKsAudPin* pin(IASIO* p) { return of(p).m_pPin.load(); }
    static bool running(IASIO* p) { return of(p).m_running.load(); }
    static long bufferIndex(IASIO* p) { return of(p).m_bufferIndex; }
    static CKsAudRenFilter* filter(IASIO* p) { return of(p).m_pFilter; }
    static void doBufferSwitch(IASIO* p) { of(p).doBufferSwitch(); }
};
