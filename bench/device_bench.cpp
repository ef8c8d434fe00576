// The stream's timing and cost through the shipped DLL and the kernel-mode simulated DAC, in the
// device prefix (scripts/device-prefix): the same cases and figures as bench_stream, but the
// driver is the registered build/<arch>/ship/qavasio.dll, created through COM as a host creates it,
// and every request goes through Wine's I/O manager to the fixture in winedevice.exe. The device's
// side comes from the fixture's request log (its Log setting), whose time stamps are its own.
//
//   bench_device [--seconds S] [--mode PCM|DSD] [--frames F] [--out FILE]
//
// It links no driver and no simulator.
#include <windows.h>
#include <objbase.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "abi/asio_abi.h"
#include "kernel/fixture_requests.h"
#include "stats.h"
#include "stream_host.h"

using nlohmann::json;

namespace {

constexpr wchar_t kDriverKey[] = L"SOFTWARE\\ASIO\\ASIO QAV_DAC Driver";

using namespace qavbench::stream_host;

bool SetFixtureLog(const std::wstring& path) {
    std::wstring name = L"System\\CurrentControlSet\\Services\\";
    name += QAVSIM_SERVICE_NAME;
    name += L"\\Parameters";
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    LSTATUS s = path.empty() ? RegDeleteValueW(key, L"Log")
                             : RegSetValueExW(key, L"Log", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return s == ERROR_SUCCESS || path.empty();
}

IASIO* CreateShippedDriver() {
    wchar_t text[64] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kDriverKey, L"CLSID", RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return nullptr;
    CLSID clsid;
    if (FAILED(CLSIDFromString(text, &clsid))) return nullptr;
    void* p = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &p))) return nullptr;
    return static_cast<IASIO*>(p);
}

struct StreamCase {
    const char* name;
    bool dsd;
    double hostRate;
    long frames;
};

json RunStream(const StreamCase& c, double seconds) {
    json out = {{"mode", c.name}, {"rate", c.hostRate}, {"frames", c.frames}, {"path", "shipped DLL, fixture"}};
    // A new log for every run: the fixture keeps its file open until the name changes.
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    static int s_run = 0;
    // The time in the name too: a restarted server gives process ids again, and the fixture may
    // still hold (and so keep from being deleted) the log of an earlier run.
    const std::wstring log = std::wstring(dir) + L"qav_bench_device_" + std::to_wstring(Now()) + L"_" +
                             std::to_wstring(++s_run) + L".jsonl";
    if (!SetFixtureLog(log)) {
        out["error"] = "the fixture's settings cannot be written";
        return out;
    }
    host::Reset(static_cast<size_t>(seconds * 2 * 44100 / c.frames * 1.5) + 1000);

    IASIO* asio = CreateShippedDriver();
    if (!asio) {
        out["error"] = "the shipped driver is not registered here (run in the device prefix)";
        return out;
    }
    auto fail = [&](const std::string& what) {
        char text[128] = {};
        asio->getErrorMessage(text);
        out["error"] = what + (text[0] ? std::string(": ") + text : std::string());
        asio->Release();
        return out;
    };
    // A prefix whose server has just started may still be bringing the device up.
    bool opened = asio->init(nullptr) == ASIOTrue;
    for (int waited = 0; !opened && waited < 10000; waited += 250) {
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
    for (int i = 0; i < 2; ++i) infos[i].channelNum = i;
    // A DSD buffer is counted in samples, 32 to a word.
    if (asio->createBuffers(infos, 2, c.dsd ? c.frames * 32 : c.frames, &host::g_callbacks) != ASE_OK)
        return fail("createBuffers failed");
    if (asio->start() != ASE_OK) {
        asio->disposeBuffers();
        return fail("start failed");
    }
    Sleep(500);
    // The pin's frame rate: in DSD mode a frame carries 32 samples of each channel.
    const double pinRate = c.dsd ? c.hostRate / 32 : c.hostRate;
    const double periodUs = c.frames / pinRate * 1e6;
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
    SetFixtureLog(L"");

    // The device's side, from its log, once the fixture has written all of it (it writes from
    // another process, and lags behind under a server trace): writes before the end control word
    // carry the host's data.
    for (LONGLONG size = -1, waited = 0; waited < 20000; waited += 250) {
        WIN32_FILE_ATTRIBUTE_DATA a{};
        const LONGLONG now = GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &a)
                                 ? (static_cast<LONGLONG>(a.nFileSizeHigh) << 32) | a.nFileSizeLow
                                 : 0;
        if (now == size) break;
        size = now;
        Sleep(250);
    }
    std::vector<double> gaps;
    long writes = 0, underruns = 0, drainUnderruns = 0;
    bool ended = false;
    double completedAt = -1;
    std::string text;
    if (FILE* f = _wfopen(log.c_str(), L"rb")) {
        char chunk[65536];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        std::fclose(f);
    }
    for (size_t at = 0, next; at < text.size(); at = next + 1) {
        next = text.find('\n', at);
        if (next == std::string::npos) next = text.size();
        const std::string line = text.substr(at, next - at);
        json e = json::parse(line, nullptr, false);
        if (e.is_discarded()) continue;
        const std::string kind = e.value("kind", "");
        const double us = e.value("us", 0.0);
        if (kind == "DacControl" && e.value("word", 0u) == 0x8002) ended = true;
        if (kind == "Completion") completedAt = us;
        if (kind != "WriteStream") continue;
        if (e.value("underrun", false)) ++(ended ? drainUnderruns : underruns);
        if (ended) continue;
        ++writes;
        if (completedAt >= 0) gaps.push_back(us - completedAt);
        completedAt = -1;
    }
    DeleteFileW(log.c_str());

    const size_t switches = std::min(host::g_switches.load(), host::g_switchStamps.size());
    std::vector<double> intervals, deviations;
    long missed = 0;
    for (size_t i = 3; i < switches; ++i) {
        const double us = TicksToUs(host::g_switchStamps[i] - host::g_switchStamps[i - 1]);
        intervals.push_back(us / 1000);
        deviations.push_back(std::fabs(us - periodUs) / 1000);
        if (us > 1.5 * periodUs) missed += static_cast<long>(std::lround(us / periodUs)) - 1;
    }
    const double wall = TicksToUs(cpuTo - cpuFrom) / 1e6;
    const double cpu = cpuEnd - cpuStart;
    const double stopMs = TicksToUs(stopTo - stopFrom) / 1000;
    out["seconds"] = wall;
    out["writes"] = writes;
    out["switches"] = switches;
    out["gap_us"] = ToJson(qavbench::Summarize(gaps));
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
    std::string outPath, onlyMode;
    long onlyFrames = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (a == "--out" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (a == "--mode" && i + 1 < argc) {
            onlyMode = argv[++i];
        } else if (a == "--frames" && i + 1 < argc) {
            onlyFrames = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_device [--seconds S] [--mode PCM|DSD] [--frames F] [--out FILE]\n");
            return 2;
        }
    }
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    g_ticksPerUs = static_cast<double>(f.QuadPart) / 1e6;
    CoInitialize(nullptr);

    json doc;
    doc["runs"] = json::array();
    const StreamCase modes[] = {{"PCM 44100", false, 44100.0, 0}, {"DSD64", true, 2822400.0, 0}};
    for (const StreamCase& mode : modes) {
        if (std::strncmp(mode.name, onlyMode.c_str(), onlyMode.size()) != 0) continue;
        for (long frames : {64L, 256L, 1024L, 2048L}) {
            if (onlyFrames && frames != onlyFrames) continue;
            StreamCase c = mode;
            c.frames = frames;
            std::printf("device stream %s F=%ld, %.0f s\n", c.name, frames, seconds);
            std::fflush(stdout);
            json run = RunStream(c, seconds);
            if (run.contains("error")) std::printf("  %s\n", run["error"].get<std::string>().c_str());
            doc["runs"].push_back(run);
        }
    }
    CoUninitialize();
    const std::string text = doc.dump(2);
    if (outPath.empty())
        std::printf("%s\n", text.c_str());
    else
        std::ofstream(outPath) << text << "\n";
    return 0;
}
