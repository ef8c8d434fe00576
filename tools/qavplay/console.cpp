/*
 * Turns console control events into a flag that playing can poll, and converts text between UTF-16
 * and UTF-8. Windows calls the handler on a thread of its own, so the flag is atomic and the
 * handler does nothing but set it.
 */
#include "console.h"

#include <atomic>

namespace qavplay {
namespace {

std::atomic<bool> g_stopRequested{false};

BOOL WINAPI onConsoleControl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        g_stopRequested.store(true);
        // Handled: the main thread stops the stream, disposes the buffers and releases the
        // driver; ending the process here would leave the device mid-stream.
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void installStopHandler() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

bool stopRequested() { return g_stopRequested.load(); }

bool stdoutIsTerminal() {
    DWORD mode;
    // GetConsoleMode fails for a file or a pipe, which is how redirected output is told apart.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::string toUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    // The first call only measures, the second writes. The length is passed explicitly, so no
    // terminating zero is counted.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring fromUtf8(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? size_t(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n);
    return out;
}

}  // namespace qavplay
