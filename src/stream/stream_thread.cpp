// The streaming thread: priming, the write loop, the end-of-stream control and drain, closing.
#include "stream/stream_thread.h"

#include <cstring>

#include "asio/driver.h"
#include "ks/audio_pin.h"
#include "ks/device_io.h"
#include "stream/stream_words.h"

using namespace qav::stream;

static_assert(qav::kMaxBufferFrames <= kMaxStreamFrames, "every buffer size createBuffers accepts fits a slot");

StreamPacket g_streamPackets[kStreamPackets];
alignas(16) uint32_t g_streamSlots[kStreamPackets][kStreamSlotBytes / 4];
std::atomic<bool> g_streamStop{false};
std::atomic<HANDLE> g_hStreamThread{nullptr};
std::atomic<ASIOQAV_DAC*> g_pStreamDriver{nullptr};

namespace {

// Set by StopStreamThread when it gives the thread up: the host may now free the buffers and,
// later, the driver object, so the thread copies nothing more and skips the drain.
std::atomic<bool> g_streamAbandoned{false};
// Written by the thread before its first host call, so that a stop from inside a callback
// can recognise its own thread.
std::atomic<DWORD> g_streamThreadId{0};

bool threadFinished(HANDLE h) { return WaitForSingleObject(h, 0) != WAIT_TIMEOUT; }

// Closes the handle of an ended thread and gives its claim back. Only the caller that takes
// the handle out of g_hStreamThread closes it.
void reap(HANDLE h) {
    if (g_hStreamThread.compare_exchange_strong(h, nullptr)) {
        CloseHandle(h);
        g_streamThreadId = 0;
        g_pStreamDriver = nullptr;
    }
}

}  // namespace

// The driver object's side of the stream: the fields the thread and the stop path use.
struct StreamThreadAccess {
    static CKsAudPin* pin(ASIOQAV_DAC* d) { return d->m_pPin.load(); }
    static void clearPin(ASIOQAV_DAC* d, CKsAudPin* pin) { d->m_pPin.compare_exchange_strong(pin, nullptr); }
    static long frames(const ASIOQAV_DAC* d) { return d->m_bufferFrames; }
    static long bufferIndex(const ASIOQAV_DAC* d) { return d->m_bufferIndex; }
    static bool dsd(const ASIOQAV_DAC* d) { return d->isDsd(); }
    static void doBufferSwitch(ASIOQAV_DAC* d) { d->doBufferSwitch(); }
    // Output buffers 0 and 1; a buffer that was not created is null and goes out as silence.
    static const uint32_t* output(const ASIOQAV_DAC* d, long n) {
        return n < d->m_numOutputBuffers ? d->m_outputBuffers[n] : nullptr;
    }
    static ASIOCallbacks* callbacks(const ASIOQAV_DAC* d) { return d->m_pCallbacks.load(); }
    static bool running(const ASIOQAV_DAC* d) { return d->m_running.load(); }
};

bool ClaimStream(ASIOQAV_DAC* driver) {
    HANDLE h = g_hStreamThread.load();
    ASIOQAV_DAC* owner = g_pStreamDriver.load();
    if (owner && h && threadFinished(h)) {
        // A stream that ended on its own (or after stop gave it up) and was never reaped:
        // its thread touches nothing any more, whoever owned it.
        reap(h);
    } else if (owner == driver && h && g_streamStop) {
        // Our own thread, still draining after a stop that gave up: give it one more wait.
        StopStreamThread(driver);
    }
    ASIOQAV_DAC* none = nullptr;
    return g_pStreamDriver.compare_exchange_strong(none, driver);
}

void ReleaseStreamClaim(ASIOQAV_DAC* driver) {
    if (!g_hStreamThread.load()) g_pStreamDriver.compare_exchange_strong(driver, nullptr);
}

bool StartStreamThread(ASIOQAV_DAC* driver) {
    g_pStreamDriver = driver;
    g_streamStop = false;
    g_streamAbandoned = false;
    HANDLE h = CreateThread(nullptr, 0, StreamThreadProc, nullptr, 0, nullptr);
    g_hStreamThread = h;
    if (!h) ReleaseStreamClaim(driver);
    return h != nullptr;
}

bool StreamThreadAlive(const ASIOQAV_DAC* driver) {
    HANDLE h = g_hStreamThread.load();
    return h && g_pStreamDriver.load() == driver && !threadFinished(h);
}

bool OnStreamThread() {
    DWORD id = g_streamThreadId.load();
    return id != 0 && id == GetCurrentThreadId();
}

void StopStreamThread(ASIOQAV_DAC* driver) {
    if (g_pStreamDriver.load() != driver) return;  // not ours: another object's stream, or none
    g_streamStop = true;
    HANDLE h = g_hStreamThread.load();
    if (!h) {
        ReleaseStreamClaim(driver);
        return;
    }
    // Inside the host's callback on the streaming thread: the thread sees the flag as soon as
    // the callback returns; waiting for ourselves would only burn the time-out.
    if (OnStreamThread()) return;
    DWORD wait = WaitForSingleObject(h, kStopWaitMs);
    if (wait == WAIT_TIMEOUT) {
        // The write in flight is not completing (or the host's callback does not return).
        // Cancelling wakes the thread; once abandoned it touches neither buffers nor device
        // any more beyond closing its pin.
        g_streamAbandoned = true;
        if (CKsAudPin* pin = StreamThreadAccess::pin(driver))
            for (StreamPacket& p : g_streamPackets) qav::devio::CancelIoEx(pin->GetHandle(), &p.overlapped);
        wait = WaitForSingleObject(h, kCancelGraceMs);
    }
    if (wait != WAIT_TIMEOUT) reap(h);
    // Otherwise the thread stays claimed: no second stream can start, and the driver object
    // keeps its device open, until a later stop or start finds it ended.
}

namespace {

void submit(CKsAudPin* pin, int packet, int slot, DWORD bytes, bool& inFlight) {
    StreamPacket& p = g_streamPackets[packet];
    p.header.Data = g_streamSlots[slot];
    p.header.FrameExtent = bytes;
    p.header.DataUsed = bytes;
    p.overlapped.Internal = 0;
    p.overlapped.InternalHigh = 0;
    // A write the device refuses at submission never completes: nothing is in flight then,
    // and waiting for it would never return.
    inFlight = SUCCEEDED(pin->WriteData(&p.header, &p.overlapped));
}

void refill(ASIOQAV_DAC* d, int slot, long half, size_t frames) {
    const uint32_t* left = StreamThreadAccess::output(d, 0);
    const uint32_t* right = StreamThreadAccess::output(d, 1);
    size_t offset = static_cast<size_t>(half) * frames;
    if (left) left += offset;
    if (right) right += offset;
    // The mode is read for every copy: a host may switch it while streaming.
    if (StreamThreadAccess::dsd(d))
        CopyDsdFrames(g_streamSlots[slot], left, right, frames);
    else
        CopyPcmFrames(g_streamSlots[slot], left, right, frames);
}

// A stream that ended without a stop leaves hosts waiting for callbacks; those that support
// it are asked to reset.
void requestReset(ASIOQAV_DAC* d) {
    if (!StreamThreadAccess::running(d)) return;
    ASIOCallbacks* cb = StreamThreadAccess::callbacks(d);
    if (!cb || !cb->asioMessage) return;
    if (cb->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr))
        cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

}  // namespace

DWORD WINAPI StreamThreadProc(LPVOID) {
    g_streamThreadId = GetCurrentThreadId();
    ASIOQAV_DAC* d = g_pStreamDriver.load();
    // Only this thread clears m_pPin, so the pin stays ours to close; start made sure the
    // frame count fits a slot.
    CKsAudPin* pin = StreamThreadAccess::pin(d);
    const size_t frames = static_cast<size_t>(StreamThreadAccess::frames(d));
    const DWORD bytes = static_cast<DWORD>(frames * kStreamFrameBytes);

    HANDLE events[kStreamPackets];
    for (int k = 0; k < kStreamPackets; ++k) {
        StreamPacket& p = g_streamPackets[k];
        std::memset(&p, 0, sizeof p);
        events[k] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        p.overlapped.hEvent = events[k];
        p.header.Size = sizeof(KSSTREAM_HEADER);
        p.header.PresentationTime.Numerator = 1;
        p.header.PresentationTime.Denominator = 1;
        p.header.Data = g_streamSlots[0];
        p.header.FrameExtent = bytes;
        p.header.DataUsed = bytes;
    }
    auto waitAny = [&] { return WaitForMultipleObjects(kStreamPackets, events, FALSE, INFINITE); };
    auto completed = [](DWORD w) { return w < WAIT_OBJECT_0 + kStreamPackets; };

    // Priming: the host fills both halves, half 1 goes out first.
    bool inFlight = false;
    StreamThreadAccess::doBufferSwitch(d);
    StreamThreadAccess::doBufferSwitch(d);
    if (!g_streamAbandoned) {
        refill(d, 1, 1, frames);
        submit(pin, 0, 1, bytes, inFlight);
        if (inFlight) StreamThreadAccess::doBufferSwitch(d);
    }

    // Waits for the write in flight; once it completes, `fill(slot)` fills the next slot, which
    // goes out in the completed packet's place, and the host is handed the next half. False
    // when the wait failed or the stream was abandoned. A lambda template: nothing allocates.
    int r = 0;
    auto resubmitNext = [&](auto fill) {
        DWORD w = waitAny();
        if (w == WAIT_FAILED || w == WAIT_TIMEOUT) return false;
        if (completed(w)) {
            inFlight = false;
            if (g_streamAbandoned) return false;
            r = (r + 1) % kStreamPackets;
            fill(r);
            submit(pin, static_cast<int>(w - WAIT_OBJECT_0), r, bytes, inFlight);
            StreamThreadAccess::doBufferSwitch(d);
        }
        return true;
    };

    // Streaming: one write in flight; each completion is refilled and resubmitted.
    bool stopped = false;
    while (inFlight && !g_streamAbandoned) {
        if (!resubmitNext([&](int slot) { refill(d, slot, StreamThreadAccess::bufferIndex(d), frames); })) break;
        if (g_streamStop) {
            stopped = true;
            break;
        }
    }
    stopped = stopped || g_streamStop;

    // End of stream: tell the device, then play silence until the device has taken 16 packets.
    pin->SetDacControl(DAC_CONTROL_END);
    r = 0;
    auto silence = [&](int slot) {
        FillSilence(g_streamSlots[slot], StreamThreadAccess::dsd(d) ? kDsdSilenceWord : kPcmSilenceWord, frames);
    };
    for (int pass = 0; pass < kDrainPackets && inFlight && !g_streamAbandoned; ++pass) {
        if (!resubmitNext(silence)) break;
    }

    for (HANDLE e : events)
        if (e) CloseHandle(e);
    pin->ClosePin();
    StreamThreadAccess::clearPin(d, pin);
    if (!stopped && !g_streamAbandoned) requestReset(d);
    return 0;
}
