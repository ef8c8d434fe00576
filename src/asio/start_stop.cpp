// start and stop: the render pin's life around one stream.
#include "asio/driver.h"
#include "asio/render_format.h"
#include "ks/audio_pin.h"
#include "ks/render_filter.h"
#include "stream/stream_thread.h"

// Host thread.
ASIOError ASIOQAV_DAC::start() {
    if (!m_pCallbacks.load()) return ASE_NotPresent;
    // init found no device: there is no filter to create a pin on.
    if (!m_pFilter) return ASE_NotPresent;
    // One stream per process: a second start, or a start from another driver object while one
    // streams, is refused before anything of the running stream is touched.
    if (!ClaimStream(this)) return ASE_InvalidMode;
    // createBuffers keeps the size within a data slot; a stream never copies past one.
    if (m_bufferFrames < 1 || m_bufferFrames > qav::stream::kMaxStreamFrames) {
        ReleaseStreamClaim(this);
        return ASE_InvalidMode;
    }

    m_running = false;
    m_switchTime = 0;
    m_bufferIndex = 0;

    qav::RenderFormat format = qav::BuildRenderFormat(m_sampleRate, isDsd());
    CKsAudPin* pin = m_pFilter->CreateRenderPin(format.wfx(), FALSE);
    if (!pin) {
        ReleaseStreamClaim(this);
        setErrorText(qav::kErrNoRenderPin);
        return ASE_NotPresent;
    }
    m_pPin = pin;
    pin->SetDacControl(isDsd() ? DAC_CONTROL_DSD : DAC_CONTROL_PCM);
    pin->SetState(KSSTATE_RUN);

    // Set before the thread exists, so that its two priming switches already call the host.
    m_running = true;
    if (!StartStreamThread(this)) {
        // Nothing would ever call the host back: undo, and say so instead of ASE_OK.
        m_running = false;
        pin->ClosePin();
        m_pPin = nullptr;
        return ASE_HWMalfunction;
    }
    return ASE_OK;
}

// Host thread, or the streaming thread when a host stops from inside its callback.
ASIOError ASIOQAV_DAC::stop() {
    m_running = false;
    StopStreamThread(this);
    // On the streaming thread the drain has not begun yet; the thread closes the pin itself.
    if (OnStreamThread()) return ASE_OK;
    // The thread did not close the pin in time, or none ran.
    if (CKsAudPin* pin = m_pPin.load()) pin->SetState(KSSTATE_STOP);
    return ASE_OK;
}
