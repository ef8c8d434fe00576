/*
 * Steers the simulated DAC from a test process and reads back what it recorded. Settings go
 * through the registry, where a value holds the path of a file. Removal and arrival are requests
 * to the bus device, followed by polling SetupAPI until the audio interface has gone or returned.
 * Temporary files carry data both ways: a test writes a device description into one, and the
 * request log is read from another and parsed line by line.
 */
#include "device/fixture_device.h"

#include <setupapi.h>

#include <cstdio>

#include "kernel/fixture_requests.h"

namespace devicetest {

namespace {

// Plug and unplug go to this interface and not to the DAC's own, which does not exist while the
// DAC is unplugged.
const GUID kBusInterface = QAVSIM_BUS_INTERFACE_GUID_INIT;
// KSCATEGORY_AUDIO
const GUID kAudioInterface = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// The device path of the first present interface of `cls`; empty if there is none.
std::wstring FirstInterfacePath(const GUID& cls) {
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return {};
    std::wstring path;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &iface)) {
        DWORD needed = 0;
        // This first call passes no buffer: it is expected to fail and only reports the size
        // needed.
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
        std::vector<BYTE> buffer(needed + sizeof(wchar_t));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (needed && SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, nullptr))
            path = detail->DevicePath;
    }
    // The path has been copied into a string by now, so it outlives both the set and the buffer.
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

bool BusRequest(DWORD code) {
    const std::wstring bus = FirstInterfacePath(kBusInterface);
    if (bus.empty()) return false;
    HANDLE h = CreateFileW(bus.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD bytes = 0;
    // The handle was opened without FILE_FLAG_OVERLAPPED, so the call returns only when the
    // request has ended; without an OVERLAPPED, the byte count must be passed even though it goes
    // unused.
    BOOL ok = DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &bytes, nullptr);
    CloseHandle(h);
    return ok;
}

// Looks up to 500 times, 20 ms apart, so about ten seconds plus the time the lookups take.
bool WaitForPresence(bool present) {
    for (int waited = 0; waited < 10000; waited += 20) {
        if (DevicePresent() == present) return true;
        Sleep(20);
    }
    return false;
}

}  // namespace

bool SetSetting(const wchar_t* name, const std::wstring& path) {
    std::wstring keyName = L"System\\CurrentControlSet\\Services\\";
    keyName += QAVSIM_SERVICE_NAME;
    keyName += L"\\Parameters";
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    // A REG_SZ size is in bytes and includes the terminator: a path of 10 characters is stored as
    // 22 bytes.
    LSTATUS s = path.empty() ? RegDeleteValueW(key, name)
                             : RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    // Turning off a setting that was not set counts as success, so cleanup may be repeated.
    return s == ERROR_SUCCESS || (path.empty() && s == ERROR_FILE_NOT_FOUND);
}

bool DevicePresent() { return !FirstInterfacePath(kAudioInterface).empty(); }
// A refused request returns false at once, without the wait.
bool Unplug() { return BusRequest(IOCTL_QAVSIM_UNPLUG) && WaitForPresence(false); }
bool Plug() { return BusRequest(IOCTL_QAVSIM_PLUG) && WaitForPresence(true); }

TempPath::TempPath(const wchar_t* tag) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // A new name every time, so that no file of an earlier test or program is read as this one's.
    static LONG s_serial = 0;
    m_path = std::wstring(dir) + L"qav_device_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
             std::to_wstring(InterlockedIncrement(&s_serial)) + L"_" + tag;
    // Process ids are reused, so an earlier run that ended abruptly may have left a file of this
    // very name.
    DeleteFileW(m_path.c_str());
}

TempPath::~TempPath() { DeleteFileW(m_path.c_str()); }

// A file that does not exist yet reads as empty, so a log can be polled before its first entry.
std::vector<uint8_t> TempPath::read() const {
    std::vector<uint8_t> bytes;
    FILE* f = _wfopen(m_path.c_str(), L"rb");
    if (!f) return bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

void TempPath::write(const std::string& text) const {
    FILE* f = _wfopen(m_path.c_str(), L"wb");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Only a line ended by a newline is parsed. A last line still being written is left out, and a
// later call picks it up whole.
std::vector<nlohmann::json> ReadLog(const TempPath& log) {
    std::vector<nlohmann::json> entries;
    const std::vector<uint8_t> bytes = log.read();
    std::string line;
    for (uint8_t c : bytes) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        // With exceptions off, a malformed line yields a discarded value, which is skipped.
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
        line.clear();
    }
    return entries;
}

std::vector<nlohmann::json> OfKind(const std::vector<nlohmann::json>& log, const char* kind) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : log)
        if (e.value("kind", "") == kind) out.push_back(e);
    return out;
}

}  // namespace devicetest
