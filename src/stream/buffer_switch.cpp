// The buffer switch as the host sees it: time stamp, host callback, index flip; and the
// sample position.
#include "stream/buffer_switch.h"

#include "ks/ks_types.h"

#include <mmsystem.h>

#include <cmath>

#include "asio/driver.h"
#include "ks/audio_pin.h"

namespace qav::stream {

namespace {
// Truncation toward zero to a 64-bit integer, keeping its lower 32 bits; values outside the
// 64-bit range (only from absurd rates) give 0 instead of undefined behaviour.
unsigned long lowWordOfTruncation(double v) {
    if (!(std::fabs(v) < 9.2e18)) return 0;
    return static_cast<unsigned long>(static_cast<uint64_t>(static_cast<int64_t>(v)) & 0xFFFFFFFFu);
}
}  // namespace

ASIOTimeStamp TimeStampFromMs(DWORD ms) {
    double ns = static_cast<double>(ms) * 1000000.0;
    ASIOTimeStamp ts;
    ts.hi = lowWordOfTruncation(ns * (1.0 / 4294967296.0));
    ts.lo = lowWordOfTruncation(ns - static_cast<double>(ts.hi) * 4294967296.0);
    return ts;
}

ASIOSamples TimeCodeSamples(unsigned long positionLo, double sampleRate) {
    return {0, lowWordOfTruncation(static_cast<double>(positionLo) + kTimeCodeOffsetSeconds * sampleRate)};
}

}  // namespace qav::stream

void getSystemTimeStamp(ASIOTimeStamp* ts) { *ts = qav::stream::TimeStampFromMs(timeGetTime()); }

// Streaming thread only.
bool ASIOQAV_DAC::doBufferSwitch() {
    // One read of the callbacks: disposeBuffers may clear them at any moment, and the record
    // read here is the one called.
    ASIOCallbacks* callbacks = m_pCallbacks.load();
    if (!m_running.load() || !callbacks) return false;
    ASIOTimeStamp now;
    getSystemTimeStamp(&now);
    m_switchTime.store(qav::stream::PackTimeStamp(now));
    if (m_timeInfoEnabled)
        doBufferSwitchTimeInfo(callbacks);
    else
        callbacks->bufferSwitch(m_bufferIndex, ASIOFalse);
    m_bufferIndex = m_bufferIndex == 0 ? 1 : 0;
    return true;
}

// Streaming thread only, from doBufferSwitch.
void ASIOQAV_DAC::doBufferSwitchTimeInfo(ASIOCallbacks* callbacks) {
    AsioTimeInfo& info = m_timeRecord.timeInfo;
    static_cast<IASIO*>(this)->getSamplePosition(&info.samplePosition, &info.systemTime);
    if (m_timeCodeEnabled)
        m_timeRecord.timeCode.timeCodeSamples = qav::stream::TimeCodeSamples(info.samplePosition.lo, m_sampleRate);
    callbacks->bufferSwitchTimeInfo(&m_timeRecord, m_bufferIndex, ASIOFalse);
    // The host has seen the changes; the host thread may set bits at the same moment.
    __atomic_fetch_and(&info.flags, ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged),
                       __ATOMIC_SEQ_CST);
}

// Any thread, also the streaming thread from inside the host's callback.
ASIOError ASIOQAV_DAC::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    KSAUDIO_POSITION position{};
    // A failed request leaves the zeroed record: position 0.
    if (CKsAudPin* pin = m_pPin.load()) pin->GetPosition(&position);
    sPos->hi = static_cast<unsigned long>(position.WriteOffset >> 32);
    sPos->lo = static_cast<unsigned long>(position.WriteOffset & 0xFFFFFFFFu);
    *tStamp = qav::stream::UnpackTimeStamp(m_switchTime.load());
    return ASE_OK;
}
