#include "wakeup.h"

#include <windows.h>

#include <atomic>

namespace qavbench {
namespace {

constexpr int kEvents = 16;
constexpr double kSpinUs = 2000;  // as the simulated DAC does before a completion

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

struct Shared {
    HANDLE events[kEvents] = {};
    std::atomic<LONGLONG> setAt{0};
    std::atomic<bool> pending{false};  // set, and not yet seen by the waiter
    std::atomic<bool> quit{false};
    std::vector<double> latencies;
    double ticksPerUs = 0;
};

DWORD WINAPI Waiter(LPVOID p) {
    auto* s = static_cast<Shared*>(p);
    for (;;) {
        DWORD r = WaitForMultipleObjects(kEvents, s->events, FALSE, INFINITE);
        const LONGLONG now = Now();
        if (r >= WAIT_OBJECT_0 + kEvents || s->quit.load()) break;
        s->latencies.push_back(static_cast<double>(now - s->setAt.load()) / s->ticksPerUs);
        s->pending.store(false);
    }
    return 0;
}

}  // namespace

std::vector<double> MeasureWakeupLatency(int samples, double periodUs) {
    Shared s;
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    s.ticksPerUs = static_cast<double>(f.QuadPart) / 1e6;
    s.latencies.reserve(static_cast<size_t>(samples) + 1);
    for (HANDLE& e : s.events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, Waiter, &s, 0, nullptr);
    if (thread) {
        const auto period = static_cast<LONGLONG>(periodUs * s.ticksPerUs);
        const auto spin = static_cast<LONGLONG>(kSpinUs * s.ticksPerUs);
        LONGLONG due = Now() + period;
        for (int i = 0; i < samples; ++i) {
            const LONGLONG sleepTicks = due - spin - Now();
            if (sleepTicks > 0) Sleep(static_cast<DWORD>(sleepTicks / s.ticksPerUs / 1000));
            while (Now() < due) {
            }
            s.pending.store(true);
            s.setAt.store(Now());
            SetEvent(s.events[0]);  // the driver's one write in flight is always packet 0
            // Like the stream, one at a time: a waiter that came back late delays the next.
            while (s.pending.load()) SwitchToThread();
            due += period;
            if (due < Now()) due = Now() + period;
        }
        s.quit.store(true);
        SetEvent(s.events[0]);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    for (HANDLE e : s.events) CloseHandle(e);
    return s.latencies;
}

}  // namespace qavbench
