// The kernel-mode simulated DAC as the shipped DLL's tests reach it in the device prefix
// (scripts/device-prefix): its settings in the prefix's registry, the files it writes, and
// the surprise removal and new arrival of the device through Plug and Play.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace devicetest {

// Sets one of the fixture's settings ("Capture", "Log", "Device") to a Windows path; an empty
// path turns it off. Read again at the next open of the filter.
bool SetSetting(const wchar_t* name, const std::wstring& path);

// A surprise removal of the DAC, and its new arrival; each returns once Plug and Play has done
// it (the device's render interface gone or back), false if that did not happen in time.
bool Unplug();
bool Plug();
// Whether the DAC's audio interface is present now.
bool DevicePresent();

// A file of the temporary folder, named anew for every object (and `tag`); deleted at both ends of
// its life.
class TempPath {
public:
    explicit TempPath(const wchar_t* tag);
    ~TempPath();
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    const std::wstring& path() const { return m_path; }
    std::vector<uint8_t> read() const;
    void write(const std::string& text) const;

private:
    std::wstring m_path;
};

// The fixture's request log: one object per line, in the order it received the requests.
std::vector<nlohmann::json> ReadLog(const TempPath& log);
// The entries of one kind.
std::vector<nlohmann::json> OfKind(const std::vector<nlohmann::json>& log, const char* kind);

}  // namespace devicetest
