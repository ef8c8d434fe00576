// The installed ASIO drivers, found as hosts find them: the subkeys of HKLM\SOFTWARE\ASIO in
// this process's own registry view (a 32-bit qavplay sees the 32-bit drivers), or in the view
// named by KEY_WOW64_32KEY or KEY_WOW64_64KEY.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qavplay {

struct DriverEntry {
    std::wstring keyName;
    std::wstring description;  // "Description", or the key name without one
    std::wstring clsidText;
    CLSID clsid{};
    bool clsidValid = false;
    std::wstring dllPath;  // InprocServer32 of the class, expanded
    bool dllExists = false;
};

std::vector<DriverEntry> listDrivers(REGSAM view = 0);

// By list number (1-based), key name or description, case-insensitive; an empty name picks
// the first driver whose DLL exists. Null with a reason in `error` when none matches.
const DriverEntry* findDriver(const std::vector<DriverEntry>& drivers, const std::string& name,
                              std::string& error);

}  // namespace qavplay
