// start and stop: the render pin's life around one stream.
#include "asio/driver.h"
#include "asio/render_format.h"
#include "ks/audio_pin.h"
#include "ks/render_filter.h"
#include "stream/stream.h"

namespace {
// The host's buffer of output channel `channel`, by number, whatever the order of its records;
// null when no record names it. The first record of a channel named twice wins.
const uint32_t* outputOfChannel(uint32_t* const* buffers, const long* channels, long count, long channel) {
    for (long i = 0; i < count; ++i)
        if (channels[i] == channel) return buffers[i];
    return nullptr;
}
}  // namespace

bool ASIOQAV_DAC::streamThreadAlive() const {
    qav::stream::Stream* s = m_stream.load();
    return s && s->ThreadAlive();
}

// Host thread.
ASIOError ASIOQAV_DAC::start() {
    if (!m_pCallbacks.load()) return ASE_NotPresent;
    // init found no device: there is no filter to create a pin on.
    if (!m_pFilter) return ASE_NotPresent;
    // createBuffers keeps the size within a data slot; a stream never copies past one.
    if (m_bufferFrames < 1 || m_bufferFrames > qav::stream::kMaxStreamFrames) return ASE_InvalidMode;
    qav::stream::Stream* stream = m_stream.load();
    if (!stream) {
        stream = qav::stream::Stream::Create();
        if (!stream) return ASE_NoMemory;
        m_stream.store(stream);
    }
    // One stream per process: a second start, or a start from another driver object while one
    // streams, is refused before anything of the running stream is touched. A stream that a
    // stop is ending is waited for.
    if (ASIOError e = stream->Claim(); e != ASE_OK) return e;

    m_running = false;
    qav::RenderFormat format = qav::BuildRenderFormat(m_sampleRate, isDsd());
    CKsAudPin* pin = m_pFilter->CreateRenderPin(format.wfx(), FALSE);
    if (!pin) {
        stream->Unclaim();
        setErrorText(qav::kErrNoRenderPin);
        return ASE_NotPresent;
    }
    pin->SetDacControl(isDsd() ? DAC_CONTROL_DSD : DAC_CONTROL_PCM);
    pin->SetState(KSSTATE_RUN);

    qav::stream::StreamSetup setup;
    setup.pin = pin;
    setup.frames = static_cast<size_t>(m_bufferFrames);
    for (long c = 0; c < 2; ++c)
        setup.channel[c] = outputOfChannel(m_outputBuffers, m_outputChannelNums, m_numOutputBuffers, c);
    setup.callbacks = m_callbacks;
    setup.timeInfo = m_timeInfoEnabled;
    setup.reportOverload = m_hostCountsOverloads;
    setup.timeCode = m_timeCodeEnabled;
    setup.dsd = isDsd();
    setup.timeRecord = m_timeRecord;
    // The changes flagged so far are the new stream's to show at its first switch.
    __atomic_fetch_and(&m_timeRecord.timeInfo.flags, ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged),
                       __ATOMIC_SEQ_CST);

    // Set before the thread exists, so that its first switch already calls the host.
    m_running = true;
    if (ASIOError e = stream->Start(setup); e != ASE_OK) {
        // Nothing would ever call the host back: undo, and say so instead of ASE_OK.
        m_running = false;
        pin->ClosePin();
        return e;
    }
    return ASE_OK;
}

// Host thread, or the streaming thread when a host stops from inside its callback.
ASIOError ASIOQAV_DAC::stop() {
    m_running = false;
    // The stream stops its own pin if its thread does not end in time; a stream that a start
    // on another thread began meanwhile is left alone.
    if (qav::stream::Stream* s = m_stream.load()) s->Stop();
    return ASE_OK;
}
