#include "com/registration.h"

#include <objbase.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "com/module.h"
#include "com/owned_handle.h"
#include "com/registry_names.h"

namespace qav::reg {
namespace {

// The class key is written and read in the machine's own classes, never through HKCR: that
// view merges in the installing user's HKCU\Software\Classes, where an unelevated process of
// that user could make a class key beforehand. Registration would then find it "already there"
// and write nothing for the machine, and every other user's hosts would fail to create the
// driver. A class key under HKCU is thus neither read nor touched.
const HKEY kClassRoot = HKEY_LOCAL_MACHINE;
constexpr wchar_t kClassPrefix[] = L"SOFTWARE\\Classes\\CLSID";
constexpr wchar_t kClassPrefixWow64[] = L"SOFTWARE\\Classes\\Wow6432Node\\CLSID";
constexpr wchar_t kSoftwarePrefix[] = L"SOFTWARE";
constexpr wchar_t kSoftwarePrefixWow64[] = L"SOFTWARE\\Wow6432Node";
constexpr wchar_t kServerKeyName[] = L"InprocServer32";
constexpr wchar_t kThreadingModelValue[] = L"ThreadingModel";
constexpr wchar_t kClsidValue[] = L"CLSID";
constexpr wchar_t kDescriptionValue[] = L"Description";
constexpr size_t kMessageChars = 128;

using qav::RegistryKey;

RegistryKey OpenKey(HKEY root, const wchar_t* pszPath) {
    RegistryKey key;
    if (RegOpenKeyW(root, pszPath, key.put()) != ERROR_SUCCESS) key.release();
    return key;
}

std::wstring JoinPath(const wchar_t* pszParent, const wchar_t* pszName) {
    std::wstring path(pszParent);
    path += L'\\';
    path += pszName;
    return path;
}

struct KeyListNode {
    HKEY hParent;  // borrowed: the parent's node (or the caller) owns it and outlives this node
    RegistryKey key;
    std::wstring name;
};

// Appends the tree of hParent\name, every key after all of its subkeys. A key that does not
// open is left out with everything below it.
void CollectTree(HKEY hParent, const wchar_t* pszName, std::vector<KeyListNode>& list) {
    RegistryKey key;
    if (RegOpenKeyExW(hParent, pszName, 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) {
        key.release();
        return;
    }
    wchar_t subkey[kPathChars];
    for (DWORD index = 0; RegEnumKeyW(key.get(), index, subkey, kPathChars) == ERROR_SUCCESS; ++index) {
        CollectTree(key.get(), subkey, list);
    }
    list.push_back(KeyListNode{hParent, std::move(key), pszName});
}

struct Prefixes {
    const wchar_t* pszClass;
    const wchar_t* pszSoftware;
};

Prefixes ChoosePrefixes() {
    if (RunsUnderWow64()) return {kClassPrefixWow64, kSoftwarePrefixWow64};
    return {kClassPrefix, kSoftwarePrefix};
}

// Steps shared by both routines: this module under its expected file name, its lower-case
// path, and the class id as registry text.
int FindModuleAndClsid(CLSID clsid, const wchar_t* pszModuleFileName, wchar_t (&modulePath)[kPathChars],
                       wchar_t (&clsidText)[40]) {
    HMODULE module = GetModuleHandleW(pszModuleFileName);
    // Another module of that name (the original, while a renamed copy of it runs this code)
    // must not be registered in this module's place.
    if (!module || module != ThisModule()) return kRegModuleNotLoaded;
    DWORD chars = GetModuleFileNameW(module, modulePath, kPathChars);
    // A cut path would name a file that does not exist: registering it would be a failure
    // reported as success, so it counts like an empty one.
    if (chars == 0 || chars >= kPathChars) return kRegNoModulePath;
    modulePath[chars] = L'\0';
    CharLowerW(modulePath);

    LPOLESTR pszClsid = nullptr;
    if (FAILED(StringFromCLSID(clsid, &pszClsid)) || !pszClsid) return kRegNoClsidText;
    std::unique_ptr<OLECHAR, decltype(&CoTaskMemFree)> owned(pszClsid, &CoTaskMemFree);
    if (wcslen(pszClsid) >= sizeof(clsidText) / sizeof(clsidText[0])) return kRegNoClsidText;
    wcscpy(clsidText, pszClsid);
    return kRegDone;
}

// What both routines work on: this module's lower-case path, the class id as registry text,
// and the keys of the driver's entries in the registry view this module belongs to.
struct RegistrationKeys {
    Prefixes prefixes{};
    wchar_t modulePath[kPathChars] = {};
    wchar_t clsidText[40] = {};
    std::wstring classKey;   // the class id's key
    std::wstring asioKey;    // the key under which hosts look for drivers
    std::wstring driverKey;  // this driver's entry there
};

int LocateRegistration(CLSID clsid, const wchar_t* pszModuleFileName, const wchar_t* pszDriverKeyName,
                       RegistrationKeys& keys) {
    keys.prefixes = ChoosePrefixes();
    int result = FindModuleAndClsid(clsid, pszModuleFileName, keys.modulePath, keys.clsidText);
    if (result != kRegDone) return result;
    keys.classKey = JoinPath(keys.prefixes.pszClass, keys.clsidText);
    keys.asioKey = JoinPath(keys.prefixes.pszSoftware, qav::kAsioKeyName);
    keys.driverKey = JoinPath(keys.asioKey.c_str(), pszDriverKeyName);
    return kRegDone;
}

}  // namespace

BOOL RunsUnderWow64() {
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32");
    if (!kernel32) return FALSE;
    auto isWow64Process =
        reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process")));
    BOOL wow64 = FALSE;
    if (!isWow64Process || !isWow64Process(GetCurrentProcess(), &wow64)) return FALSE;
    return wow64;
}

int KeyExists(HKEY root, const wchar_t* pszPath) {
    if (!pszPath) return -1;
    return OpenKey(root, pszPath).get() ? 1 : 0;
}

int CreateSubkey(HKEY root, const wchar_t* pszParent, const wchar_t* pszName) {
    if (KeyExists(root, JoinPath(pszParent, pszName).c_str()) == 1) return 0;
    // One level at a time: under WOW64 a create through an explicit Wow6432Node path that makes
    // several levels at once can land in the wrong view.
    RegistryKey parent = OpenKey(root, pszParent);
    if (!parent.get()) return -1;
    RegistryKey child;
    if (RegCreateKeyW(parent.get(), pszName, child.put()) != ERROR_SUCCESS) {
        child.release();
        return -1;
    }
    return 0;
}

int SetStringValue(HKEY root, const wchar_t* pszPath, const wchar_t* pszValueName, const wchar_t* pszText) {
    RegistryKey key = OpenKey(root, pszPath);
    if (!key.get()) return -1;
    DWORD cbText = static_cast<DWORD>((wcslen(pszText) + 1) * sizeof(wchar_t));
    LONG status = RegSetValueExW(key.get(), pszValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszText), cbText);
    return status == ERROR_SUCCESS ? 0 : -1;
}

int ReadStringValue(HKEY root, const wchar_t* pszPath, const wchar_t* pszValueName, void* pBuffer,
                    DWORD cbCapacity, DWORD* pcbRead) {
    *pcbRead = 0;
    RegistryKey key = OpenKey(root, pszPath);
    if (!key.get()) return -1;
    DWORD cbValue = 0;
    if (RegQueryValueExW(key.get(), pszValueName, nullptr, nullptr, nullptr, &cbValue) != ERROR_SUCCESS ||
        cbValue > cbCapacity) {
        return -1;
    }
    // The value may have grown since the size was asked: the read is bounded by the capacity.
    cbValue = cbCapacity;
    if (RegQueryValueExW(key.get(), pszValueName, nullptr, nullptr, static_cast<BYTE*>(pBuffer), &cbValue) !=
        ERROR_SUCCESS) {
        return -1;
    }
    *pcbRead = cbValue;
    return 0;
}

int DeleteKeyTree(HKEY root, const wchar_t* pszParent, const wchar_t* pszName) {
    RegistryKey parent = OpenKey(root, pszParent);
    if (!parent.get()) return -1;
    std::vector<KeyListNode> list;
    CollectTree(parent.get(), pszName, list);
    // Nothing was deleted while the tree was read. Each key comes after all of its subkeys, so a
    // parent's handle is still open when its children are deleted through it.
    for (KeyListNode& node : list) {
        node.key.reset();
        RegDeleteKeyW(node.hParent, node.name.c_str());
    }
    return list.empty() ? -1 : 0;
}

int WriteRegistration(CLSID clsid, const wchar_t* pszModuleFileName, const wchar_t* pszDriverKeyName,
                      const wchar_t* pszDescription, const wchar_t* pszThreadingModel) {
    RegistrationKeys keys;
    int result = LocateRegistration(clsid, pszModuleFileName, pszDriverKeyName, keys);
    if (result != kRegDone) return result;
    const std::wstring serverKey = JoinPath(keys.classKey.c_str(), kServerKeyName);

    bool keepClassKey = false;
    if (KeyExists(kClassRoot, keys.classKey.c_str()) == 1) {
        // One spare character: a stored path without its terminating null still compares.
        wchar_t stored[kPathChars + 1] = {};
        DWORD cbRead = 0;
        if (ReadStringValue(kClassRoot, serverKey.c_str(), nullptr, stored, kPathChars * sizeof(wchar_t),
                            &cbRead) == 0) {
            stored[cbRead / sizeof(wchar_t)] = L'\0';
            CharLowerW(stored);
            keepClassKey = wcscmp(stored, keys.modulePath) == 0;
        }
        if (!keepClassKey) DeleteKeyTree(kClassRoot, keys.prefixes.pszClass, keys.clsidText);
    }

    // Every step is tried even when one fails, and any failure is reported: a host would not
    // find a driver whose entries were not all written.
    bool failed = false;
    auto check = [&failed](int stepResult) { failed = failed || stepResult != 0; };
    if (!keepClassKey) {
        check(CreateSubkey(kClassRoot, keys.prefixes.pszClass, keys.clsidText));
        check(SetStringValue(kClassRoot, keys.classKey.c_str(), nullptr, pszDescription));
        check(CreateSubkey(kClassRoot, keys.classKey.c_str(), kServerKeyName));
        check(SetStringValue(kClassRoot, serverKey.c_str(), nullptr, keys.modulePath));
        check(SetStringValue(kClassRoot, serverKey.c_str(), kThreadingModelValue, pszThreadingModel));
    }

    if (KeyExists(HKEY_LOCAL_MACHINE, keys.asioKey.c_str()) == 1) {
        if (KeyExists(HKEY_LOCAL_MACHINE, keys.driverKey.c_str()) == 1) {
            DeleteKeyTree(HKEY_LOCAL_MACHINE, keys.asioKey.c_str(), pszDriverKeyName);
        }
    } else {
        check(CreateSubkey(HKEY_LOCAL_MACHINE, keys.prefixes.pszSoftware, qav::kAsioKeyName));
    }
    check(CreateSubkey(HKEY_LOCAL_MACHINE, keys.asioKey.c_str(), pszDriverKeyName));
    check(SetStringValue(HKEY_LOCAL_MACHINE, keys.driverKey.c_str(), kClsidValue, keys.clsidText));
    check(SetStringValue(HKEY_LOCAL_MACHINE, keys.driverKey.c_str(), kDescriptionValue, pszDescription));
    return failed ? kRegWriteFailed : kRegDone;
}

int RemoveRegistration(CLSID clsid, const wchar_t* pszModuleFileName, const wchar_t* pszDriverKeyName) {
    RegistrationKeys keys;
    int result = LocateRegistration(clsid, pszModuleFileName, pszDriverKeyName, keys);
    if (result != kRegDone) return result;

    if (KeyExists(kClassRoot, keys.classKey.c_str()) == 1) {
        DeleteKeyTree(kClassRoot, keys.prefixes.pszClass, keys.clsidText);
    }
    if (KeyExists(HKEY_LOCAL_MACHINE, keys.driverKey.c_str()) == 1) {
        DeleteKeyTree(HKEY_LOCAL_MACHINE, keys.asioKey.c_str(), pszDriverKeyName);
    }
    // Deletions are judged by what is left: a key that is still there was not removed.
    if (KeyExists(kClassRoot, keys.classKey.c_str()) == 1 || KeyExists(HKEY_LOCAL_MACHINE, keys.driverKey.c_str()) == 1) {
        return kRegWriteFailed;
    }
    return kRegDone;
}

void ReportFailure(const wchar_t* pszFormat, int result) {
    wchar_t text[kMessageChars];
    _snwprintf(text, kMessageChars - 1, pszFormat, result);
    text[kMessageChars - 1] = L'\0';
    OutputDebugStringW(text);
}

}  // namespace qav::reg
