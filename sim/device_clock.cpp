// The device's clock and completions: written packets complete in order when their frames
// would have played (real time), as soon as the completion thread sees them (immediate), or one
// by one on a test's word (manual); late property requests complete on the same thread.
#include "device_state.h"

#include <algorithm>
#include <atomic>
#include <climits>

namespace qavsim::detail {

namespace {
// frames at `rate` frames a second, in counter ticks at `freq`, without overflowing.
LONGLONG framesToTicks(ULONGLONG frames, ULONG rate, LONGLONG freq) {
    if (rate == 0) return 0;
    const auto f = static_cast<ULONGLONG>(freq);
    return static_cast<LONGLONG>(frames / rate * f + frames % rate * f / rate);
}
ULONGLONG ticksToFrames(LONGLONG ticks, ULONG rate, LONGLONG freq) {
    if (ticks <= 0 || freq <= 0) return 0;
    const auto t = static_cast<ULONGLONG>(ticks);
    const auto f = static_cast<ULONGLONG>(freq);
    return t / f * rate + t % f * rate / f;
}
// Timers under Wine wake 0.6 to 1.2 ms late: wait until this close to the due time, then spin
// on the counter.
constexpr LONGLONG kSpinMicroseconds = 1500;
// How long the device keeps playing from its own buffer once the frames it was given ran out.
constexpr LONGLONG kDeviceBufferMs = 20;
}  // namespace

void State::complete(PendingIo& io, DWORD error, DWORD bytes) {
    if ((error == ERROR_SUCCESS || error == ERROR_MORE_DATA) && io.out && !io.reply.empty()) {
        memcpy(io.out, io.reply.data(), std::min<size_t>(bytes, io.reply.size()));
    }
    if (io.ov) {
        // Status and count first, then the event, as the I/O manager does.
        io.ov->InternalHigh = bytes;
        std::atomic_thread_fence(std::memory_order_release);
        io.ov->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(ks::ntStatusFromError(error)));
        std::atomic_thread_fence(std::memory_order_release);
        if (io.signal) SetEvent(io.signal);
    }
    if (io.notify.done) io.notify.done(io.notify.context, error, bytes);
    if (io.syncDone) {
        *io.syncError = error;
        *io.syncBytes = bytes;
        SetEvent(io.syncDone);
    }
}

void State::completeWrite(PinState* pin, std::unique_ptr<PendingIo> io, DWORD error, Completed* deferred) {
    const bool played = pin && error != ERROR_OPERATION_ABORTED;
    if (played) pin->framesCompleted = std::max(pin->framesCompleted, io->endFrame);
    CapturedWrite* kept = io->capture < m_writes.size() ? &m_writes[io->capture] : nullptr;
    const std::vector<BYTE>& sent = kept ? kept->data : io->submitted;
    // The device has read the buffer by now; a buffer the caller rewrote while the write was in
    // flight is a fault of the caller that a real device would play.
    bool changed = false;
    if (played && io->dataUsed && sent.size() == io->dataUsed && readable(io->data, io->dataUsed)) {
        changed = memcmp(sent.data(), io->data, io->dataUsed) != 0;
    }
    const LONGLONG now = qpcNow();
    const LONGLONG due = played && m_clock != Clock::Manual ? dueQpc(*pin, *io) : 0;
    if (kept) {
        kept->completeQpc = now;
        kept->dueQpc = due;
        kept->result = error;
        kept->changedInFlight = changed;
    }
    if (m_writeSink) {
        CapturedWrite done;
        done.submitQpc = io->submitQpc;
        done.completeQpc = now;
        done.dueQpc = due;
        done.data = sent;
        done.result = error;
        done.changedInFlight = changed;
        m_writeSink(done);
    }
    const DWORD bytes = played ? sizeof(KSSTREAM_HEADER) : 0;
    LoggedRequest e = entry(Req::WriteStream);
    e.handle = io->handle;
    e.pinId = io->pinId;
    e.value = io->dataUsed;
    e.result = error;
    e.completion = true;
    if (m_requestSink) m_requestSink(e);  // completions go to the JSON log, not to requests()
    m_writesChanged.notify_all();
    if (deferred) {
        io->error = error;
        io->bytes = bytes;
        deferred->push_back(std::move(io));  // reserved by the caller: cannot throw
    } else {
        complete(*io, error, bytes);
    }
}

// A device driver completes a write's IRP without holding anything the next submission needs:
// the client it wakes submits its next write at once, and would otherwise wait here for the
// device's lock. complete() touches only the request and the caller's OVERLAPPED.
void State::signalCompleted(Completed& done) {
    for (auto& io : done) complete(*io, io->error, io->bytes);
    done.clear();
    m_signalling.fetch_sub(1, std::memory_order_release);
}

// Closing a handle, stopping a pin or a reset must not return while a write that has left the
// books still waits for its event: the caller may free the OVERLAPPED or close the event next.
void State::waitForSignalling(Lock& lock) {
    while (m_signalling.load(std::memory_order_acquire) != 0) {
        lock.unlock();
        SwitchToThread();
        lock.lock();
    }
}

void State::cancelAll(SimHandle& sh, DWORD error) {
    auto& q = sh.pin->writes;
    while (!q.empty()) {
        std::unique_ptr<PendingIo> io = std::move(q.front());
        q.pop_front();
        if (io->kept) {
            m_keptWrites.push_back(std::move(io));
        } else {
            completeWrite(sh.pin.get(), std::move(io), error);
        }
    }
}

bool State::completeNextWrite(DWORD error) {
    Completed done;
    done.reserve(1);
    Lock lock(m_mutex);
    SimHandle* sh = currentPin();
    if (!sh || sh->pin->writes.empty() || sh->pin->writes.front()->stuck) return false;
    std::unique_ptr<PendingIo> io = std::move(sh->pin->writes.front());
    sh->pin->writes.pop_front();
    m_signalling.fetch_add(1, std::memory_order_relaxed);
    try {
        completeWrite(sh->pin.get(), std::move(io), error, &done);
    } catch (...) {
        lock.unlock();
        signalCompleted(done);
        throw;
    }
    lock.unlock();
    signalCompleted(done);
    return true;
}

size_t State::completeKeptWrites() {
    Lock lock(m_mutex);
    // Oldest first: those taken off their queues were submitted before any still queued.
    std::vector<std::pair<PinState*, std::unique_ptr<PendingIo>>> kept;
    for (std::unique_ptr<PendingIo>& io : m_keptWrites) kept.emplace_back(nullptr, std::move(io));
    m_keptWrites.clear();
    for (auto& [value, sh] : m_handles) {
        if (!sh->pin || sh->forgotten) continue;
        auto& q = sh->pin->writes;
        for (auto it = q.begin(); it != q.end();) {
            if ((*it)->kept) {
                kept.emplace_back(sh->pin.get(), std::move(*it));
                it = q.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second->submitQpc < b.second->submitQpc; });
    for (auto& [pin, io] : kept) completeWrite(pin, std::move(io), ERROR_OPERATION_ABORTED);
    m_writesChanged.notify_all();
    return kept.size();
}

LONGLONG State::dueQpc(const PinState& p, const PendingIo& io) const {
    if (m_clock == Clock::Immediate || p.frameRate() == 0) return io.submitQpc + io.lateTicks;
    // Drift-free: every packet is due at the clock's epoch plus the frames played up to its
    // end, never at the previous completion plus a period.
    return p.epochQpc + framesToTicks(io.endFrame - p.epochFrame, p.frameRate(), m_qpcFrequency) + io.lateTicks;
}

ULONGLONG State::playedFrames(const PinState& p, LONGLONG now) const {
    if (m_clock != Clock::RealTime || p.state != KSSTATE_RUN || p.writes.empty() || p.writes.front()->stuck) {
        return p.framesCompleted;
    }
    const ULONGLONG f = p.epochFrame + ticksToFrames(now - p.epochQpc, p.frameRate(), m_qpcFrequency);
    return std::min(p.framesAccepted, std::max(p.framesCompleted, f));
}

bool State::queueWrite(SimHandle& sh, std::unique_ptr<PendingIo> io) {
    PinState& p = *sh.pin;
    bool underrun = false;
    if (p.state == KSSTATE_RUN && p.writes.empty()) {
        const LONGLONG now = qpcNow();
        const LONGLONG start = p.epochQpc + framesToTicks(io->startFrame - p.epochFrame, p.frameRate(), m_qpcFrequency);
        // The device plays from its own buffer: a packet that arrives within kDeviceBufferMs of
        // the moment its first frame was due continues the clock, so that a client keeping one
        // write in flight is paced drift-free despite its wake-up latency. A later one finds the
        // device run dry (an underrun), and the clock starts again with it, as it does with the
        // first packet after the pin starts running.
        underrun = m_clock == Clock::RealTime && p.primed && now - start > m_qpcFrequency * kDeviceBufferMs / 1000;
        if (!p.primed || underrun) {
            p.epochQpc = now;
            p.epochFrame = io->startFrame;
            p.primed = true;
        }
        if (underrun) ++m_underruns;
    }
    p.writes.push_back(std::move(io));
    ++m_writesSubmitted;
    ensureThread();
    // The caller wakes the completion thread once it has released the lock (m_wake).
    m_writesChanged.notify_all();
    return underrun;
}

void State::restartClock(PinState& p) {
    p.epochQpc = qpcNow();
    p.epochFrame = p.framesCompleted;
}

void State::ensureThread() {
    if (m_thread.joinable()) return;
    const unsigned generation = ++m_threadGeneration;
    m_thread = std::thread([this, generation] { threadMain(generation); });
}

std::thread State::stopThreadIfIdle() {
    if (!m_thread.joinable() || !m_otherIos.empty()) return {};
    for (auto& [value, sh] : m_handles) {
        if (sh->pin && !sh->forgotten) return {};
    }
    ++m_threadGeneration;  // the running thread sees it is no longer wanted
    return std::move(m_thread);
}

void State::completeDue(LONGLONG now, LONGLONG* next, Completed* done) {
    for (auto& [value, sh] : m_handles) {
        if (!sh->pin || sh->forgotten) continue;
        PinState& p = *sh->pin;
        while (!p.writes.empty()) {
            PendingIo& head = *p.writes.front();
            if (head.stuck || m_clock == Clock::Manual || p.state != KSSTATE_RUN) break;
            const LONGLONG due = dueQpc(p, head);
            if (due > now) {
                *next = std::min(*next, due);
                break;
            }
            if (done->size() == done->capacity()) done->reserve(done->size() * 2 + 4);
            std::unique_ptr<PendingIo> io = std::move(p.writes.front());
            p.writes.pop_front();
            completeWrite(sh->pin.get(), std::move(io), ERROR_SUCCESS, done);
        }
    }
    for (auto it = m_otherIos.begin(); it != m_otherIos.end();) {
        PendingIo& io = **it;
        const LONGLONG due = io.submitQpc + io.lateTicks;
        if (!io.stuck && due <= now) {
            complete(io, io.error, io.bytes);
            it = m_otherIos.erase(it);
            continue;
        }
        if (!io.stuck) *next = std::min(*next, due);
        ++it;
    }
}

void State::threadMain(unsigned generation) {
    const LONGLONG spinTicks = m_qpcFrequency * kSpinMicroseconds / 1000000;
    Completed done;  // kept across rounds: its capacity is reused
    Lock lock(m_mutex);
    while (generation == m_threadGeneration) {
        const LONGLONG now = qpcNow();
        LONGLONG next = LLONG_MAX;
        // Raised before anything leaves the books, so that nobody who takes the lock meanwhile
        // sees a write neither queued nor signalled without waiting for it.
        m_signalling.fetch_add(1, std::memory_order_relaxed);
        try {
            completeDue(now, &next, &done);
        } catch (...) {
            // Out of memory while recording a completion: the device keeps its clock and looks
            // again shortly rather than ending the process from its own thread. What already
            // left the books is still signalled below.
            next = now + m_qpcFrequency / 1000;
        }
        lock.unlock();
        signalCompleted(done);
        if (next == LLONG_MAX) {
            WaitForSingleObject(m_wake, INFINITE);
        } else if (next - now > spinTicks) {
            const LONGLONG ms = (next - now - spinTicks) * 1000 / m_qpcFrequency;
            WaitForSingleObject(m_wake, static_cast<DWORD>(std::max<LONGLONG>(ms, 1)));
        } else {
            // Whatever arrives meanwhile waits at most this long.
            while (qpcNow() < next) YieldProcessor();
        }
        lock.lock();
    }
}

}  // namespace qavsim::detail
