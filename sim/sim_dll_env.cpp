// Only in the simulator-backed qavasio.dll: the simulated DAC configured from the environment
// when the DLL loads (docs/simulated-dac.md).
//   QAV_SIM_DEVICE   device description (JSON) to present instead of the default device
//   QAV_SIM_LOG      request log to append to (JSON Lines, one request or completion a line)
//   QAV_SIM_CAPTURE  stream capture to append to (the raw bytes of every write the device played)
// With none set the default device plays on its real-time clock and nothing is recorded, so
// that any host can play through this DLL as through the real DAC. Nothing is kept in memory
// either: a host may stream for hours.
#include "dac.h"
#include "device_file.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring environment(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, &value[0], n);
    value.resize(got < n ? got : 0);
    return value;
}

bool readFile(const std::wstring& path, std::string* text) {
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text->append(buffer, n);
    fclose(f);
    return true;
}

class SimEnvironment {
public:
    SimEnvironment() {
        qavsim::Dac& dac = qavsim::Dac::instance();
        dac.setKeepInMemory(false);
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        m_origin = now.QuadPart;

        const std::wstring logPath = environment(L"QAV_SIM_LOG");
        const std::wstring capturePath = environment(L"QAV_SIM_CAPTURE");
        const std::wstring devicePath = environment(L"QAV_SIM_DEVICE");
        if (!logPath.empty()) m_log = _wfopen(logPath.c_str(), L"ab");
        if (!capturePath.empty()) m_capture = _wfopen(capturePath.c_str(), L"ab");
        // Lines are flushed one by one: a host may end the process at any moment.
        if (m_log) {
            dac.setRequestSink([this](const qavsim::LoggedRequest& r) {
                const std::string line = qavsim::requestLogLine(r, m_origin);
                fputs(line.c_str(), m_log);
                fputc('\n', m_log);
                fflush(m_log);
            });
        }
        if (m_capture) {
            dac.setWriteSink([this](const qavsim::CapturedWrite& w) {
                if (w.result != ERROR_SUCCESS || w.data.empty()) return;
                fwrite(w.data.data(), 1, w.data.size(), m_capture);
                fflush(m_capture);
            });
        }
        if (!devicePath.empty()) {
            std::string text, error;
            qavsim::DeviceFile file;
            if (!readFile(devicePath, &text)) {
                error = "cannot read the device description";
            } else if (qavsim::parseDeviceFile(text, &file, &error)) {
                qavsim::applyDeviceFile(file);
                return;
            }
            // A description that cannot be used presents no device rather than a device other
            // than the one asked for; the reason goes to the debugger and the log.
            dac.setDevices({});
            const std::string message = "qavasio simulated DAC: QAV_SIM_DEVICE not used: " + error;
            OutputDebugStringA(message.c_str());
            if (m_log) {
                std::string escaped;
                for (char c : error) {
                    if (c == '"' || c == '\\') escaped.push_back('\\');
                    if (static_cast<unsigned char>(c) >= 0x20) escaped.push_back(c);
                }
                fprintf(m_log, "{\"kind\":\"DeviceFileError\",\"error\":\"%s\"}\n", escaped.c_str());
                fflush(m_log);
            }
        }
    }

    // When the DLL is unloaded (every driver object is gone by then), the device stops writing
    // to the files and they are closed. At process exit nothing is touched: the files are
    // complete already, and the device's lock may belong to a thread that no longer runs.
    ~SimEnvironment() {
        using ShutdownInProgress = BOOLEAN(WINAPI*)();
        auto shuttingDown = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
        if (!shuttingDown || shuttingDown()) return;
        qavsim::Dac& dac = qavsim::Dac::instance();
        dac.setRequestSink(nullptr);
        dac.setWriteSink(nullptr);
        if (m_log) fclose(m_log);
        if (m_capture) fclose(m_capture);
    }
    SimEnvironment(const SimEnvironment&) = delete;
    SimEnvironment& operator=(const SimEnvironment&) = delete;

private:
    FILE* m_log = nullptr;
    FILE* m_capture = nullptr;
    LONGLONG m_origin = 0;
};

// Set up when the DLL loads.
SimEnvironment g_environment;

}  // namespace
