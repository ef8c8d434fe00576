// qavdac-install: puts the kernel-mode simulated DAC into a Wine prefix and plugs or unplugs it.
//   qavdac-install install [INF]   the root bus device and its driver (idempotent); INF defaults
//                                  to qavdac.inf beside this program, with qavdac.sys beside it
//   qavdac-install unplug          a surprise removal of the DAC, through Plug and Play
//   qavdac-install plug            its new arrival
//   qavdac-install remove          the bus device, its children and the driver's service
// Each waits (up to 10 s) until the DAC's interface is there or gone as asked, and exits 0 on
// success, 1 with one line on stderr otherwise.
#include <windows.h>
#include <setupapi.h>
#include <newdev.h>
#include <winioctl.h>

#include <cstdio>
#include <string>

#include "fixture_requests.h"

namespace {

const GUID kBusInterface = QAVSIM_BUS_INTERFACE_GUID_INIT;
const GUID kCategoryAudio = {0x6994ad04, 0x93ef, 0x11d0, {0xa3, 0xcc, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
const GUID kSystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

int fail(const char* what) {
    fprintf(stderr, "qavdac-install: %s (error %lu)\n", what, GetLastError());
    return 1;
}

// Root devices whose hardware ID is the bus's, in a set of all root devices.
template <typename F>
void forEachBusDevice(F&& f) {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"ROOT", nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA dev{sizeof(dev)};
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        wchar_t ids[512] = {};
        if (SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                              sizeof(ids) - 2 * sizeof(wchar_t), nullptr) &&
            _wcsicmp(ids, QAVSIM_BUS_HARDWARE_ID) == 0) {
            f(set, &dev);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

// The path of the first present interface of a class ("" if none).
std::wstring firstInterface(const GUID& cls) {
    std::wstring path;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return path;
    SP_DEVICE_INTERFACE_DATA iface{sizeof(iface)};
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &iface)) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
        std::string buffer(size, '\0');
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(&buffer[0]);
        detail->cbSize = sizeof(*detail);
        if (size && SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr)) path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

bool waitForAudio(bool present) {
    for (int i = 0; i < 200; ++i) {
        if (firstInterface(kCategoryAudio).empty() != present) return true;
        Sleep(50);
    }
    SetLastError(ERROR_TIMEOUT);
    return false;
}

bool sameContent(const std::wstring& a, const std::wstring& b) {
    FILE* fa = _wfopen(a.c_str(), L"rb");
    FILE* fb = _wfopen(b.c_str(), L"rb");
    bool same = fa && fb;
    while (same) {
        char x[4096], y[4096];
        const size_t n = fread(x, 1, sizeof(x), fa), m = fread(y, 1, sizeof(y), fb);
        same = n == m && memcmp(x, y, n) == 0;
        if (n == 0) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

// The driver beside the .inf replaces the installed one: setupapi keeps a file that is there
// already, and a prefix is set up again after each build.
bool copyDriver(const std::wstring& inf) {
    const std::wstring from = inf.substr(0, inf.find_last_of(L"\\/") + 1) + L"qavdac.sys";
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring to = std::wstring(system) + L"\\drivers\\qavdac.sys";
    if (CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
    // A running fixture holds its file: that is fine when it is the same driver.
    return sameContent(from, to);
}

int install(const std::wstring& inf) {
    if (!copyDriver(inf)) {
        return fail("cannot replace qavdac.sys in the drivers folder: a running fixture holds another one "
                    "(replace the file while the prefix's wineserver is down)");
    }
    bool exists = false;
    forEachBusDevice([&](HDEVINFO, SP_DEVINFO_DATA*) { exists = true; });
    if (!exists) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        if (set == INVALID_HANDLE_VALUE) return fail("cannot make a device list");
        SP_DEVINFO_DATA dev{sizeof(dev)};
        static const wchar_t hwid[] = QAVSIM_BUS_HARDWARE_ID L"\0";
        const bool ok = SetupDiCreateDeviceInfoW(set, L"root\\qavdacbus\\0", &kSystemClass, nullptr, nullptr, 0, &dev) &&
                        SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID,
                                                          reinterpret_cast<const BYTE*>(hwid), sizeof(hwid)) &&
                        SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &dev);
        const DWORD error = GetLastError();
        SetupDiDestroyDeviceInfoList(set);
        SetLastError(error);
        if (!ok) return fail("cannot make the root device");
    }
    BOOL reboot = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, QAVSIM_BUS_HARDWARE_ID, inf.c_str(), INSTALLFLAG_FORCE, &reboot))
        return fail("cannot install the driver");
    if (!waitForAudio(true)) return fail("the DAC did not arrive");
    return 0;
}

int busRequest(DWORD code, bool present) {
    const std::wstring path = firstInterface(kBusInterface);
    if (path.empty()) return fail("the bus device is not there (install first)");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail("cannot open the bus device");
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &bytes, nullptr);
    CloseHandle(h);
    if (!ok) return fail("the bus device refused the request");
    if (!waitForAudio(present)) return fail(present ? "the DAC did not arrive" : "the DAC did not go");
    return 0;
}

int remove() {
    bool ok = true;
    forEachBusDevice([&](HDEVINFO set, SP_DEVINFO_DATA* dev) { ok = SetupDiCallClassInstaller(DIF_REMOVE, set, dev) && ok; });
    if (!ok) return fail("cannot remove the bus device");
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager) {
        if (SC_HANDLE service = OpenServiceW(manager, QAVSIM_SERVICE_NAME, SERVICE_STOP | DELETE)) {
            SERVICE_STATUS status;
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            DeleteService(service);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    return 0;
}

std::wstring besideProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + name;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring verb = argc > 1 ? argv[1] : L"";
    if (verb == L"install") return install(argc > 2 ? argv[2] : besideProgram(L"qavdac.inf"));
    if (verb == L"unplug") return busRequest(IOCTL_QAVSIM_UNPLUG, false);
    if (verb == L"plug") return busRequest(IOCTL_QAVSIM_PLUG, true);
    if (verb == L"remove") return remove();
    fprintf(stderr, "usage: qavdac-install install [INF] | plug | unplug | remove\n");
    return 2;
}
