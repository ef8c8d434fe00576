/*
 * Starts qavplay.exe with both output streams redirected into one pipe, drains that pipe on a
 * second thread while the caller waits for the process, and returns exit code, text and time-out
 * flag together. Small helpers turn build paths into Windows ones and pick numbers out of the
 * collected text. A temporary file's path is cleared when its object is built and again when it
 * goes, and no file exists until someone writes one.
 */
#include "run_qavplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qavplay_test {

uint64_t numberAfter(const std::string& text, const char* label) {
    size_t at = text.find(label);
    // strtoull skips blanks and stops at the first non-digit, so a label followed by words instead
    // of a number gives 0, not UINT64_MAX.
    return at == std::string::npos ? UINT64_MAX : std::strtoull(text.c_str() + at + std::strlen(label), nullptr, 10);
}

std::wstring windowsPath(const char* unixPath) {
    std::wstring path;
    // An absolute "/home/a" becomes "Z:\home\a"; a relative path only has its slashes turned.
    if (unixPath[0] == '/') path = L"Z:";
    for (const char* p = unixPath; *p; ++p) path += *p == '/' ? L'\\' : wchar_t(*p);
    return path;
}

RunResult runQavplay(const std::vector<std::string>& args, DWORD timeoutMs) {
    RunResult result;
    std::wstring command = L"\"" + windowsPath(QAVPLAY_EXE) + L"\"";
    for (const std::string& a : args) {
        command += L" \"";
        for (char c : a) command += wchar_t(c);
        command += L"\"";
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return result;
    // Both ends were created inheritable; the child is meant to get only the write end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may modify the command line in place, so it needs a writable, terminated
    // buffer.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    // Under a heavily loaded wineserver a process creation has been seen to fail once and succeed
    // right after; a few tries keep that from failing a test that is about qavplay, not Wine.
    BOOL created = FALSE;
    DWORD createError = 0;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        if (attempt) Sleep(500);
        created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        // Saved at once, since later calls such as Sleep or CloseHandle may change the last error.
        if (!created) createError = GetLastError();
    }
    // ReadFile sees the end of the pipe only when every write handle is closed; with this copy
    // open the reader would wait on after the child has gone.
    CloseHandle(writeEnd);
    if (!created) {
        CloseHandle(readEnd);
        result.output = "CreateProcess failed, error " + std::to_string(createError);
        return result;
    }
    // Read on a helper thread, so that a child that never ends still lets the wait time out.
    struct Reader {
        HANDLE pipe;
        std::string text;
        static DWORD WINAPI run(void* p) {
            Reader* r = static_cast<Reader*>(p);
            char buf[4096];
            DWORD n;
            while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n) r->text.append(buf, n);
            return 0;
        }
    } reader{readEnd, {}};
    HANDLE thread = CreateThread(nullptr, 0, Reader::run, &reader, 0, nullptr);
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(pi.hProcess, 99);
        // TerminateProcess only starts the ending; without this wait the exit code could still
        // read STILL_ACTIVE.
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &result.exitCode);
    WaitForSingleObject(thread, 30000);  // the pipe closes when the child has gone
    CloseHandle(thread);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    for (char c : reader.text)
        if (c != '\r') result.output += c;
    return result;
}

TempFile::TempFile(const char* tag) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    m_path = std::string(dir) + "qavplay_" + std::to_string(GetCurrentProcessId()) + "_" + tag;
    // Process ids are reused, so a file left under this name must not pass for new output.
    DeleteFileA(m_path.c_str());
}

TempFile::~TempFile() { DeleteFileA(m_path.c_str()); }

std::vector<uint8_t> TempFile::read() const {
    std::vector<uint8_t> bytes;
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    if (std::FILE* f = std::fopen(m_path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

void TempFile::write(const std::vector<uint8_t>& bytes) const {
    if (std::FILE* f = std::fopen(m_path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

}  // namespace qavplay_test
