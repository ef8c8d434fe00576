// install_check: what the installer tests ask of Windows, built for both architectures.
//
//   install_check key     32|64 HKLM|HKCR PATH        exit 0 if the key exists in that view, else 1
//   install_check value   32|64 HKLM|HKCR PATH NAME   prints the value (REG_SZ, or REG_DWORD in
//                                                     decimal; NAME "" is the default value);
//                                                     exit 1 without the key, 2 without the value
//   install_check host    DRIVER_KEY DLL             finds the driver the way a host does (its
//                                                     key under the ASIO key of this process's own
//                                                     view, then COM), creates it, asks its name and
//                                                     checks that DLL (any case) is what got loaded
//   install_check version FILE PRODUCT VERSION PUBLISHER
//                                                     checks the file's version resource
//   install_check shortcut LNK                       prints the shortcut's target, arguments and
//                                                     working folder, one a line
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "abi/asio_abi.h"

namespace {

struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

int usage() {
    std::fwprintf(stderr, L"usage: install_check key|value|host|version|shortcut ...\n");
    return 64;
}

bool parseView(const wchar_t* text, REGSAM* view) {
    if (!std::wcscmp(text, L"32")) *view = KEY_WOW64_32KEY;
    else if (!std::wcscmp(text, L"64")) *view = KEY_WOW64_64KEY;
    else return false;
    return true;
}

bool parseRoot(const wchar_t* text, HKEY* root) {
    if (!std::wcscmp(text, L"HKLM")) *root = HKEY_LOCAL_MACHINE;
    else if (!std::wcscmp(text, L"HKCR")) *root = HKEY_CLASSES_ROOT;
    else return false;
    return true;
}

// Reads a REG_SZ or REG_DWORD value as text. 0 done, 2 no such value (or another type).
int readValue(HKEY key, const wchar_t* name, std::wstring* text) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return 2;
    if (type == REG_DWORD) {
        DWORD v = 0;
        size = sizeof v;
        if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size)) return 2;
        *text = std::to_wstring(v);
        return 0;
    }
    if (type != REG_SZ) return 2;
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&buf[0]), &size)) return 2;
    buf.resize(wcsnlen(buf.c_str(), size / sizeof(wchar_t)));
    *text = buf;
    return 0;
}

int keyCommand(int argc, wchar_t** argv) {
    REGSAM view;
    HKEY root;
    if (argc != 5 || !parseView(argv[2], &view) || !parseRoot(argv[3], &root)) return usage();
    Key k;
    return RegOpenKeyExW(root, argv[4], 0, KEY_READ | view, &k.h) == ERROR_SUCCESS ? 0 : 1;
}

int valueCommand(int argc, wchar_t** argv) {
    REGSAM view;
    HKEY root;
    if (argc != 6 || !parseView(argv[2], &view) || !parseRoot(argv[3], &root)) return usage();
    Key k;
    if (RegOpenKeyExW(root, argv[4], 0, KEY_READ | view, &k.h) != ERROR_SUCCESS) return 1;
    std::wstring text;
    int rc = readValue(k.h, argv[5][0] ? argv[5] : nullptr, &text);
    if (rc == 0) std::wprintf(L"%ls\n", text.c_str());
    return rc;
}

int hostCommand(int argc, wchar_t** argv) {
    if (argc != 4) return usage();
    const std::wstring driverKey = std::wstring(L"SOFTWARE\\ASIO\\") + argv[2];
    Key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, driverKey.c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) {
        std::fwprintf(stderr, L"host: no driver key HKLM\\%ls\n", driverKey.c_str());
        return 1;
    }
    std::wstring clsidText;
    CLSID clsid;
    if (readValue(k.h, L"CLSID", &clsidText) || FAILED(CLSIDFromString(clsidText.c_str(), &clsid))) {
        std::fwprintf(stderr, L"host: no usable CLSID value under the driver key\n");
        return 1;
    }
    if (FAILED(CoInitialize(nullptr))) return 1;
    int rc = 1;
    IASIO* driver = nullptr;
    // The driver's class id is also the interface id of IASIO.
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid,
                                  reinterpret_cast<void**>(&driver));
    if (FAILED(hr) || !driver) {
        std::fwprintf(stderr, L"host: creating %ls failed (%#lx)\n", clsidText.c_str(),
                      static_cast<unsigned long>(hr));
    } else {
        char name[32] = {};
        driver->getDriverName(name);
        wchar_t loaded[MAX_PATH] = {};
        HMODULE dll = GetModuleHandleW(L"qavasio.dll");
        if (dll) GetModuleFileNameW(dll, loaded, MAX_PATH);
        std::wprintf(L"host: created \"%hs\" from %ls\n", name, loaded);
        if (lstrcmpiW(loaded, argv[3]) == 0) rc = 0;
        else std::fwprintf(stderr, L"host: expected the driver from %ls\n", argv[3]);
        driver->Release();
    }
    CoUninitialize();
    return rc;
}

int versionCommand(int argc, wchar_t** argv) {
    if (argc != 6) return usage();
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(argv[2], &ignored);
    std::string data(size, '\0');
    if (!size || !GetFileVersionInfoW(argv[2], 0, size, &data[0])) {
        std::fwprintf(stderr, L"version: %ls has no version resource\n", argv[2]);
        return 1;
    }
    int rc = 0;
    auto expect = [&](const wchar_t* what, const wchar_t* want) {
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + what;
        void* p = nullptr;
        UINT len = 0;
        const wchar_t* got = VerQueryValueW(&data[0], query.c_str(), &p, &len) && p
                                 ? static_cast<const wchar_t*>(p) : L"(none)";
        if (std::wcscmp(got, want)) {
            std::fwprintf(stderr, L"version: %ls is \"%ls\", expected \"%ls\"\n", what, got, want);
            rc = 1;
        }
    };
    expect(L"ProductName", argv[3]);
    expect(L"ProductVersion", argv[4]);
    expect(L"FileVersion", argv[4]);
    expect(L"CompanyName", argv[5]);
    return rc;
}

int shortcutCommand(int argc, wchar_t** argv) {
    if (argc != 3) return usage();
    if (FAILED(CoInitialize(nullptr))) return 1;
    int rc = 1;
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(argv[2], STGM_READ))) {
        wchar_t target[MAX_PATH] = {}, args[1024] = {}, dir[MAX_PATH] = {};
        link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
        link->GetArguments(args, 1024);
        link->GetWorkingDirectory(dir, MAX_PATH);
        std::wprintf(L"%ls\n%ls\n%ls\n", target, args, dir);
        rc = 0;
    } else {
        std::fwprintf(stderr, L"shortcut: cannot read %ls\n", argv[2]);
    }
    if (file) file->Release();
    if (link) link->Release();
    CoUninitialize();
    return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return usage();
    const std::wstring cmd = argv[1];
    if (cmd == L"key") return keyCommand(argc, argv);
    if (cmd == L"value") return valueCommand(argc, argv);
    if (cmd == L"host") return hostCommand(argc, argv);
    if (cmd == L"version") return versionCommand(argc, argv);
    if (cmd == L"shortcut") return shortcutCommand(argc, argv);
    return usage();
}
