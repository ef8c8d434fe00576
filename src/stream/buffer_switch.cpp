// The buffer switch as the host sees it: time stamp, position, host callback, index flip; and
// the sample position.
#include "stream/buffer_switch.h"

#include "ks/ks_types.h"

#include <mmsystem.h>

#include <cmath>
#include <cstring>

#include "ks/audio_pin.h"
#include "stream/stream.h"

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

namespace qav::stream {

bool Stream::BufferSwitch() {
    if (!CallingHost()) return false;
    ASIOTimeStamp now;
    getSystemTimeStamp(&now);
    m_switchTime.store(PackTimeStamp(now));
    if (m_timeInfo)
        switchTimeInfo();
    else
        m_callbacks.bufferSwitch(m_bufferIndex, ASIOFalse);
    m_bufferIndex = m_bufferIndex == 0 ? 1 : 0;
    return true;
}

void Stream::switchTimeInfo() {
    AsioTimeInfo& info = m_timeRecord.timeInfo;
    // What the host changed since the last switch (rate, clock source) shows in this one.
    info.flags |= m_pendingFlags.exchange(0);
    if (uint64_t bits = m_pendingRate.exchange(0)) std::memcpy(&info.sampleRate, &bits, sizeof bits);
    positionInto(&info.samplePosition, true);
    info.systemTime = UnpackTimeStamp(m_switchTime.load());
    if (m_timeCode.load(std::memory_order_relaxed)) {
        double rate;
        std::memcpy(&rate, &info.sampleRate, sizeof rate);  // the record's doubles are 4-byte aligned
        m_timeRecord.timeCode.timeCodeSamples = TimeCodeSamples(info.samplePosition.lo, rate);
    }
    m_callbacks.bufferSwitchTimeInfo(&m_timeRecord, m_bufferIndex, ASIOFalse);
    // The host has seen the changes.
    info.flags &= ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged);
}

void Stream::SetRecordRate(double rate) {
    uint64_t bits;
    std::memcpy(&bits, &rate, sizeof bits);
    m_pendingRate.store(bits);
}

void Stream::positionInto(ASIOSamples* position, bool streamRequest) {
    KSAUDIO_POSITION p{};
    // A failed request leaves the zeroed record: position 0, also without an open pin.
    if (streamRequest) {
        // T's own: the pin stays open until T itself closes it.
        if (CKsAudPin* pin = OpenPin()) pin->GetPosition(&p, m_positionRequest);
    } else if (PinUse use(*this); CKsAudPin* pin = use.pin()) {
        // A host thread's, through a use of the pin, which T waits for before it closes it.
        if (!m_hostRequestBusy.exchange(true, std::memory_order_acquire)) {
            pin->GetPosition(&p, m_hostPositionRequest);
            m_hostRequestBusy.store(false, std::memory_order_release);
        } else {
            pin->GetPosition(&p);
        }
    }
    position->hi = static_cast<unsigned long>(p.WriteOffset >> 32);
    position->lo = static_cast<unsigned long>(p.WriteOffset & 0xFFFFFFFFu);
}

void Stream::SamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp) {
    // Inside the host's callback the stream's own request is free (the switch's request is
    // done); other threads share the host's request, or make one of their own when it is busy.
    positionInto(position, OnThread());
    *stamp = UnpackTimeStamp(m_switchTime.load());
}

}  // namespace qav::stream
