// The streaming thread of a Stream: priming, the write loop, the end-of-stream control and
// drain, closing. It touches nothing but its Stream (and the pin and host buffers the Stream
// was given), and after a given-up stop neither host buffers nor host callbacks.
#include "stream/stream.h"

#include <cstring>

#include "ks/audio_pin.h"
#include "ks/device_io.h"
#include "stream/stream_words.h"

namespace qav::stream {

void Stream::refill(int slot, long half) {
    const uint32_t* left = m_sources[0];
    const uint32_t* right = m_sources[1];
    const size_t offset = static_cast<size_t>(half) * m_frames;
    if (left) left += offset;
    if (right) right += offset;
    // The mode is read for every copy: a host may switch it while streaming.
    m_mode.load(std::memory_order_relaxed)->copy(m_slots[slot], left, right, m_frames);
}

namespace {
// The I/O manager keeps STATUS_PENDING in a request's OVERLAPPED until it stores the outcome
// (what HasOverlappedIoCompleted reads): a memory read, no call.
bool writeCompleted(const OVERLAPPED& ov) {
    return *reinterpret_cast<const volatile ULONG_PTR*>(&ov.Internal) != STATUS_PENDING;
}
}  // namespace

// A host that said it counts dropouts hears of each write the device had to wait for. Only while
// the host is being called back: after stop it hears nothing more.
void Stream::reportOverload() {
    if (m_reportOverload && CallingHost()) m_callbacks.asioMessage(kAsioOverload, 0, nullptr, nullptr);
}

// A stream that ended without a stop leaves hosts waiting for callbacks; those that support
// it are asked to reset.
void Stream::requestReset() {
    if (State().Stopped() || !m_callbacks.asioMessage) return;
    if (m_callbacks.asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr))
        m_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

void Stream::awaitPinUsers() {
    // Each use is one request, which the device answers or which is cancelled within
    // kPinUseWaitMs; a short sleep between looks, as uses are rare and short. A use still
    // held past the bound means a device that did not give a cancelled request back: the pin
    // is closed all the same, as the thread may not wait on host threads without end.
    const DWORD since = GetTickCount();
    while (m_pinUsers.load() != 0 && GetTickCount() - since < kPinUseWaitMs) Sleep(1);
}

void Stream::run() {
    m_threadId = GetCurrentThreadId();
    qav::EventHandle events[kStreamPackets];
    // The packets' events, then the stop event: a stop wakes the thread at once.
    HANDLE waitable[kStreamPackets + 1];
    waitable[kStreamPackets] = m_stopEvent.get();
    for (int k = 0; k < kStreamPackets; ++k) {
        StreamPacket& p = m_packets[k];
        std::memset(&p, 0, sizeof p);
        events[k].reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        waitable[k] = events[k].get();
        p.overlapped.hEvent = waitable[k];
        p.header.Size = sizeof(KSSTREAM_HEADER);
        p.header.PresentationTime.Numerator = 1;
        p.header.PresentationTime.Denominator = 1;
        p.header.Data = m_slots[0];
        p.header.FrameExtent = m_bytes;
        p.header.DataUsed = m_bytes;
    }

    // One write in flight: `send` waits for it to complete, fills the next slot and submits it
    // in the completed packet's place. Once a wait failed or the device refused a write,
    // nothing more is sent (a refused write never completes, and a failed wait cannot tell).
    bool inFlight = false;
    bool broken = false;
    // The write before this one had completed before the thread came to wait for it: the device
    // played everything it had while the host was still filling the next half (or the thread
    // was held up), so it waited for this one. A completion the thread was already waiting for
    // is the ordinary gap of one write in flight, which the device's own buffer covers.
    bool waitedFor = false;
    int packet = 0;
    int r = 0;
    // The write in flight is given up: cancelled, and waited for briefly, because its header,
    // OVERLAPPED and slot are the device's until it completes. One still not completed after
    // the grace stays the device's: the Stream's memory is then kept for it (ThreadProc).
    auto cancelInFlight = [&] {
        if (!inFlight) return;
        OVERLAPPED& ov = m_packets[packet].overlapped;
        qav::devio::CancelIoEx(m_pin->GetHandle(), &ov);
        if (WaitForSingleObject(waitable[packet], kCancelGraceMs) != WAIT_OBJECT_0 && !writeCompleted(ov))
            m_deviceHoldsWrite = true;
        inFlight = false;
    };
    // Waits for the write in flight to complete, and sets `packet` to it. Until a stop is asked
    // the wait has no end but the stop event; from then on it ends kStopWaitMs after the stop,
    // and a write still in flight then is cancelled: a device that never completes it cannot
    // keep the thread, its pin or the module, whichever thread asked for the stop.
    auto awaitWrite = [&] {
        for (;;) {
            DWORD count = kStreamPackets + 1;
            DWORD timeout = INFINITE;
            if (State().StopAsked()) {
                count = kStreamPackets;
                const DWORD elapsed = GetTickCount() - m_stopTick.load();
                timeout = elapsed < kStopWaitMs ? kStopWaitMs - elapsed : 0;
            }
            const DWORD w = WaitForMultipleObjects(count, waitable, FALSE, timeout);
            if (w < WAIT_OBJECT_0 + kStreamPackets) {
                packet = static_cast<int>(w - WAIT_OBJECT_0);
                inFlight = false;
                return true;
            }
            if (w == WAIT_OBJECT_0 + kStreamPackets) {
                // A stop sets its flag before the event; an event without the flag is left
                // over from a stop of an earlier stream. Looked at again after the reset, so
                // that a stop arriving meanwhile is not lost.
                if (!State().StopAsked()) ResetEvent(m_stopEvent.get());
                continue;
            }
            if (w == WAIT_TIMEOUT) cancelInFlight();
            return false;  // timed out, or the wait itself failed
        }
    };
    auto send = [&](auto fill) {
        waitedFor = false;
        if (broken || State().GivenUp()) return false;
        if (inFlight) {
            waitedFor = writeCompleted(m_packets[packet].overlapped);
            if (!awaitWrite()) {
                broken = true;
                return false;
            }
            if (State().GivenUp()) return false;
            // A write the device took and then failed (cancelled by a surprise removal, or
            // refused after it pended, as Wine's I/O manager and many KS drivers report every
            // refusal) ends the stream as a refusal at submission does: the next write would
            // fail alike, and the host must be asked to reset rather than be fed silence.
            if (static_cast<LONG>(m_packets[packet].overlapped.Internal) < 0) {
                broken = true;
                return false;
            }
        }
        r = (r + 1) % kStreamPackets;
        fill(r);
        StreamPacket& p = m_packets[packet];
        p.header.Data = m_slots[r];
        p.header.FrameExtent = m_bytes;
        p.header.DataUsed = m_bytes;
        // As the system's DeviceIoControl does before it passes the request on: pending until
        // the I/O manager stores the outcome (writeCompleted).
        p.overlapped.Internal = STATUS_PENDING;
        p.overlapped.InternalHigh = 0;
        // A write the device refuses at submission never completes: nothing is in flight then,
        // and waiting for it would never return.
        inFlight = SUCCEEDED(m_pin->WriteData(&p.header, &p.overlapped));
        broken = !inFlight;
        return inFlight;
    };

    // The first write carries half 1 as the host left it before start (the host fills it
    // first, or leaves the silence createBuffers put there); the first switch, right after that
    // submission, hands the host half 0 while the device plays half 1. From then on every half
    // the host fills goes out once, in the order of the switches: the half of a switch is
    // written as soon as the write before it has completed, and the next switch runs right after
    // that submission, so that the host fills one half while the device plays the other. A
    // switch that did not call the host (stop already began) fills nothing.
    //
    //   thread:  write half 1 | switch 1 (half 0) | wait | write half 0 | switch 2 (half 1) | ...
    //   device:  plays the half filled before start | plays switch 1's half | ...
    long pendingHalf = 1;
    auto hostSwitch = [&] {
        long half = m_bufferIndex;
        if (BufferSwitch()) pendingHalf = half;
    };
    auto sendPending = [&] {
        long half = pendingHalf;
        pendingHalf = -1;
        if (!send([&](int slot) { refill(slot, half); })) return false;
        // Told after the submission, so that the message does not widen the device's gap.
        if (waitedFor) reportOverload();
        return true;
    };

    const uint32_t generation = m_generation;
    bool first = true;
    while (pendingHalf >= 0 && !State().GivenUp()) {
        if (!sendPending()) break;
        if (first) enter(generation, Phase::Running);
        first = false;
        hostSwitch();
        if (State().StopAsked()) break;
    }
    enter(generation, Phase::Draining);
    // The half of the last switch before the stop: its callback returned before stop did.
    if (pendingHalf >= 0) sendPending();

    // End of stream: tell the device, then play silence until the device has taken 16 packets.
    m_pin->SetDacControl(DAC_CONTROL_END);
    auto silence = [&](int slot) {
        FillSilence(m_slots[slot], m_mode.load(std::memory_order_relaxed)->silenceWord, m_frames);
    };
    for (int pass = 0; pass < kDrainPackets; ++pass)
        if (!send(silence)) break;

    // A stop that gave the thread up (its callback did not return in time) left a write in
    // flight; closing the pin under it would leave its completion to freed memory.
    if (State().GivenUp()) cancelInFlight();
    for (qav::EventHandle& e : events) e.reset();
    // A host thread that found the pin open may be about to send, or be waiting for, a request
    // on its handle (the position, a given-up stop's KSSTATE_STOP). Closed under it, the
    // handle's value may by then name another object of the process (the system gives values
    // out again): so no new use is taken from here on, and those taken return first.
    enter(generation, Phase::Closing);
    awaitPinUsers();
    m_pin->ClosePin();
    enter(generation, Phase::Closed);
    requestReset();
    // A Stream kept for the device's write is never destroyed, so what it holds for the thread
    // goes now, as it would with the Stream: the filter (opened without sharing) closes with
    // the device's last owner, and the host's buffers are freed. No host thread touches these
    // while the thread lives, and a host thread's stop that may still stop this pin does so
    // through a driver object that holds its own reference to the device.
    if (m_deviceHoldsWrite) releaseHeld();
    // Done with everything but the reference: the claim goes back, and waiting stops and
    // starts go on.
    Unclaim();
    enter(generation, Phase::Ended);
    SetEvent(m_ended.get());
}

}  // namespace qav::stream
