// The stream's timing and cost against the simulated DAC on its real-time clock, beside the
// platform's own wake-up latency, written as one JSON document (bench/report.py prints it).
//
// For each mode and buffer size the driver streams for a fixed time to a host whose callback
// returns at once. From the simulated DAC's own time stamps: the gap between a write's
// completion and the next write's submission (the streaming thread's wake-up plus the refill:
// the part of every period in which the device has nothing queued). From the host's side: the
// interval between buffer switches against the nominal period, and periods missed; from its log,
// the writes that found the device run dry (underruns). Also the streaming thread's CPU time per
// second of audio and how long stop takes.
//
//   bench_stream [--seconds S] [--wakeup-seconds S] [--mode PCM|DSD] [--frames F] [--out FILE]
//
// --mode and --frames run only the cases they name (for a short look at one case, or under a
// Wine trace: the JSON names the streaming thread's id).
#include <windows.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "asio/driver.h"
#include "com/clsid.h"
#include "dac.h"
#include "stats.h"
#include "stream_host.h"
#include "wakeup.h"

using nlohmann::json;

namespace {

using namespace qavbench::stream_host;

bool HaveWakeup(const json& list, double periodMs) {
    for (const auto& w : list) {
        if (std::fabs(w["period_ms"].get<double>() - periodMs) < 1e-6) return true;
    }
    return false;
}

struct StreamCase {
    const char* name;
    bool dsd;
    double hostRate;  // what the host sets
    long frames;      // words per channel per period
};


// One stream of `seconds` for one mode and size; an "error" member says what went wrong.
json RunStream(const StreamCase& c, double seconds) {
    json out = {{"mode", c.name}, {"rate", c.hostRate}, {"frames", c.frames}};

    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.reset();
    dac.setClock(qavsim::Clock::RealTime);
    // Room for every switch even at a pin rate of twice the host's PCM rate.
    host::Reset(static_cast<size_t>(seconds * 2 * 44100 / c.frames * 1.5) + 1000);

    HRESULT hr = S_OK;
    CUnknown* object = ASIOQAV_DAC::CreateInstance(nullptr, &hr);
    IASIO* asio = nullptr;
    if (object) object->InnerQueryInterface(CLSID_QavAsio, reinterpret_cast<void**>(&asio));
    if (!asio) {
        out["error"] = "driver object not created";
        return out;
    }
    auto fail = [&](const std::string& what) {
        char text[128] = {};
        asio->getErrorMessage(text);
        out["error"] = what + (text[0] ? std::string(": ") + text : std::string());
        asio->Release();
        return out;
    };
    if (!asio->init(nullptr)) return fail("init failed");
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
    const long bufferSize = c.dsd ? c.frames * qav::stream::kDsdMode.samplesPerWord : c.frames;
    if (asio->createBuffers(infos, 2, bufferSize, &host::g_callbacks) != ASE_OK) {
        return fail("createBuffers failed");
    }
    if (asio->start() != ASE_OK) {
        asio->disposeBuffers();
        return fail("start failed");
    }

    // CPU time over the steady state: from half a second after the start to the stop.
    Sleep(500);
    // The period as the device clocks it: the pin's frame rate, which in DSD mode is not the
    // host's rate but the 32-sample words per second.
    const double pinRate = dac.frameRate();
    const double periodUs = pinRate > 0 ? c.frames / pinRate * 1e6 : NAN;
    out["pin_rate"] = pinRate;
    out["period_ms"] = periodUs / 1000;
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

    // Writes submitted before the end-of-stream control carry the host's data; the drain follows.
    // The device's log flags every write that found it run dry (an underrun: the listener hears
    // a dropout), counted here apart for the stream and for the drain.
    const auto requests = dac.requests();
    LONGLONG endControlAt = 0;
    long underruns = 0;
    long drainUnderruns = 0;
    for (const auto& r : requests) {
        if (r.kind == qavsim::Req::DacControl && r.value == 0x8002 && endControlAt == 0) endControlAt = r.qpc;
        if (r.kind == qavsim::Req::WriteStream && r.underrun) ++(endControlAt ? drainUnderruns : underruns);
    }
    // The log and the device's own count must agree, or the figure means nothing.
    if (static_cast<size_t>(underruns + drainUnderruns) != dac.underruns()) {
        out["error"] = "the device log's underruns disagree with its count";
    }
    const auto writes = dac.writes();
    // How much later than its clock had it due the simulated DAC completed a write: its own
    // lateness, which the switch intervals carry beside the gap. (With one write in flight the
    // device runs dry before every submission, so each write is due one period after it.)
    std::vector<double> gaps;
    std::vector<double> late;
    size_t dataWrites = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (endControlAt && writes[i].submitQpc >= endControlAt) break;
        ++dataWrites;
        if (writes[i].completeQpc && writes[i].dueQpc) late.push_back(TicksToUs(writes[i].completeQpc - writes[i].dueQpc));
        if (i == 0 || writes[i - 1].completeQpc == 0) continue;
        gaps.push_back(TicksToUs(writes[i].submitQpc - writes[i - 1].completeQpc));
    }

    // On the streaming thread, how long a time-info switch takes from its position request's
    // arrival at the device to the host's callback: the request's cost there, where the device's
    // completion thread and the wait share the platform with it. Every position request of the
    // run comes from the switches (this host asks for none).
    std::vector<double> positionToCallback;
    {
        const size_t switchCount = std::min(host::g_switches.load(), host::g_switchStamps.size());
        size_t r = 0;
        LONGLONG lastPosition = 0;
        for (size_t i = 0; i < switchCount; ++i) {
            const LONGLONG at = host::g_switchStamps[i];
            while (r < requests.size() && requests[r].qpc <= at) {
                if (requests[r].kind == qavsim::Req::GetPosition) lastPosition = requests[r].qpc;
                ++r;
            }
            if (lastPosition) positionToCallback.push_back(TicksToUs(at - lastPosition));
            lastPosition = 0;
        }
    }

    // The host's view: intervals between the switches from the fourth on. The first ones are
    // left out while the device's clock settles on the stream's first writes.
    const size_t switches = std::min(host::g_switches.load(), host::g_switchStamps.size());
    std::vector<double> intervals;
    std::vector<double> deviations;
    long missed = 0;
    for (size_t i = 3; i < switches; ++i) {
        const double us = TicksToUs(host::g_switchStamps[i] - host::g_switchStamps[i - 1]);
        intervals.push_back(us / 1000);
        deviations.push_back(std::fabs(us - periodUs) / 1000);
        // A switch more than half a period late has cost the host at least one period.
        if (us > 1.5 * periodUs) missed += static_cast<long>(std::lround(us / periodUs)) - 1;
    }

    const double wall = TicksToUs(cpuTo - cpuFrom) / 1e6;
    const double cpu = cpuEnd - cpuStart;
    const double stopMs = TicksToUs(stopTo - stopFrom) / 1000;
    out["seconds"] = wall;
    out["writes"] = dataWrites;
    out["switches"] = switches;
    out["gap_us"] = ToJson(qavbench::Summarize(gaps));
    out["device_late_us"] = ToJson(qavbench::Summarize(late));
    if (!positionToCallback.empty()) out["position_to_callback_us"] = ToJson(qavbench::Summarize(positionToCallback));
    out["interval_ms"] = ToJson(qavbench::Summarize(intervals));
    out["interval_deviation_p99_ms"] = qavbench::Summarize(deviations).p99;
    out["missed_periods"] = missed;
    out["underruns"] = underruns;
    out["drain_underruns"] = drainUnderruns;
    out["cpu_percent"] = std::isnan(cpu) ? json(nullptr) : json(cpu / wall * 100);
    out["stop_ms"] = stopMs;
    out["stop_periods"] = stopMs * 1000 / periodUs;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    double wakeupSeconds = 5;
    std::string outPath;
    std::string onlyMode;  // a prefix of the mode's name; empty: every mode
    long onlyFrames = 0;   // 0: every size
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (a == "--wakeup-seconds" && i + 1 < argc) {
            wakeupSeconds = std::max(0.5, std::atof(argv[++i]));
        } else if (a == "--out" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (a == "--mode" && i + 1 < argc) {
            onlyMode = argv[++i];
        } else if (a == "--frames" && i + 1 < argc) {
            onlyFrames = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_stream [--seconds S] [--wakeup-seconds S] [--mode PCM|DSD] "
                                 "[--frames F] [--out FILE]\n");
            return 2;
        }
    }
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    g_ticksPerUs = static_cast<double>(f.QuadPart) / 1e6;

    json doc;
    const StreamCase modes[] = {{"PCM 44100", false, 44100.0, 0}, {"DSD64", true, 2822400.0, 0}};
    const long sizes[] = {64, 256, 1024, 2048};
    doc["runs"] = json::array();
    doc["wakeup"] = json::array();
    for (const StreamCase& mode : modes) {
        if (std::strncmp(mode.name, onlyMode.c_str(), onlyMode.size()) != 0) continue;
        for (long frames : sizes) {
            if (onlyFrames && frames != onlyFrames) continue;
            StreamCase c = mode;
            c.frames = frames;
            std::printf("stream %s F=%ld, %.0f s\n", c.name, frames, seconds);
            std::fflush(stdout);
            json run = RunStream(c, seconds);
            if (run.contains("error")) std::printf("  %s\n", run["error"].get<std::string>().c_str());
            // The platform's limit at the same period, measured right after the stream so that
            // the machine's load is alike.
            const double periodMs = run.value("period_ms", json(nullptr)).is_number() ? run["period_ms"].get<double>() : 0;
            if (periodMs > 0 && !HaveWakeup(doc["wakeup"], periodMs)) {
                const int samples = std::max(100, static_cast<int>(wakeupSeconds * 1000 / periodMs));
                std::printf("wake-up latency at a %.2f ms period, %d samples\n", periodMs, samples);
                std::fflush(stdout);
                auto wake = qavbench::MeasureWakeupLatency(samples, periodMs * 1000);
                json w = ToJson(qavbench::Summarize(wake));
                w["period_ms"] = periodMs;
                doc["wakeup"].push_back(w);
            }
            doc["runs"].push_back(run);
        }
    }

    const std::string text = doc.dump(2);
    if (outPath.empty()) {
        std::printf("%s\n", text.c_str());
    } else {
        std::ofstream(outPath) << text << "\n";
    }
    return 0;
}
