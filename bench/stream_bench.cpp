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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// One stream of `seconds` for one mode and size; an "error" member says what went wrong.
json RunStream(const StreamCase& c, double seconds) {
    json out = {{"mode", c.name}, {"rate", c.hostRate}, {"frames", c.frames}};

    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.reset();
    dac.setClock(qavsim::Clock::RealTime);

    HRESULT hr = S_OK;
    CUnknown* object = ASIOQAV_DAC::CreateInstance(nullptr, &hr);
    IASIO* asio = nullptr;
    if (object) object->InnerQueryInterface(CLSID_QavAsio, reinterpret_cast<void**>(&asio));
    const std::string error = asio ? StartStream(asio, c, seconds, 0) : "driver object not created";
    if (!error.empty()) {
        out["error"] = error;
        return out;
    }
    // The period as the device clocks it: the pin's frame rate, which in DSD mode is not the
    // host's rate but the 32-sample words per second.
    const SteadyState steady = RunSteadyState(asio, c, seconds, [&] { return dac.frameRate(); }, out);

    // Writes submitted before the end-of-stream control carry the host's data; the drain follows.
    // The device's log flags every write that found it run dry (an underrun: the listener hears
    // a dropout), counted here apart for the stream and for the drain.
    const auto requests = dac.requests();
    LONGLONG endControlAt = 0;
    DeviceSide device;
    for (const auto& r : requests) {
        if (r.kind == qavsim::Req::DacControl && r.value == 0x8002 && endControlAt == 0) endControlAt = r.qpc;
        if (r.kind == qavsim::Req::WriteStream && r.underrun) ++(endControlAt ? device.drainUnderruns : device.underruns);
    }
    // The log and the device's own count must agree, or the figure means nothing.
    if (static_cast<size_t>(device.underruns + device.drainUnderruns) != dac.underruns()) {
        out["error"] = "the device log's underruns disagree with its count";
    }
    const auto writes = dac.writes();
    // How much later than its clock had it due the simulated DAC completed a write: its own
    // lateness, which the switch intervals carry beside the gap. (With one write in flight the
    // device runs dry before every submission, so each write is due one period after it.)
    std::vector<double> late;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (endControlAt && writes[i].submitQpc >= endControlAt) break;
        ++device.writes;
        if (writes[i].completeQpc && writes[i].dueQpc) late.push_back(TicksToUs(writes[i].completeQpc - writes[i].dueQpc));
        if (i == 0 || writes[i - 1].completeQpc == 0) continue;
        device.gaps.push_back(TicksToUs(writes[i].submitQpc - writes[i - 1].completeQpc));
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

    PutFigures(steady, device, out);
    out["device_late_us"] = ToJson(qavbench::Summarize(late));
    if (!positionToCallback.empty()) out["position_to_callback_us"] = ToJson(qavbench::Summarize(positionToCallback));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    double wakeupSeconds = 5;
    const bool known = ParseOptions(argc, argv, options,
                                    "usage: bench_stream [--seconds S] [--wakeup-seconds S] [--mode PCM|DSD] "
                                    "[--frames F] [--out FILE]",
                                    [&](const std::string& a, int& i) {
                                        if (a != "--wakeup-seconds" || i + 1 >= argc) return false;
                                        wakeupSeconds = std::max(0.5, std::atof(argv[++i]));
                                        return true;
                                    });
    if (!known) return 2;
    InitClock();

    json doc;
    doc["runs"] = json::array();
    doc["wakeup"] = json::array();
    for (const StreamCase& c : StreamCases(options.onlyMode, options.onlyFrames)) {
        json run = RunCase("stream", c, options.seconds, RunStream);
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
    WriteDocument(doc, options.outPath);
    return 0;
}
