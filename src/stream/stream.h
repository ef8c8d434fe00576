// Stream: one driver object's stream to the device, with everything its thread uses.
//
// A driver object makes its Stream at its first start and keeps it until it is destroyed; each
// start runs one stream on it (a new pin, a new thread), one after the other. The thread holds
// a counted reference, so the Stream, and with it the packets, slots, time record and callback
// copy it works with, outlives the driver object when a stop gives the thread up.
// What the driver would free under such a thread (the host's buffers, the filters that own
// the pin) it hands to the Stream instead (Adopt*), which frees it once the thread is gone.
// While a thread lives, the module is pinned (the thread ends with FreeLibraryAndExitThread)
// and StreamThreadsAlive() says so to DllCanUnloadNow.
//
// Phases of one stream; every change goes through Stream::enter:
//
//   Idle --Start--> Priming --first write--> Running --stop or device fault--> Draining --> Ended
//   (Priming goes straight to Draining when the first write cannot be made; a Start whose
//   thread cannot be made goes back to Idle). Ended --Claim, Start--> Priming: the next stream.
//
//   Priming   the first write: half 1 as the host left it before start
//   Running   wait for the write in flight | copy the latest switch's half | submit | switch
//             (a host that counts dropouts is told of each write the device waited for)
//   Draining  the last switch's half if it is not out yet, DAC_CONTROL_END, 16 silent writes
//   Ended     events closed, pin closed; the thread drops its reference and ends
//
// Who touches what (H: a host thread, T: the streaming thread; each field says it again):
//
//   field                          written by                         read by    rule
//   m_pin, m_frames, m_bytes,      Start (H), before T exists         T, H       fixed for a stream
//   m_sources, m_callbacks,
//   m_timeInfo, m_reportOverload,
//   m_module
//   m_control                      Claim/Start (new generation),      T, H       atomic; Stop acts
//                                  Stop (stop, calling, abandoned)               by CAS on its own
//                                                                                generation only
//   m_dsd, m_timeCode,             H (future, setSampleRate, ...)     T          atomic, seen at
//   m_pendingFlags, m_pendingRate                                                the next word or
//                                                                                switch
//   m_phase                        Start (Priming), T (the rest)      H          atomic
//   m_switchTime, m_pinOpen        T (Start resets)                   H          atomic
//   m_threadLive, m_threadId       Start sets, T clears at its end    H          atomic
//   m_ended                        T sets, Start resets               H waits    manual-reset event
//   m_bufferIndex, m_timeRecord,   T while it runs (Start resets)     T only     plain
//   m_packets, m_slots,
//   m_positionRequest
//   m_hostPositionRequest          H holding m_hostRequestBusy        H only     atomic try-lock
//   m_adoptedBuffers,              H (Adopt*)                         freed by   atomic exchange
//   m_adoptedDevice                                                   Claim or
//                                                                     destructor
//   m_refs                         AddRef/Release, any thread                    atomic
//
// No lock is taken anywhere; nothing on T's path allocates or blocks beyond the device writes
// and the time-info position request (which reuses m_positionRequest: no kernel object per
// switch). After a given-up stop T touches neither a host buffer nor a host callback nor the
// driver object; it only closes its pin, which the Stream keeps alive (AdoptDevice).
#pragma once

#include "ks/ks_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "abi/asio_abi.h"
#include "com/owned_handle.h"
#include "ks/position_request.h"

class CKsAudPin;
class CKsEnumFilters;

namespace qav::stream {

constexpr int kStreamPackets = 16;
constexpr size_t kStreamSlotBytes = 16384;
constexpr size_t kStreamFrameBytes = 8;  // two 32-bit words
constexpr long kMaxStreamFrames = static_cast<long>(kStreamSlotBytes / kStreamFrameBytes);
constexpr int kDrainPackets = 16;
// How long stop waits for the drain before it gives the thread up.
constexpr DWORD kStopWaitMs = 1000;
// After giving up, stop cancels the pin's pending writes and waits this much longer for the
// thread to notice (it only has to close its events and the pin).
constexpr DWORD kCancelGraceMs = 100;

// The host's buffers of both directions, 16 each, that a stream can be handed.
constexpr long kAdoptedBuffers = 32;

enum class Phase : int { Idle, Priming, Running, Draining, Ended };

// One write: the header the device's driver reads, and the OVERLAPPED whose event the thread
// waits on.
struct StreamPacket {
    KSSTREAM_HEADER header;
    OVERLAPPED overlapped;
};

// What start hands a stream: what the thread needs of the driver object, as values.
struct StreamSetup {
    CKsAudPin* pin = nullptr;  // created and running; the stream closes it
    size_t frames = 0;         // words per channel and half, at most kMaxStreamFrames
    // The host's buffers of output channels 0 and 1 (null: no record names the channel).
    const uint32_t* channel[2] = {nullptr, nullptr};
    ASIOCallbacks callbacks{};  // the driver's copy of the host's record
    bool timeInfo = false;
    // The host answered kAsioSelectorSupported(kAsioOverload) with non-zero at createBuffers.
    bool reportOverload = false;
    bool timeCode = false;
    bool dsd = false;
    ASIOTime timeRecord{};  // as createBuffers prepared it
};

class Stream {
public:
    // A new stream object with one reference, or null when there is no memory or no event.
    static Stream* Create();
    void AddRef();
    void Release();

    // H, first part of start. Waits, up to the stop's own bound, for a stream of this object
    // that a stop is ending, then claims the process's one stream for this object. ASE_OK, or
    // ASE_InvalidMode when this object still streams (or its given-up thread lives on) or
    // another object of the process streams. Nothing of a running stream is touched.
    ASIOError Claim();
    // H, after a successful Claim, when start fails before Start.
    void Unclaim();
    // H, after a successful Claim: starts the thread on `setup.pin` (created and running).
    // ASE_OK, or ASE_HWMalfunction when no thread could be made (claim given back, pin the
    // caller's).
    ASIOError Start(const StreamSetup& setup);
    // H, or T from inside the host's callback. Ends the callbacks at once and asks the thread to
    // drain; on a host thread waits up to kStopWaitMs, then cancels the pin's writes, gives the
    // thread up and stops the pin. Leaves a stream started after it alone.
    void Stop();

    // H: the driver hands over what it would free while a thread may still read it; freed at
    // once when no thread lives, else once the thread is gone.
    void AdoptBuffers(uint32_t* const* buffers, long count);
    void AdoptDevice(CKsEnumFilters* enumerator);

    // H: changes the host makes while streaming, seen from the next word or switch on.
    void SetDsd(bool dsd) { m_dsd.store(dsd, std::memory_order_relaxed); }
    void SetTimeCode(bool on) { m_timeCode.store(on, std::memory_order_relaxed); }
    void AddTimeFlags(unsigned long bits) { m_pendingFlags.fetch_or(bits); }
    void SetRecordRate(double rate);

    // Any thread. The device's write offset through the open pin (0 without one) and the
    // stamp of the latest switch. On T it reuses the stream's own request; a host thread's
    // request has its own event, so it never waits for, or disturbs, the stream's.
    void SamplePosition(ASIOSamples* position, ASIOTimeStamp* stamp);

    // T (tests and benchmarks may call it while T waits). The switch: stamp, host callback,
    // index flip. True when it called the host, which then filled the half that BufferIndex()
    // named before.
    bool BufferSwitch();

    // Any thread.
    bool ThreadAlive() const { return m_threadLive.load(); }
    bool OnThread() const { return ThreadAlive() && m_threadId.load() == GetCurrentThreadId(); }
    Phase CurrentPhase() const { return m_phase.load(); }
    // The pin while the stream has it open, else null.
    CKsAudPin* OpenPin() const { return m_pinOpen.load() ? m_pin : nullptr; }
    long BufferIndex() const { return m_bufferIndex; }

private:
    // m_control: the generation of the stream in the upper bits, its state bits below, so that
    // a stop acts on its own stream only (a compare-and-swap on the generation it saw).
    static constexpr uint32_t kCalling = 1;        // switches call the host
    static constexpr uint32_t kStopRequested = 2;  // the thread leaves its loop
    static constexpr uint32_t kAbandoned = 4;      // given up: no copy, no host call, no drain
    static constexpr uint32_t kGeneration = 8;     // one stream's step in the upper bits

    Stream() = default;
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    static DWORD WINAPI ThreadProc(LPVOID self);
    void run();                                 // T: the phases from Priming to Ended
    void enter(Phase phase);                    // the one place the phase changes
    void prepare(const StreamSetup& setup);     // H, no thread: the per-stream state afresh
    // H: sets and clears state bits of the stream of `generation`; false when another runs.
    bool update(uint32_t generation, uint32_t set, uint32_t clear);
    bool has(uint32_t bit) const { return (m_control.load() & bit) != 0; }
    void freeAdopted();                         // no thread uses them any more
    void refill(int slot, long half);
    void positionInto(ASIOSamples* position, bool streamRequest);
    void switchTimeInfo();
    void requestReset();
    void reportOverload();  // T

    std::atomic<long> m_refs{1};
    // T moves it along (enter); Start sets Priming before the thread exists.
    std::atomic<Phase> m_phase{Phase::Idle};
    // H sets bits (Claim starts a generation, Stop adds bits with a CAS), T reads them.
    std::atomic<uint32_t> m_control{0};

    // Set by Start before the thread exists; read-only for T.
    CKsAudPin* m_pin = nullptr;
    size_t m_frames = 0;
    DWORD m_bytes = 0;
    const uint32_t* m_sources[2] = {nullptr, nullptr};
    ASIOCallbacks m_callbacks{};
    bool m_timeInfo = false;
    bool m_reportOverload = false;
    HMODULE m_module = nullptr;  // the module reference the thread gives back as it ends

    // Written by H at any time, read by T at every word or switch.
    std::atomic<bool> m_dsd{false};
    std::atomic<bool> m_timeCode{false};
    std::atomic<unsigned long> m_pendingFlags{0};
    std::atomic<uint64_t> m_pendingRate{0};  // bits of the new rate's double; 0: none

    // Written by T (Start before the thread exists), read by H.
    std::atomic<uint64_t> m_switchTime{0};
    std::atomic<bool> m_pinOpen{false};
    std::atomic<bool> m_threadLive{false};  // Start sets it, T clears it as its last act
    std::atomic<DWORD> m_threadId{0};
    // Manual-reset; set by T when it has finished with everything but its reference, reset by
    // Start. Created with the object, closed by its destructor.
    qav::EventHandle m_ended;

    // T's alone while it runs; Start resets them before the thread exists.
    long m_bufferIndex = 0;
    ASIOTime m_timeRecord{};
    qav::ks::AudioPositionRequest m_positionRequest;
    // getSamplePosition from host threads outside the callback: the thread that wins the flag
    // reuses this request (no kernel object per call); one that finds it taken, because another
    // host thread asks at the same moment, makes a request of its own rather than wait.
    std::atomic<bool> m_hostRequestBusy{false};
    qav::ks::AudioPositionRequest m_hostPositionRequest;
    StreamPacket m_packets[kStreamPackets] = {};
    uint32_t m_slots[kStreamPackets][kStreamSlotBytes / 4] = {};  // the copies need no alignment

    // Handed over by H (AdoptBuffers, AdoptDevice); freed by the next Start once no thread
    // lives, or by the destructor.
    std::atomic<uint32_t*> m_adoptedBuffers[kAdoptedBuffers] = {};
    std::atomic<CKsEnumFilters*> m_adoptedDevice{nullptr};
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "switch stamp must be one 64-bit unit");

// Any thread: whether a streaming thread of the process is alive (DllCanUnloadNow).
bool StreamThreadsAlive();

}  // namespace qav::stream
