// Stream: one driver object's stream to the device, with everything its thread uses.
//
// A driver object makes its Stream at its first start and keeps it until it is destroyed; each
// start runs one stream on it (a new pin, a new thread), one after the other. The thread holds
// a counted reference, so the Stream, and with it the packets, slots, time record and callback
// copy it works with, outlives the driver object when a stop gives the thread up. The Stream
// holds references of its own to the host's buffers and to the opened device (whose filters own
// the pin) while a thread may use them, so the driver's disposeBuffers, init or destruction
// frees nothing under a live thread.
// While a thread lives, the module is pinned (the thread ends with FreeLibraryAndExitThread)
// and StreamThreadsAlive() says so to DllCanUnloadNow.
// A write the device still holds after its cancel and grace (DeviceHoldsWrite) completes into
// the Stream's packets whenever the device lets go of it, perhaps never: the thread then ends
// without its Release, so that memory stays the device's for the life of the process, and the
// driver object makes a new Stream for its next start.
//
// The stream's state is one atomic word, m_state, changed only through Stream::enter:
//
//   bit   31 ............ 5 |     4     |     3      | 2 .. 0
//         generation        | given up  | stop asked | phase
//
// The generation counts the streams of this object: a stop acts on the generation it saw only,
// so it never touches a stream a later start began. Whether the thread is alive, whether the
// pin is open and whether switches call the host are all read from this word (StreamState).
//
//   Idle --Start--> Priming --first write--> Running --stop or device fault--> Draining
//        --drained--> Closing --pin users gone, pin closed--> Closed --claim given back--> Ended
//   (Priming goes straight to Draining when the first write cannot be made; a Start whose
//   thread cannot be made goes back to Idle). Ended --Claim, Start--> Priming: the next stream,
//   one generation on. Stop asked and given up are flags of the generation, beside its phase.
//
//   Priming   the first write: half 1 as the host left it before start
//   Running   wait for the write in flight | copy the latest switch's half | submit | switch
//             (a host that counts dropouts is told of each write the device waited for)
//   Draining  the last switch's half if it is not out yet, DAC_CONTROL_END, 16 silent writes
//   Closing   no new use of the pin (PinUse); T waits, at most kPinUseWaitMs, for the host
//             threads' requests in flight on it to return, then closes it
//   Closed    events and pin closed; a host that did not stop is asked to reset
//   Ended     the thread has finished with the Stream but for its reference, and ends
//
//   thread alive: Priming .. Closed     pin open (for new users): Priming .. Draining
//   switches call the host: Priming or Running, without stop asked or given up
//
// Who touches what (H: a host thread, T: the streaming thread; each field says it again):
//
//   field                          written by                         read by    rule
//   m_pin, m_frames, m_bytes,      Start (H), before T exists         T, H       fixed for a stream
//   m_sources, m_callbacks,
//   m_timeInfo, m_reportOverload,
//   m_module, m_generation
//   m_state                        Start (new generation), T (its     T, H       atomic, CAS on its
//                                  phases), Stop (its flags)                     own generation
//   m_mode, m_timeCode,            H (future, setSampleRate, ...)     T          atomic, seen at
//   m_pendingFlags, m_pendingRate                                                the next word or
//                                                                                switch
//   m_switchTime, m_threadId       T (Start resets)                   H          atomic
//   m_ended                        T sets, Start resets               H waits    manual-reset event
//   m_deviceHoldsWrite             T (cancel), never reset            H after    atomic
//                                                                     Claim
//   m_stopEvent, m_stopTick        Stop (any thread), Start resets    T waits    manual-reset event,
//                                                                                atomic
//   m_bufferIndex, m_timeRecord,   T while it runs (Start resets)     T only     plain
//   m_packets, m_slots,
//   m_positionRequest
//   m_hostPositionRequest          H holding m_hostRequestBusy        H only     atomic try-lock
//   m_pinUsers                     H (PinUse: up, then the phase      T waits    atomic, never
//                                  checked; down when done)           in Closing reset
//   m_buffers, m_device            Start (H), before T exists         nobody     kept while T
//                                  ReleaseIdle (H, no T)                         lives
//                                  T at its end if the device holds a write
//   owners (Counted)               AddRef/Release, any thread                    atomic
//
// No lock is taken anywhere; nothing on T's path allocates or blocks beyond the device writes,
// the time-info position request (which reuses m_positionRequest: no kernel object per
// switch) and, in Closing, the bounded wait for host threads' requests on the pin. After a
// given-up stop T touches neither a host buffer nor a host callback nor the driver object; it
// only closes its pin, which the Stream keeps alive (m_device).
// A host thread sends nothing on the pin's handle but through a PinUse (the position read
// outside the callback, a given-up stop's KSSTATE_STOP): the handle's value, once closed, may
// name another object of the process, since the system gives values out again.
#pragma once

#include "ks/ks_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "abi/asio_abi.h"
#include "com/counted.h"
#include "com/owned_handle.h"
#include "ks/irp_target.h"
#include "ks/opened_device.h"
#include "ks/position_request.h"
#include "stream/buffer_set.h"
#include "stream/sample_mode.h"
#include "stream/stream_limits.h"

class CKsAudPin;
struct DriverTestAccess;

namespace qav::stream {

// How long a stop may take: a write still in flight this long after the stop was asked is
// cancelled by the streaming thread itself, which then closes the pin and ends.
constexpr DWORD kStopWaitMs = 1000;
// What a cancelled write is given to complete, and what a host-thread stop waits beyond
// kStopWaitMs for the thread to close its pin before it gives the thread up.
constexpr DWORD kCancelGraceMs = 100;
// How long T waits in Closing for host threads' requests on the pin to return: each is
// cancelled kDeviceRequestTimeoutMs after it was sent and given the cancel's grace.
constexpr DWORD kPinUseWaitMs = qav::ks::kDeviceRequestTimeoutMs + kCancelGraceMs;

enum class Phase : uint32_t { Idle, Priming, Running, Draining, Closing, Closed, Ended };

// One reading of a stream's state word (see the diagram above).
class StreamState {
public:
    static constexpr uint32_t kPhaseBits = 7;
    static constexpr uint32_t kStopAsked = 8;   // the thread leaves its loop; no host call
    static constexpr uint32_t kGivenUp = 16;    // a stop gave up waiting: no copy, no drain
    static constexpr uint32_t kGenerationStep = 32;

    explicit StreamState(uint32_t word) : m_word(word) {}
    uint32_t Word() const { return m_word; }
    Phase CurrentPhase() const { return static_cast<Phase>(m_word & kPhaseBits); }
    uint32_t Generation() const { return m_word & ~(kGenerationStep - 1); }
    bool StopAsked() const { return (m_word & kStopAsked) != 0; }
    bool GivenUp() const { return (m_word & kGivenUp) != 0; }
    // Stopped by a host (asked or given up), as against ended by a fault.
    bool Stopped() const { return (m_word & (kStopAsked | kGivenUp)) != 0; }
    bool ThreadAlive() const { return CurrentPhase() >= Phase::Priming && CurrentPhase() <= Phase::Closed; }
    bool PinOpen() const { return CurrentPhase() >= Phase::Priming && CurrentPhase() <= Phase::Draining; }
    bool CallingHost() const {
        return (CurrentPhase() == Phase::Priming || CurrentPhase() == Phase::Running) && !Stopped();
    }

private:
    uint32_t m_word;
};
static_assert(static_cast<uint32_t>(Phase::Ended) <= StreamState::kPhaseBits, "the phase fits its bits");

// One write: the header the device's driver reads, and the OVERLAPPED whose event the thread
// waits on.
struct StreamPacket {
    KSSTREAM_HEADER header;
    OVERLAPPED overlapped;
};

// What start hands a stream: what the thread needs of the driver object, as values.
struct StreamSetup {
    CKsAudPin* pin = nullptr;  // created and running; the stream closes it
    qav::Ref<qav::ks::OpenedDevice> device;  // whose filters own the pin
    qav::Ref<BufferSet> buffers;             // the host's, which `channel` point into
    size_t frames = 0;         // words per channel and half, at most kMaxStreamFrames
    // The host's buffers of output channels 0 and 1 (null: no record names the channel).
    const uint32_t* channel[2] = {nullptr, nullptr};
    ASIOCallbacks callbacks{};  // the driver's copy of the host's record
    bool timeInfo = false;
    // The host answered kAsioSelectorSupported(kAsioOverload) with non-zero at createBuffers.
    bool reportOverload = false;
    bool timeCode = false;
    const SampleMode* mode = &kPcmMode;
    ASIOTime timeRecord{};  // as createBuffers prepared it
};

class Stream : public qav::Counted {
public:
    // A new stream object with one owner, or null when there is no memory or no event.
    static Stream* Create();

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
    // H, or T from inside the host's callback. Ends the callbacks at once and wakes the thread to
    // drain (it cancels a write still in flight kStopWaitMs after the stop and ends); on a host
    // thread waits for it up to kStopWaitMs + kCancelGraceMs, then gives the thread up and stops
    // the pin. Leaves a stream started after it alone.
    void Stop();

    // H, after the driver let go of its buffers or device: the stream lets go of its own
    // references too, unless a thread lives that may still use them (they then go with the
    // next Start or the Stream itself).
    void ReleaseIdle();

    // H: changes the host makes while streaming, seen from the next word or switch on.
    void SetMode(const SampleMode& mode) { m_mode.store(&mode, std::memory_order_relaxed); }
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
    StreamState State() const { return StreamState(m_state.load()); }
    bool ThreadAlive() const { return State().ThreadAlive(); }
    // Whether switches call the host: a stream runs and no stop has been asked.
    bool CallingHost() const { return State().CallingHost(); }
    bool OnThread() const { return ThreadAlive() && m_threadId.load() == GetCurrentThreadId(); }
    // The pin while the stream has it open, else null. For T, which closes it itself, and for
    // tests that look at a stream without a thread; a host thread takes a PinUse instead.
    CKsAudPin* OpenPin() const { return State().PinOpen() ? m_pin : nullptr; }
    // The device did not give a cancelled write back: this Stream's memory is the device's
    // and it is never started again (read after a successful Claim).
    bool DeviceHoldsWrite() const { return m_deviceHoldsWrite.load(); }
    long BufferIndex() const { return m_bufferIndex; }

private:
    friend struct ::DriverTestAccess;  // tests put a stream in a phase without a thread

    Stream() = default;
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // A host thread's use of the pin's handle, for one request. Taken only while the phase says
    // the pin is open (and, given a generation, only on that stream): the count goes up first
    // and the phase is read after it, so that either T, entering Closing, sees the use and
    // waits for it, or the use sees Closing and is not taken. pin() is null when not taken.
    class PinUse {
    public:
        explicit PinUse(Stream& stream) : PinUse(stream, nullptr) {}
        PinUse(Stream& stream, uint32_t generation) : PinUse(stream, &generation) {}
        ~PinUse();
        PinUse(const PinUse&) = delete;
        PinUse& operator=(const PinUse&) = delete;
        CKsAudPin* pin() const { return m_pin; }

    private:
        PinUse(Stream& stream, const uint32_t* generation);
        Stream& m_stream;
        CKsAudPin* m_pin = nullptr;
    };

    static DWORD WINAPI ThreadProc(LPVOID self);
    void run();                                 // T: the phases from Priming to Ended
    // The one place m_state changes, and only on the stream of `generation`: false when
    // another generation runs. The first moves to `phase` (Priming begins the next generation,
    // without flags); the second adds StreamState flags and keeps the phase.
    bool enter(uint32_t generation, Phase phase);
    bool enter(uint32_t generation, uint32_t flags);
    void prepare(const StreamSetup& setup);     // H, no thread: the per-stream state afresh
    void refill(int slot, long half);
    // Any thread: raises the stop flag of the generation `seen` shows and wakes the thread;
    // false when another generation runs.
    bool requestStop(StreamState seen);
    void positionInto(ASIOSamples* position, bool streamRequest);
    void switchTimeInfo();
    void requestReset();
    void reportOverload();  // T
    void awaitPinUsers();   // T, in Closing
    // Lets go of the host's buffers and the device: H once no thread lives (ReleaseIdle), or T
    // at its end when the Stream is kept for the device's write.
    void releaseHeld();

    // Start begins a generation, T moves it through its phases, Stop adds its flags; every
    // change a CAS on the generation it acts on (enter).
    std::atomic<uint32_t> m_state{static_cast<uint32_t>(Phase::Idle)};

    // Set by Start before the thread exists; read-only for T.
    uint32_t m_generation = 0;  // of the stream Start began
    CKsAudPin* m_pin = nullptr;
    size_t m_frames = 0;
    DWORD m_bytes = 0;
    const uint32_t* m_sources[2] = {nullptr, nullptr};
    ASIOCallbacks m_callbacks{};
    bool m_timeInfo = false;
    bool m_reportOverload = false;
    HMODULE m_module = nullptr;  // the module reference the thread gives back as it ends

    // Written by H at any time, read by T at every word or switch.
    std::atomic<const SampleMode*> m_mode{&kPcmMode};
    std::atomic<bool> m_timeCode{false};
    std::atomic<unsigned long> m_pendingFlags{0};
    std::atomic<uint64_t> m_pendingRate{0};  // bits of the new rate's double; 0: none

    // Written by T (Start before the thread exists), read by H.
    std::atomic<uint64_t> m_switchTime{0};
    std::atomic<DWORD> m_threadId{0};
    // Manual-reset; set by T when it has finished with everything but its reference, reset by
    // Start. Created with the object, closed by its destructor.
    qav::EventHandle m_ended;
    // Manual-reset; set by Stop (any thread) after kStopAsked, reset by Start. In T's wait
    // set, so that a stop wakes a thread waiting for its write at once.
    qav::EventHandle m_stopEvent;
    // GetTickCount when the stop was asked: T cancels a write still in flight kStopWaitMs later.
    std::atomic<DWORD> m_stopTick{0};
    // Set by T when a cancelled write has not completed within kCancelGraceMs; never reset.
    std::atomic<bool> m_deviceHoldsWrite{false};

    // T's alone while it runs; Start resets them before the thread exists.
    long m_bufferIndex = 0;
    ASIOTime m_timeRecord{};
    qav::ks::AudioPositionRequest m_positionRequest;
    // getSamplePosition from host threads outside the callback: the thread that wins the flag
    // reuses this request (no kernel object per call); one that finds it taken, because another
    // host thread asks at the same moment, makes a request of its own rather than wait.
    std::atomic<bool> m_hostRequestBusy{false};
    qav::ks::AudioPositionRequest m_hostPositionRequest;
    // Host threads inside a request on the pin's handle, or about to read the phase for one
    // (PinUse). Every use gives its count back, so it is 0 whenever no host thread is in one;
    // Start never resets it, as a host thread may be between its increment and its check.
    std::atomic<long> m_pinUsers{0};
    StreamPacket m_packets[kStreamPackets] = {};
    uint32_t m_slots[kStreamPackets][kStreamSlotBytes / 4] = {};  // the copies need no alignment

    // What T uses of the driver's, held while a thread may use it: set by Start (H) before the
    // thread exists, dropped by ReleaseIdle (H) only while no thread lives, or by T as it ends
    // when the device holds a write (the Stream is never destroyed then).
    qav::Ref<BufferSet> m_buffers;
    qav::Ref<qav::ks::OpenedDevice> m_device;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "switch stamp must be one 64-bit unit");

// Any thread: whether a streaming thread of the process is alive (DllCanUnloadNow).
bool StreamThreadsAlive();

}  // namespace qav::stream
