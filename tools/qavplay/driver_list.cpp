/*
 * Builds the list of installed drivers from the registry and picks one of them by the user's text.
 * listDrivers walks the subkeys of the ASIO key, follows each class id to its InprocServer32 entry
 * and notes whether the DLL is on disk; incomplete entries stay in the list with their flags
 * false. findDriver works on that list alone and does not go back to the registry, so its answer
 * is as old as the list.
 */
#include "driver_list.h"

#include "com/owned_handle.h"
#include "console.h"

#include <objbase.h>

#include <cstdlib>
#include <cwchar>
#include <cwctype>

namespace qavplay {
namespace {

const wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";

// A key opened for reading in the given registry view; not valid when it could not be opened.
qav::RegistryKey openKey(HKEY parent, const std::wstring& path, REGSAM view) {
    qav::RegistryKey key;
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | view, key.put()) != ERROR_SUCCESS) key.release();  // nothing was opened
    return key;
}

// A string value (REG_SZ or REG_EXPAND_SZ, expanded); empty when absent or of another type.
std::wstring readString(HKEY key, const wchar_t* name) {
    DWORD type = 0, bytes = 0;
    // Asked twice: here for type and size, below for the data. A value that grew between the calls
    // makes the second one fail and counts as absent.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || bytes == 0 || bytes > 65536)
        return {};
    // One character more than the data needs: 6 bytes without a terminator get 4 characters, the
    // last still zero.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value[0]), &bytes) != ERROR_SUCCESS)
        return {};
    value.resize(wcsnlen(value.c_str(), value.size()));  // the stored value may lack its terminator
    if (type == REG_EXPAND_SZ) {
        // With no buffer the call returns the length needed, terminator included. If expanding
        // fails, the unexpanded text is returned.
        DWORD n = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
        std::wstring expanded(n ? n : 1, L'\0');
        if (n && ExpandEnvironmentStringsW(value.c_str(), &expanded[0], n)) {
            expanded.resize(wcsnlen(expanded.c_str(), expanded.size()));
            return expanded;
        }
    }
    return value;
}

bool sameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

}  // namespace

std::vector<DriverEntry> listDrivers(REGSAM view) {
    std::vector<DriverEntry> drivers;
    const qav::RegistryKey asio = openKey(HKEY_LOCAL_MACHINE, kAsioKey, view);
    if (!asio) return drivers;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Set anew for each subkey, because the call replaces the buffer size with the length of
        // the name.
        DWORD length = 256;
        LONG rc = RegEnumKeyExW(asio.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        DriverEntry d;
        d.keyName = name;
        if (const qav::RegistryKey driver = openKey(asio.get(), name, view)) {
            d.clsidText = readString(driver.get(), L"CLSID");
            d.description = readString(driver.get(), L"Description");
        }
        if (d.description.empty()) d.description = d.keyName;
        d.clsidValid = !d.clsidText.empty() && CLSIDFromString(d.clsidText.c_str(), &d.clsid) == NOERROR;
        if (d.clsidValid) {
            // The null name below reads the key's default value, which is where the DLL path is
            // stored.
            if (const qav::RegistryKey server =
                    openKey(HKEY_CLASSES_ROOT, L"CLSID\\" + d.clsidText + L"\\InprocServer32", view))
                d.dllPath = readString(server.get(), nullptr);
            if (!d.dllPath.empty()) {
                DWORD attributes = GetFileAttributesW(d.dllPath.c_str());
                d.dllExists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
            }
        }
        drivers.push_back(std::move(d));
    }
    return drivers;
}

// The result points into `drivers`, so it holds only while that vector lives unchanged.
const DriverEntry* findDriver(const std::vector<DriverEntry>& drivers, const std::string& name,
                              std::string& error) {
    if (drivers.empty()) {
        error = "no ASIO driver is installed (nothing under HKLM\\SOFTWARE\\ASIO)";
        return nullptr;
    }
    if (name.empty()) {
        for (const DriverEntry& d : drivers)
            if (d.dllExists) return &d;
        error = "no installed ASIO driver has its DLL (see 'qavplay list')";
        return nullptr;
    }
    const DriverEntry* found = nullptr;
    char* end = nullptr;
    unsigned long number = std::strtoul(name.c_str(), &end, 10);
    // The whole text must be a number in range: with three drivers "2" gives drivers[1], while "7"
    // or "2x" is tried as a name below.
    if (*end == '\0' && number >= 1 && number <= drivers.size()) found = &drivers[number - 1];
    const std::wstring wide = fromUtf8(name);
    for (size_t i = 0; !found && i < drivers.size(); ++i)
        if (sameText(drivers[i].keyName, wide) || sameText(drivers[i].description, wide)) found = &drivers[i];
    if (!found) {
        error = "no ASIO driver named '" + name + "' (see 'qavplay list')";
        return nullptr;
    }
    // A driver asked for explicitly is not replaced by another one when its DLL is missing.
    if (!found->dllExists) {
        error = "the DLL of '" + toUtf8(found->description) + "' is missing: " + toUtf8(found->dllPath);
        return nullptr;
    }
    return found;
}

}  // namespace qavplay
