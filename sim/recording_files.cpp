/*
 * Feeds two append-only files from the simulated device's sinks: each request becomes one line of
 * text, and each successful, non-empty write adds its raw bytes. open() installs a sink only for a
 * file that opened, so the sinks can use their stream without a null check. Both sinks hold
 * `this`, so the object must stay in place until close() has taken them away.
 */
#include "recording_files.h"

#include "dac.h"
#include "device_file.h"

#include <fcntl.h>
#include <io.h>

namespace qavsim {

namespace {
// Appending, and shared for deleting too: a script may remove the file while the device holds it
// (it then goes when the device lets go of it, and the next open makes it anew).
FILE* openAppending(const std::wstring& path) {
    if (path.empty()) return nullptr;
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // From here the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
    // Each failure path therefore releases only the current owner: CloseHandle before this step
    // succeeds, _close after it.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "ab");
    if (!f) _close(fd);
    return f;
}
}  // namespace

void RecordingFiles::open(const std::wstring& logPath, const std::wstring& capturePath, LONGLONG originQpc) {
    close();
    m_origin = originQpc;
    Dac& dac = Dac::instance();
    m_log = openAppending(logPath);
    m_capture = openAppending(capturePath);
    if (m_log) {
        dac.setRequestSink([this](const LoggedRequest& r) {
            const std::string line = requestLogLine(r, m_origin);
            fputs(line.c_str(), m_log);
            fputc('\n', m_log);
            fflush(m_log);
        });
    }
    if (m_capture) {
        dac.setWriteSink([this](const CapturedWrite& w) {
            if (w.result != ERROR_SUCCESS || w.data.empty()) return;
            fwrite(w.data.data(), 1, w.data.size(), m_capture);
            fflush(m_capture);
        });
    }
}

void RecordingFiles::close() {
    if (!m_log && !m_capture) return;
    Dac& dac = Dac::instance();
    // The sinks go first: a request arriving after fclose would otherwise write to a closed
    // stream.
    dac.setRequestSink(nullptr);
    dac.setWriteSink(nullptr);
    if (m_log) fclose(m_log);
    if (m_capture) fclose(m_capture);
    m_log = m_capture = nullptr;
}

void RecordingFiles::deviceFileError(const std::string& error) {
    if (!m_log) return;
    std::string escaped;
    for (char c : error) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        // The cast keeps bytes from 0x80 up, which a signed char would make negative and so drop.
        // Control characters are left out: a"b followed by a newline becomes a\"b.
        if (static_cast<unsigned char>(c) >= 0x20) escaped.push_back(c);
    }
    fprintf(m_log, "{\"kind\":\"DeviceFileError\",\"error\":\"%s\"}\n", escaped.c_str());
    fflush(m_log);
}

bool readWholeFile(const std::wstring& path, std::string* text) {
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return false;
    char buffer[4096];
    // Text is added behind what the string already holds; a file of 10000 bytes arrives as 4096,
    // 4096 and 1808.
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text->append(buffer, n);
    fclose(f);
    return true;
}

}  // namespace qavsim
