// start and stop: the render pin's life around one stream.
#include "asio/driver.h"
#include "asio/render_format.h"
#include "ks/audio_pin.h"
#include "ks/render_filter.h"
#include "stream/stream.h"

bool ASIOQAV_DAC::streamThreadAlive() const {
    qav::stream::Stream* s = m_stream.load();
    return s && s->ThreadAlive();
}

bool ASIOQAV_DAC::streamCallingHost() const {
    qav::stream::Stream* s = m_stream.load();
    return s && s->CallingHost();
}

bool ASIOQAV_DAC::onStreamThread() const {
    qav::stream::Stream* s = m_stream.load();
    return s && s->OnThread();
}

// Host thread (from inside the host's callback it is refused: it cannot wait for its own thread).
ASIOError ASIOQAV_DAC::start() {
    // Two starts at once on one object make one stream between them: the second finds the
    // first's claim and is refused.
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return ASE_InvalidMode;
    if (!m_pCallbacks.load()) return ASE_NotPresent;
    // init found no device: there is no filter to create a pin on.
    if (!m_device) return ASE_NotPresent;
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
    if (stream->DeviceHoldsWrite()) {
        // Its memory is the device's for good (a write it never gave back): the next stream
        // gets a Stream of its own. The old one is never freed, so a host thread that read
        // m_stream a moment ago still reads a live object.
        stream->Unclaim();
        qav::stream::Stream* fresh = qav::stream::Stream::Create();
        if (!fresh) return ASE_NoMemory;
        m_stream.store(fresh);
        stream->Release();
        stream = fresh;
        if (ASIOError e = stream->Claim(); e != ASE_OK) return e;
    }

    const qav::stream::SampleMode& mode = sampleMode();
    qav::RenderFormat format = qav::BuildRenderFormat(m_sampleRate, mode);
    CKsAudPin* pin = filter()->CreateRenderPin(format.wfx(), FALSE);
    if (!pin) {
        stream->Unclaim();
        setErrorText(qav::kErrNoRenderPin);
        return ASE_NotPresent;
    }
    pin->SetDacControl(mode.dacControl);
    pin->SetState(KSSTATE_RUN);

    qav::stream::StreamSetup setup;
    setup.pin = pin;
    setup.device = m_device;
    setup.buffers = m_buffers;
    setup.frames = static_cast<size_t>(m_bufferFrames);
    for (long c = 0; c < 2; ++c) setup.channel[c] = m_buffers ? m_buffers->Output(c) : nullptr;
    setup.callbacks = m_callbacks;
    setup.timeInfo = m_timeInfoEnabled;
    setup.reportOverload = m_hostCountsOverloads;
    setup.timeCode = m_timeCodeEnabled;
    setup.mode = &mode;
    setup.timeRecord = m_timeRecord;
    // The changes flagged so far are the new stream's to show at its first switch.
    __atomic_fetch_and(&m_timeRecord.timeInfo.flags, ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged),
                       __ATOMIC_SEQ_CST);

    // The stream calls the host from its first switch on.
    if (ASIOError e = stream->Start(setup); e != ASE_OK) {
        // Nothing would ever call the host back: undo, and say so instead of ASE_OK.
        pin->ClosePin();
        return e;
    }
    return ASE_OK;
}

// Host thread, or the streaming thread when a host stops from inside its callback.
ASIOError ASIOQAV_DAC::stop() {
    // Inside the callback a stop only raises the stream's flags, which needs no lock; waiting
    // for one there could hold the thread a host-thread stop is waiting for.
    if (onStreamThread()) {
        m_stream.load()->Stop();
        return ASE_OK;
    }
    qav::HostLock::Guard held = lockForHostCall();
    // The stream stops its own pin if its thread does not end in time; a stream that a start
    // on another thread began meanwhile is left alone.
    if (qav::stream::Stream* s = m_stream.load()) s->Stop();
    return ASE_OK;
}
