// Stream: its lifetime, the claim on the process's one stream, start, stop and what the driver
// hands over while a thread may still use it.
#include "stream/stream.h"

#include <cstring>
#include <new>

#include "ks/audio_pin.h"
#include "stream/thread_priority.h"

namespace qav::stream {

namespace {
// The stream that owns the process's streaming, from its Claim until its thread has ended (or
// its Unclaim). Not a reference: only compared and cleared.
std::atomic<Stream*> g_claim{nullptr};
// Streaming threads that have not yet handed their module reference back.
std::atomic<long> g_liveThreads{0};
}  // namespace

bool StreamThreadsAlive() { return g_liveThreads.load() != 0; }

Stream* Stream::Create() {
    Stream* s = new (std::nothrow) Stream();
    if (!s) return nullptr;
    s->m_ended.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    s->m_stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s->m_ended || !s->m_stopEvent) {
        delete s;
        return nullptr;
    }
    return s;
}

Stream::~Stream() = default;

bool Stream::enter(uint32_t generation, Phase phase) {
    uint32_t now = m_state.load();
    uint32_t next;
    do {
        const StreamState state(now);
        if (state.Generation() != generation) return false;
        next = phase == Phase::Priming ? generation + StreamState::kGenerationStep
                                       : (now & ~StreamState::kPhaseBits);
        next |= static_cast<uint32_t>(phase);
    } while (!m_state.compare_exchange_weak(now, next));
    return true;
}

bool Stream::enter(uint32_t generation, uint32_t flags) {
    uint32_t now = m_state.load();
    do {
        if (StreamState(now).Generation() != generation) return false;
    } while (!m_state.compare_exchange_weak(now, now | flags));
    return true;
}

ASIOError Stream::Claim() {
    if (ThreadAlive()) {
        // A second start while streaming is refused; a start while a stop ends the stream (on
        // another thread, or on one the host's callback started) waits for it, as long as the
        // stop itself may take. A thread given up on stays in the way until it has ended.
        // A start from inside the host's callback cannot wait for its own thread.
        if (!State().StopAsked() || OnThread()) return ASE_InvalidMode;
        WaitForSingleObject(m_ended.get(), kStopWaitMs + kCancelGraceMs);
        if (ThreadAlive()) return ASE_InvalidMode;
    }
    Stream* none = nullptr;
    if (!g_claim.compare_exchange_strong(none, this)) return ASE_InvalidMode;
    return ASE_OK;
}

void Stream::Unclaim() {
    Stream* self = this;
    g_claim.compare_exchange_strong(self, nullptr);
}

void Stream::prepare(const StreamSetup& setup) {
    m_pin = setup.pin;
    m_device = setup.device;
    m_buffers = setup.buffers;
    m_frames = setup.frames;
    m_bytes = static_cast<DWORD>(setup.frames * kStreamFrameBytes);
    m_sources[0] = setup.channel[0];
    m_sources[1] = setup.channel[1];
    m_callbacks = setup.callbacks;
    m_timeInfo = setup.timeInfo;
    m_reportOverload = setup.reportOverload && setup.callbacks.asioMessage;
    m_timeRecord = setup.timeRecord;
    m_mode.store(setup.mode, std::memory_order_relaxed);
    m_timeCode.store(setup.timeCode, std::memory_order_relaxed);
    m_pendingFlags = 0;
    m_pendingRate = 0;
    m_bufferIndex = 0;
    m_switchTime = 0;
    m_threadId = 0;
    // A new generation, calling the host, not stopping; its thread is alive from here on.
    enter(State().Generation(), Phase::Priming);
    m_generation = State().Generation();
}

ASIOError Stream::Start(const StreamSetup& setup) {
    prepare(setup);
    // The thread keeps the module loaded: a host may free the library while a stop has given
    // the thread up, and the thread must not go on in unloaded code.
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Stream::ThreadProc),
                       &module);
    m_module = module;
    ResetEvent(m_stopEvent.get());
    ResetEvent(m_ended.get());
    g_liveThreads.fetch_add(1);
    AddRef();  // the thread's
    qav::KernelHandle thread(CreateThread(nullptr, 0, &Stream::ThreadProc, this, 0, nullptr));
    if (!thread) {
        // Nothing would ever call the host back.
        Release();
        g_liveThreads.fetch_sub(1);
        enter(m_generation, Phase::Idle);
        SetEvent(m_ended.get());
        if (module) FreeLibrary(module);
        Unclaim();
        return ASE_HWMalfunction;
    }
    // Waits go to m_ended; the handle itself is not needed.
    return ASE_OK;
}

Stream::PinUse::PinUse(Stream& stream, const uint32_t* generation) : m_stream(stream) {
    m_stream.m_pinUsers.fetch_add(1);
    const StreamState now = m_stream.State();
    if (now.PinOpen() && (!generation || now.Generation() == *generation)) {
        m_pin = m_stream.m_pin;  // set before the phase that made it open
    } else {
        m_stream.m_pinUsers.fetch_sub(1);  // at once: T may be waiting in Closing
    }
}

Stream::PinUse::~PinUse() {
    if (m_pin) m_stream.m_pinUsers.fetch_sub(1);
}

bool Stream::requestStop(StreamState seen) {
    // The first stop of a stream starts its bound, before the flag that makes the thread read
    // it; a later one (disposeBuffers, Release) does not move it on.
    if (!seen.StopAsked()) m_stopTick.store(GetTickCount());
    // From now on no switch calls the host, and the thread leaves its loop after this pass.
    if (!enter(seen.Generation(), StreamState::kStopAsked)) return false;
    SetEvent(m_stopEvent.get());
    return true;
}

void Stream::Stop() {
    const StreamState seen = State();
    if (!seen.ThreadAlive() || !requestStop(seen)) return;
    const uint32_t generation = seen.Generation();
    // A thread an earlier stop gave up on has had its wait: disposeBuffers and Release, which
    // stop again, return at once.
    if (seen.GivenUp()) return;
    // Inside the host's callback on the streaming thread: the thread sees the flag as soon as
    // the callback returns, and bounds its own waits from now on; waiting for ourselves would
    // only burn the time-out.
    if (OnThread()) return;
    // The thread cancels a write that has not completed within kStopWaitMs itself and ends;
    // the grace covers the cancel's completion and the pin's close.
    if (WaitForSingleObject(m_ended.get(), kStopWaitMs + kCancelGraceMs) != WAIT_TIMEOUT) return;
    // The host's callback does not return (or the device does not let go of a cancelled
    // write). From now on the thread copies nothing, calls nobody and skips the drain. A
    // stream started meanwhile (this one having ended after all) is left alone.
    if (!enter(generation, StreamState::kGivenUp)) return;
    // Stop the device ourselves. The thread closes the pin when it gets to it; until then no
    // new stream can start on this pin. Only through a use of the pin: once the thread is in
    // Closing it stops the pin itself as it closes it, and a request from here could reach
    // the handle after its close.
    PinUse use(*this, generation);
    if (CKsAudPin* pin = use.pin()) pin->SetState(KSSTATE_STOP);
}

void Stream::ReleaseIdle() {
    if (ThreadAlive()) return;
    releaseHeld();
}

void Stream::releaseHeld() {
    m_buffers.reset();
    m_device.reset();
}

DWORD WINAPI Stream::ThreadProc(LPVOID self) {
    Stream* s = static_cast<Stream*>(self);
    const HMODULE module = s->m_module;
    {
        // Raised for the stream and set back before the thread lets go of anything.
        RealtimePriority priority;
        s->run();
    }
    // Last: this may free the stream (the driver object may be gone), then the module
    // reference goes back as the thread ends, so no code of the module runs after it.
    // A write the device did not give back after its cancel completes into the stream's
    // packets whenever the device lets go of it, which a faulty device may never do, and
    // nothing can take it back from the device: the stream's memory (one object) is left to
    // it for the life of the process, and so the thread keeps its reference. Everything else
    // has ended as always (but for the stream's own two events, which stay with its memory):
    // the pin is closed, the claim given back, the device and buffers let go; the module
    // reference goes back below, and DllCanUnloadNow does not count the memory.
    if (!s->DeviceHoldsWrite()) s->Release();
    g_liveThreads.fetch_sub(1);
    if (module) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace qav::stream
