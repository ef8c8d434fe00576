// Creating driver objects in-process, and reading the fields a host cannot see.
#pragma once

#include "asio/driver.h"
#include "stream/stream.h"

struct DriverTestAccess {
    static ASIOQAV_DAC& of(IASIO* p) { return *static_cast<ASIOQAV_DAC*>(p); }
    static long numInputBuffers(IASIO* p) { return of(p).m_numInputBuffers; }
    static long numOutputBuffers(IASIO* p) { return of(p).m_numOutputBuffers; }
    static long bufferFrames(IASIO* p) { return of(p).m_bufferFrames; }
    static uint32_t* outputBuffer(IASIO* p, int i) { return of(p).m_outputBuffers[i]; }
    static uint32_t* inputBuffer(IASIO* p, int i) { return of(p).m_inputBuffers[i]; }
    static ASIOCallbacks* callbacks(IASIO* p) { return of(p).m_pCallbacks.load(); }
    static const ASIOTime& timeRecord(IASIO* p) { return of(p).m_timeRecord; }
    static bool timeInfoEnabled(IASIO* p) { return of(p).m_timeInfoEnabled; }
    static bool timeCodeEnabled(IASIO* p) { return of(p).m_timeCodeEnabled; }
    static void clearTimeFlags(IASIO* p) {
        __atomic_store_n(&of(p).m_timeRecord.timeInfo.flags, 0ul, __ATOMIC_SEQ_CST);
    }
    static void setRunning(IASIO* p, bool running) { of(p).m_running.store(running); }
    static bool running(IASIO* p) { return of(p).m_running.load(); }
    // The object's stream, null before its first start.
    static qav::stream::Stream* stream(IASIO* p) { return of(p).m_stream.load(); }
    // The pin while the stream has it open.
    static CKsAudPin* pin(IASIO* p) { return stream(p) ? stream(p)->OpenPin() : nullptr; }
    static long bufferIndex(IASIO* p) { return stream(p) ? stream(p)->BufferIndex() : 0; }
    static bool streamThreadAlive(IASIO* p) { return stream(p) && stream(p)->ThreadAlive(); }
    static CKsAudRenFilter* filter(IASIO* p) { return of(p).m_pFilter; }
    static void doBufferSwitch(IASIO* p) { of(p).doBufferSwitch(); }
    static void setErrorText(IASIO* p, const char* text) { of(p).setErrorText(text); }
};

namespace qavtest {

// One driver object as a host holds it: created through the factory's creation function,
// asked for IASIO under the class id, released at the end of the scope.
class Driver {
public:
    Driver();
    ~Driver() { release(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    IASIO* operator->() const { return m_p; }
    IASIO* get() const { return m_p; }
    // Releases the reference now, as a host's last Release.
    void release();
    // Gives up the reference without releasing it (the test releases it itself).
    IASIO* detach();

private:
    IASIO* m_p = nullptr;
};

}  // namespace qavtest
