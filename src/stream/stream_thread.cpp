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
    static bool doBufferSwitch(ASIOQAV_DAC* d) { return d->doBufferSwitch(); }
    static long outputCount(const ASIOQAV_DAC* d) { return d->m_numOutputBuffers; }
    static long outputChannel(const ASIOQAV_DAC* d, long i) { return d->m_outputChannelNums[i]; }
    static const uint32_t* output(const ASIOQAV_DAC* d, long i) { return d->m_outputBuffers[i]; }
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

// The two buffers that become the words of a frame: output channel 0's and channel 1's, by
// number, whatever the order of the host's records. A channel without a buffer is null and
// goes out as silence. createBuffers never runs while a stream exists, so they are resolved
// once per stream.
struct FrameSources {
    const uint32_t* word[2] = {nullptr, nullptr};
};

FrameSources resolveSources(const ASIOQAV_DAC* d) {
    FrameSources s;
    for (long i = StreamThreadAccess::outputCount(d); i-- > 0;) {
        long channel = StreamThreadAccess::outputChannel(d, i);
        // Walking backwards, the first record of a channel named twice is the one kept.
        if (channel == 0 || channel == 1) s.word[channel] = StreamThreadAccess::output(d, i);
    }
    return s;
}

void refill(const ASIOQAV_DAC* d, const FrameSources& src, int slot, long half, size_t frames) {
    const uint32_t* left = src.word[0];
    const uint32_t* right = src.word[1];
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
    const FrameSources sources = resolveSources(d);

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

    // One write in flight: `send` waits for it to complete, fills the next slot and submits it
    // in the completed packet's place. Once a wait failed or the device refused a write,
    // nothing more is sent (a refused write never completes, and a failed wait cannot tell).
    bool inFlight = false;
    bool broken = false;
    int packet = 0;
    int r = 0;
    auto send = [&](auto fill) {
        if (broken || g_streamAbandoned) return false;
        if (inFlight) {
            DWORD w;
            do {
                w = WaitForMultipleObjects(kStreamPackets, events, FALSE, INFINITE);
            } while (w != WAIT_FAILED && w != WAIT_TIMEOUT && w >= WAIT_OBJECT_0 + kStreamPackets);
            if (w == WAIT_FAILED || w == WAIT_TIMEOUT) {
                broken = true;
                return false;
            }
            inFlight = false;
            packet = static_cast<int>(w - WAIT_OBJECT_0);
            if (g_streamAbandoned) return false;
        }
        r = (r + 1) % kStreamPackets;
        fill(r);
        submit(pin, packet, r, bytes, inFlight);
        broken = !inFlight;
        return inFlight;
    };

    // Every half the host fills goes out once, in the order of the switches: the half of a
    // switch is written as soon as the write before it has completed, and the next switch runs
    // right after that submission, so that the host fills one half while the device plays the
    // other. A switch that did not call the host (stop already cleared m_running) fills nothing.
    long pendingHalf = -1;
    auto hostSwitch = [&] {
        long half = StreamThreadAccess::bufferIndex(d);
        if (StreamThreadAccess::doBufferSwitch(d)) pendingHalf = half;
    };
    auto sendPending = [&] {
        long half = pendingHalf;
        pendingHalf = -1;
        return send([&](int slot) { refill(d, sources, slot, half, frames); });
    };

    hostSwitch();
    bool stopped = false;
    while (pendingHalf >= 0 && !g_streamAbandoned) {
        if (!sendPending()) break;
        hostSwitch();
        if (g_streamStop) {
            stopped = true;
            break;
        }
    }
    stopped = stopped || g_streamStop;
    // The half of the last switch before the stop: its callback returned before stop did.
    if (pendingHalf >= 0) sendPending();

    // End of stream: tell the device, then play silence until the device has taken 16 packets.
    pin->SetDacControl(DAC_CONTROL_END);
    auto silence = [&](int slot) {
        FillSilence(g_streamSlots[slot], StreamThreadAccess::dsd(d) ? kDsdSilenceWord : kPcmSilenceWord, frames);
    };
    for (int pass = 0; pass < kDrainPackets; ++pass)
        if (!send(silence)) break;

    for (HANDLE e : events)
        if (e) CloseHandle(e);
    pin->ClosePin();
    StreamThreadAccess::clearPin(d, pin);
    if (!stopped && !g_streamAbandoned) requestReset(d);
    return 0;
}
