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

#include <cstdio>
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
    IASIO* asio = CreateShippedDriver();
    // A prefix whose server has just started may still be bringing the device up.
    const std::string error = asio ? StartStream(asio, c, seconds, 10000)
                                   : "the shipped driver is not registered here (run in the device prefix)";
    if (!error.empty()) {
        out["error"] = error;
        return out;
    }
    // The pin's frame rate: in DSD mode a frame carries a word's samples of each channel.
    const SteadyState steady = RunSteadyState(
        asio, c, seconds, [&] { return c.dsd ? c.hostRate / kDsdSamplesPerWord : c.hostRate; }, out);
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
    DeviceSide device;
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
        if (e.value("underrun", false)) ++(ended ? device.drainUnderruns : device.underruns);
        if (ended) continue;
        ++device.writes;
        if (completedAt >= 0) device.gaps.push_back(us - completedAt);
        completedAt = -1;
    }
    DeleteFileW(log.c_str());

    PutFigures(steady, device, out);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options,
                      "usage: bench_device [--seconds S] [--mode PCM|DSD] [--frames F] [--out FILE]"))
        return 2;
    InitClock();
    CoInitialize(nullptr);

    json doc;
    doc["runs"] = json::array();
    for (const StreamCase& c : StreamCases(options.onlyMode, options.onlyFrames))
        doc["runs"].push_back(RunCase("device stream", c, options.seconds, RunStream));
    CoUninitialize();
    WriteDocument(doc, options.outPath);
    return 0;
}
