// Stream: its lifetime, the claim on the process's one stream, start, stop and what the driver
// hands over while a thread may still use it.
#include "stream/stream.h"

#include <cstring>
#include <new>

#include "ks/audio_pin.h"
#include "ks/device_io.h"
#include "ks/enum_filters.h"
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
    if (!s->m_ended) {
        delete s;
        return nullptr;
    }
    return s;
}

Stream::~Stream() { freeAdopted(); }

void Stream::AddRef() { m_refs.fetch_add(1); }

void Stream::Release() {
    if (m_refs.fetch_sub(1) == 1) delete this;
}

void Stream::enter(Phase phase) { m_phase.store(phase); }

bool Stream::update(uint32_t generation, uint32_t set, uint32_t clear) {
    uint32_t now = m_control.load();
    do {
        if ((now & ~(kGeneration - 1)) != generation) return false;
    } while (!m_control.compare_exchange_weak(now, (now | set) & ~clear));
    return true;
}

ASIOError Stream::Claim() {
    if (ThreadAlive()) {
        // A second start while streaming is refused; a start while a stop ends the stream (on
        // another thread, or on one the host's callback started) waits for it, as long as the
        // stop itself may take. A thread given up on stays in the way until it has ended.
        // A start from inside the host's callback cannot wait for its own thread.
        if (!has(kStopRequested) || OnThread()) return ASE_InvalidMode;
        WaitForSingleObject(m_ended.get(), kStopWaitMs + kCancelGraceMs);
        if (ThreadAlive()) return ASE_InvalidMode;
    }
    Stream* none = nullptr;
    if (!g_claim.compare_exchange_strong(none, this)) return ASE_InvalidMode;
    // No thread of ours lives: what an earlier one was handed is nobody's any more.
    freeAdopted();
    return ASE_OK;
}

void Stream::Unclaim() {
    Stream* self = this;
    g_claim.compare_exchange_strong(self, nullptr);
}

void Stream::prepare(const StreamSetup& setup) {
    m_pin = setup.pin;
    m_frames = setup.frames;
    m_bytes = static_cast<DWORD>(setup.frames * kStreamFrameBytes);
    m_sources[0] = setup.channel[0];
    m_sources[1] = setup.channel[1];
    m_callbacks = setup.callbacks;
    m_timeInfo = setup.timeInfo;
    m_reportOverload = setup.reportOverload && setup.callbacks.asioMessage;
    m_timeRecord = setup.timeRecord;
    m_dsd.store(setup.dsd, std::memory_order_relaxed);
    m_timeCode.store(setup.timeCode, std::memory_order_relaxed);
    m_pendingFlags = 0;
    m_pendingRate = 0;
    m_bufferIndex = 0;
    m_switchTime = 0;
    m_threadId = 0;
    m_pinOpen = true;
    // A new generation, calling the host, not stopping.
    uint32_t generation = (m_control.load() & ~(kGeneration - 1)) + kGeneration;
    m_control.store(generation | kCalling);
    enter(Phase::Priming);
}

ASIOError Stream::Start(const StreamSetup& setup) {
    prepare(setup);
    // The thread keeps the module loaded: a host may free the library while a stop has given
    // the thread up, and the thread must not go on in unloaded code.
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Stream::ThreadProc),
                       &module);
    m_module = module;
    ResetEvent(m_ended.get());
    m_threadLive = true;
    g_liveThreads.fetch_add(1);
    AddRef();  // the thread's
    qav::KernelHandle thread(CreateThread(nullptr, 0, &Stream::ThreadProc, this, 0, nullptr));
    if (!thread) {
        // Nothing would ever call the host back.
        Release();
        g_liveThreads.fetch_sub(1);
        m_threadLive = false;
        m_pinOpen = false;
        SetEvent(m_ended.get());
        if (module) FreeLibrary(module);
        enter(Phase::Idle);
        Unclaim();
        return ASE_HWMalfunction;
    }
    // Waits go to m_ended; the handle itself is not needed.
    return ASE_OK;
}

void Stream::Stop() {
    const uint32_t control = m_control.load();
    const uint32_t generation = control & ~(kGeneration - 1);
    // From now on no switch calls the host, and the thread leaves its loop after this pass.
    if (!update(generation, kStopRequested, kCalling) || !ThreadAlive()) return;
    // A thread an earlier stop gave up on has had its wait: disposeBuffers and Release, which
    // stop again, return at once.
    if (control & kAbandoned) return;
    // Inside the host's callback on the streaming thread: the thread sees the flag as soon as
    // the callback returns; waiting for ourselves would only burn the time-out.
    if (OnThread()) return;
    CKsAudPin* pin = m_pin;
    if (WaitForSingleObject(m_ended.get(), kStopWaitMs) != WAIT_TIMEOUT) return;
    // The write in flight is not completing, or the host's callback does not return. From now
    // on the thread copies nothing, calls nobody and skips the drain; cancelling wakes it.
    // A stream started meanwhile (this one having ended after all) is left alone.
    if (!update(generation, kAbandoned, 0)) return;
    for (StreamPacket& p : m_packets) qav::devio::CancelIoEx(pin->GetHandle(), &p.overlapped);
    if (WaitForSingleObject(m_ended.get(), kCancelGraceMs) != WAIT_TIMEOUT) return;
    // Still there: stop the device ourselves. The thread closes the pin when it gets to it;
    // until then no new stream can start on this pin.
    if (ThreadAlive()) pin->SetState(KSSTATE_STOP);
}

void Stream::AdoptBuffers(uint32_t* const* buffers, long count) {
    for (long i = 0; i < count; ++i) {
        if (!buffers[i]) continue;
        bool kept = false;
        if (ThreadAlive()) {
            for (auto& slot : m_adoptedBuffers) {
                uint32_t* none = nullptr;
                if (slot.compare_exchange_strong(none, buffers[i])) {
                    kept = true;
                    break;
                }
            }
        }
        if (!kept) delete[] buffers[i];
    }
}

void Stream::AdoptDevice(CKsEnumFilters* enumerator) {
    if (!enumerator) return;
    if (ThreadAlive()) {
        // Only one device is ever in use by a stream; an earlier one handed over is free now.
        delete m_adoptedDevice.exchange(enumerator);
    } else {
        delete enumerator;
    }
}

void Stream::freeAdopted() {
    for (auto& slot : m_adoptedBuffers) delete[] slot.exchange(nullptr);
    delete m_adoptedDevice.exchange(nullptr);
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
    s->Release();
    g_liveThreads.fetch_sub(1);
    if (module) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace qav::stream
