// What the benchmarks' stream runs share: the clock, the figures' JSON form, the streaming
// thread's CPU time, the host, whose callbacks only stamp the time, the cases and their options,
// and a run's course from start to release with the figures both take from it.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "abi/asio_abi.h"
#include "stats.h"
#include "stream/sample_mode.h"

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

// A DSD buffer is counted in samples, this many to a word (and so to a frame of the pin).
inline constexpr long kDsdSamplesPerWord = qav::stream::kDsdMode.samplesPerWord;

// One run's case: a mode as the host selects it, at one buffer size.
struct StreamCase {
    const char* name;
    bool dsd;
    double hostRate;  // what the host sets
    long frames;      // words per channel per period
};

// Every mode at every size, the modes' sizes one after the other; `onlyMode` (a prefix of the
// mode's name, empty: every mode) and `onlyFrames` (0: every size) keep the cases they name.
inline std::vector<StreamCase> StreamCases(const std::string& onlyMode, long onlyFrames) {
    const StreamCase modes[] = {{"PCM 44100", false, 44100.0, 0}, {"DSD64", true, 2822400.0, 0}};
    const long sizes[] = {64, 256, 1024, 2048};
    std::vector<StreamCase> cases;
    for (const StreamCase& mode : modes) {
        if (std::strncmp(mode.name, onlyMode.c_str(), onlyMode.size()) != 0) continue;
        for (long frames : sizes) {
            if (onlyFrames && frames != onlyFrames) continue;
            StreamCase c = mode;
            c.frames = frames;
            cases.push_back(c);
        }
    }
    return cases;
}

// The options both benchmarks take: --seconds S, --mode PCM|DSD, --frames F, --out FILE.
struct Options {
    double seconds = 20;
    std::string outPath;
    std::string onlyMode;  // a prefix of the mode's name; empty: every mode
    long onlyFrames = 0;   // 0: every size
};

// Reads the command line into `o`; `more` is asked about any other argument (with its index, to
// move past a value it takes) and says whether it knew it. False, after the usage on stderr, for
// an argument neither knows.
inline bool ParseOptions(int argc, char** argv, Options& o, const char* usage,
                         const std::function<bool(const std::string&, int&)>& more = nullptr) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (a == "--out" && i + 1 < argc) {
            o.outPath = argv[++i];
        } else if (a == "--mode" && i + 1 < argc) {
            o.onlyMode = argv[++i];
        } else if (a == "--frames" && i + 1 < argc) {
            o.onlyFrames = std::atol(argv[++i]);
        } else if (!more || !more(a, i)) {
            std::fprintf(stderr, "%s\n", usage);
            return false;
        }
    }
    return true;
}

// One case's run by `run`, named on stdout first as `what` and the case, and followed there by
// what went wrong if it did.
inline nlohmann::json RunCase(const char* what, const StreamCase& c, double seconds,
                              const std::function<nlohmann::json(const StreamCase&, double)>& run) {
    std::printf("%s %s F=%ld, %.0f s\n", what, c.name, c.frames, seconds);
    std::fflush(stdout);
    nlohmann::json out = run(c, seconds);
    if (out.contains("error")) std::printf("  %s\n", out["error"].get<std::string>().c_str());
    return out;
}

// Sets the clock's rate, for TicksToUs; before the first run.
inline void InitClock() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    g_ticksPerUs = static_cast<double>(f.QuadPart) / 1e6;
}

// The document on stdout, or in the file --out names.
inline void WriteDocument(const nlohmann::json& doc, const std::string& outPath) {
    const std::string text = doc.dump(2);
    if (outPath.empty()) {
        std::printf("%s\n", text.c_str());
    } else {
        std::ofstream(outPath) << text << "\n";
    }
}

// Readies the host for a run of `seconds`, then opens the driver, selects the case's mode and
// rate, creates two output buffers for the host and starts the stream, as a host does. init is
// tried again for up to `initWaitMs` (a device that is still coming up). Empty when the stream
// runs; otherwise what failed, with the driver's error text, and the driver released.
inline std::string StartStream(IASIO* asio, const StreamCase& c, double seconds, DWORD initWaitMs) {
    // Room for every switch even at a pin rate of twice the host's PCM rate.
    host::Reset(static_cast<size_t>(seconds * 2 * 44100 / c.frames * 1.5) + 1000);
    auto fail = [&](const std::string& what) {
        char text[128] = {};
        asio->getErrorMessage(text);
        asio->Release();
        return what + (text[0] ? std::string(": ") + text : std::string());
    };
    bool opened = asio->init(nullptr) == ASIOTrue;
    for (DWORD waited = 0; !opened && waited < initWaitMs; waited += 250) {
        Sleep(250);
        opened = asio->init(nullptr) == ASIOTrue;
    }
    if (!opened) return fail("init failed");
    if (c.dsd) {
        ASIOIoFormat format = {};
        format.FormatType = kASIODSDFormat;
        if (asio->future(kAsioSetIoFormat, &format) != ASE_SUCCESS) return fail("DSD not selected");
    }
    if (asio->setSampleRate(c.hostRate) != ASE_OK) return fail("rate refused");
    ASIOBufferInfo infos[2] = {};
    for (int i = 0; i < 2; ++i) {
        infos[i].isInput = ASIOFalse;
        infos[i].channelNum = i;
    }
    const long bufferSize = c.dsd ? c.frames * kDsdSamplesPerWord : c.frames;
    if (asio->createBuffers(infos, 2, bufferSize, &host::g_callbacks) != ASE_OK) return fail("createBuffers failed");
    if (asio->start() != ASE_OK) {
        asio->disposeBuffers();
        return fail("start failed");
    }
    return {};
}

// The timings of a run's steady state.
struct SteadyState {
    double periodUs = NAN;
    double wallSeconds = 0;  // over which the CPU time was taken
    double cpuSeconds = NAN;  // the streaming thread's; NaN when its times are not known
    double stopMs = 0;        // how long stop took
};

// Lets a started stream run for `seconds` and ends it as a host does. Half a second after the
// start, the period from `pinRate` (the pin's frame rate, read while the device streams), and
// from then to the stop the streaming thread's CPU time: the steady state. Then stop is timed,
// the buffers disposed of and the driver released. Puts pin_rate, period_ms and
// stream_thread_id in `out`.
inline SteadyState RunSteadyState(IASIO* asio, const StreamCase& c, double seconds,
                                  const std::function<double()>& pinRate, nlohmann::json& out) {
    Sleep(500);
    SteadyState s;
    const double rate = pinRate();
    s.periodUs = rate > 0 ? c.frames / rate * 1e6 : NAN;
    out["pin_rate"] = rate;
    out["period_ms"] = s.periodUs / 1000;
    HANDLE thread = host::g_streamThread.load();
    if (thread) out["stream_thread_id"] = GetThreadId(thread);
    const LONGLONG cpuFrom = Now();
    const double cpuStart = ThreadCpuSeconds(thread);
    Sleep(static_cast<DWORD>(seconds * 1000 - 500));
    const double cpuEnd = ThreadCpuSeconds(thread);
    const LONGLONG cpuTo = Now();

    const LONGLONG stopFrom = Now();
    asio->stop();
    const LONGLONG stopTo = Now();
    asio->disposeBuffers();
    asio->Release();
    if (thread) CloseHandle(thread);
    s.wallSeconds = TicksToUs(cpuTo - cpuFrom) / 1e6;
    s.cpuSeconds = cpuEnd - cpuStart;
    s.stopMs = TicksToUs(stopTo - stopFrom) / 1000;
    return s;
}

// What the device's side of a run gives: the writes submitted before the end-of-stream control
// (they carry the host's data; the drain follows), the gaps from a write's completion to the
// next submission, and the writes that found the device run dry (an underrun: the listener
// hears a dropout), in the stream and in the drain.
struct DeviceSide {
    size_t writes = 0;
    std::vector<double> gaps;
    long underruns = 0;
    long drainUnderruns = 0;
};

// The figures both benchmarks report: the device's side, the host's view (the intervals between
// the switches from the fourth on, the first ones left out while the device's clock settles on
// the stream's first writes), the streaming thread's CPU per second of audio and the stop.
inline void PutFigures(const SteadyState& s, DeviceSide& device, nlohmann::json& out) {
    const size_t switches = std::min(host::g_switches.load(), host::g_switchStamps.size());
    std::vector<double> intervals;
    std::vector<double> deviations;
    long missed = 0;
    for (size_t i = 3; i < switches; ++i) {
        const double us = TicksToUs(host::g_switchStamps[i] - host::g_switchStamps[i - 1]);
        intervals.push_back(us / 1000);
        deviations.push_back(std::fabs(us - s.periodUs) / 1000);
        // A switch more than half a period late has cost the host at least one period.
        if (us > 1.5 * s.periodUs) missed += static_cast<long>(std::lround(us / s.periodUs)) - 1;
    }
    out["seconds"] = s.wallSeconds;
    out["writes"] = device.writes;
    out["switches"] = switches;
    out["gap_us"] = ToJson(Summarize(device.gaps));
    out["interval_ms"] = ToJson(Summarize(intervals));
    out["interval_deviation_p99_ms"] = Summarize(deviations).p99;
    out["missed_periods"] = missed;
    out["underruns"] = device.underruns;
    out["drain_underruns"] = device.drainUnderruns;
    out["cpu_percent"] = std::isnan(s.cpuSeconds) ? nlohmann::json(nullptr)
                                                  : nlohmann::json(s.cpuSeconds / s.wallSeconds * 100);
    out["stop_ms"] = s.stopMs;
    out["stop_periods"] = s.stopMs * 1000 / s.periodUs;
}

}  // namespace qavbench::stream_host
