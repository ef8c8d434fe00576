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
#include "recording_files.h"

#include <windows.h>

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

class SimEnvironment {
public:
    SimEnvironment() {
        qavsim::Dac& dac = qavsim::Dac::instance();
        dac.setKeepInMemory(false);
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        m_files.open(environment(L"QAV_SIM_LOG"), environment(L"QAV_SIM_CAPTURE"), now.QuadPart);
        const std::wstring devicePath = environment(L"QAV_SIM_DEVICE");
        if (!devicePath.empty()) {
            std::string text, error;
            qavsim::DeviceFile file;
            if (!qavsim::readWholeFile(devicePath, &text)) {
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
            m_files.deviceFileError(error);
        }
    }

    // When the DLL is unloaded (every driver object is gone by then), the device stops writing
    // to the files and they are closed. At process exit nothing is touched: the files are
    // complete already, and the device's lock may belong to a thread that no longer runs.
    ~SimEnvironment() {
        using ShutdownInProgress = BOOLEAN(WINAPI*)();
        auto shuttingDown = reinterpret_cast<ShutdownInProgress>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
        if (!shuttingDown || shuttingDown()) return;
        m_files.close();
    }
    SimEnvironment(const SimEnvironment&) = delete;
    SimEnvironment& operator=(const SimEnvironment&) = delete;

private:
    qavsim::RecordingFiles m_files;
};

// Set up when the DLL loads.
SimEnvironment g_environment;

}  // namespace
