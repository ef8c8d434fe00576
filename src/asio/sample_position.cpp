// getSamplePosition, answered from the stream's clock, and the stream's buffer switch for tests
// and benchmarks.
#include "asio/driver.h"
#include "stream/stream.h"

// The streaming thread's switch, for tests and benchmarks that run it while the thread waits.
bool ASIOQAV_DAC::doBufferSwitch() {
    qav::stream::Stream* s = m_stream.load();
    return s && s->BufferSwitch();
}

// Any thread, also the streaming thread from inside the host's callback.
ASIOError ASIOQAV_DAC::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (!sPos || !tStamp) return ASE_InvalidParameter;
    if (qav::stream::Stream* s = m_stream.load()) {
        s->SamplePosition(sPos, tStamp);
    } else {
        *sPos = {0, 0};
        *tStamp = {0, 0};
    }
    return ASE_OK;
}
