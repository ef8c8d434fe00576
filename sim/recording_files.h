// The request log (.jsonl) and stream capture (.raw) that the simulated DAC writes when it runs
// outside a test: in the simulator-backed DLL and in the kernel-mode fixture alike. Both files
// are appended to and flushed line by line (a host may end its process at any moment).
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace qavsim {

class RecordingFiles {
public:
    RecordingFiles() = default;
    // Closes nothing: at process exit the device's lock may belong to a thread that no longer
    // runs, and the files are complete already. Call close() where it is safe.
    ~RecordingFiles() = default;
    RecordingFiles(const RecordingFiles&) = delete;
    RecordingFiles& operator=(const RecordingFiles&) = delete;

    // Opens the files named (an empty name: that file is not written) and points the device's
    // sinks at them; times in the log count from `originQpc`. Whatever was open is closed first.
    void open(const std::wstring& logPath, const std::wstring& capturePath, LONGLONG originQpc);
    // Takes the device's sinks away and closes the files.
    void close();
    // A description that could not be used: its reason, as a line of the log.
    void deviceFileError(const std::string& error);

private:
    FILE* m_log = nullptr;
    FILE* m_capture = nullptr;
    LONGLONG m_origin = 0;
};

// Reads a whole file; false when it cannot be read.
bool readWholeFile(const std::wstring& path, std::string* text);

}  // namespace qavsim
