// Runs qavplay.exe as a child process, as a user would, and collects what it prints.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qavplay_test {

struct RunResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;  // stdout and stderr together, CR removed
    bool timedOut = false;
};

// `args` after the program name; quoted as needed. Environment variables set in this process
// reach the child.
RunResult runQavplay(const std::vector<std::string>& args, DWORD timeoutMs = 60000);

// The number printed after `label` in `text` ("blocks played: " -> 130); UINT64_MAX when the
// label is not there.
uint64_t numberAfter(const std::string& text, const char* label);

// A Unix path of the build (what CMake gives) as the Windows path Wine maps it to.
std::wstring windowsPath(const char* unixPath);

// A file name in the temporary folder, unique to this process and `tag`, deleted at exit of
// the scope.
class TempFile {
public:
    explicit TempFile(const char* tag);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return m_path; }
    std::vector<uint8_t> read() const;
    void write(const std::vector<uint8_t>& bytes) const;

private:
    std::string m_path;
};

}  // namespace qavplay_test
