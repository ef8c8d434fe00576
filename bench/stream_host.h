// What the benchmarks' stream runs share: the clock, the figures' JSON form, the streaming
// thread's CPU time, and the host, whose callbacks only stamp the time.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <vector>

#include "abi/asio_abi.h"
#include "stats.h"

namespace qavbench::stream_host {

inline double g_ticksPerUs = 10.0;

inline double TicksToUs(LONGLONG ticks) { return static_cast<double>(ticks) / g_ticksPerUs; }

inline LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

inline nlohmann::json ToJson(const Summary& s) {
    return {{"count", s.count}, {"median", s.median}, {"p99", s.p99}, {"max", s.max}};
}

// The host: its callback only stamps the time. ASIO callbacks carry no context, so the state is
// global; the stamps are preallocated, so the host itself allocates nothing while streaming.
namespace host {

inline std::vector<LONGLONG> g_switchStamps;
inline std::atomic<size_t> g_switches{0};
inline std::atomic<HANDLE> g_streamThread{nullptr};

inline void Reset(size_t capacity) {
    g_switchStamps.assign(capacity, 0);
    g_switches.store(0);
    g_streamThread.store(nullptr);
}

inline void OnSwitch() {
    const LONGLONG t = Now();
    const size_t n = g_switches.fetch_add(1);
    if (n < g_switchStamps.size()) g_switchStamps[n] = t;
    if (n == 0) {
        // The callback runs on the streaming thread: keep a handle to it for GetThreadTimes.
        HANDLE h = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h,
                        THREAD_QUERY_INFORMATION, FALSE, 0);
        g_streamThread.store(h);
    }
}

inline void BufferSwitch(long, ASIOBool) { OnSwitch(); }

inline ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, long, ASIOBool) {
    OnSwitch();
    return params;
}

inline void SampleRateDidChange(ASIOSampleRate) {}

inline long AsioMessage(long selector, long value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioSupportsTimeInfo;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

inline ASIOCallbacks g_callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};

}  // namespace host

inline double ThreadCpuSeconds(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user)) return NAN;
    auto v = [](FILETIME f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(v(kernel) + v(user)) * 100e-9;
}

}  // namespace qavbench::stream_host
