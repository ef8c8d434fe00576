/*
 * Drives a modal dialog from outside its own thread. PanelCall runs controlPanel on a second
 * thread, WaitForPanel polls the top-level windows until the dialog shows, and the control helpers
 * then work on it through window messages, which return once the dialog's thread has handled them.
 * Waiting for the dialog or for the call's return goes through PumpUntil, so this thread's windows
 * keep answering meanwhile. SavedSetting brackets a test that changes the registry value, and
 * ChildProcess runs another program whose dialog WaitForPanelOf can find.
 */
#include "panel/panel_host.h"

#include <chrono>

#include "com/registry_names.h"

namespace paneltest {

namespace {

// Waits for `done`, dispatching this thread's messages meanwhile: the dialog disables its owner
// window, which belongs to this thread, and that waits for the thread to answer.
template <class Done>
bool PumpUntil(Done done, DWORD timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Wakes on a message or after 10 ms, whichever comes first: `done` may turn true through
        // another thread without any message reaching this one.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        // Empties the queue before the next wait, because MsgWaitForMultipleObjects does not wake
        // for messages that were already there when an earlier call looked.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

struct PanelSearch {
    DWORD processId;
    std::vector<HWND> found;
};

// #32770 is the window class of system dialogs. Returning TRUE keeps the enumeration going, so a
// second dialog is found as well and the callers can tell one from several.
BOOL CALLBACK CollectPanel(HWND hwnd, LPARAM param) {
    PanelSearch* search = reinterpret_cast<PanelSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t cls[16] = {};
    GetClassNameW(hwnd, cls, 16);
    if (pid == search->processId && IsWindowVisible(hwnd) && std::wstring(cls) == L"#32770")
        search->found.push_back(hwnd);
    return TRUE;
}

std::vector<HWND> PanelWindowsOf(DWORD processId) {
    PanelSearch search{processId, {}};
    EnumWindows(&CollectPanel, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

SavedSetting::SavedSetting() {
    DWORD size = 0;
    // The first call asks for the type and size alone. RRF_NOEXPAND keeps a REG_EXPAND_SZ value as
    // stored; without it the expanded text would be written back. When there is no value,
    // m_present stays false and the destructor deletes whatever the test stored.
    if (RegGetValueW(HKEY_CURRENT_USER, qav::kUserSettingsKey, qav::kBufferSizeValue, RRF_RT_ANY | RRF_NOEXPAND,
                     &m_type, nullptr, &size) != ERROR_SUCCESS)
        return;
    m_data.resize(size);
    m_present = RegGetValueW(HKEY_CURRENT_USER, qav::kUserSettingsKey, qav::kBufferSizeValue,
                             RRF_RT_ANY | RRF_NOEXPAND, &m_type, m_data.data(), &size) == ERROR_SUCCESS;
    // The second call sets size to the bytes it copied, which can be fewer than the first call
    // asked for.
    m_data.resize(size);
}

SavedSetting::~SavedSetting() {
    if (m_present)
        WriteSetting(m_type, m_data.data(), static_cast<DWORD>(m_data.size()));
    else
        DeleteSetting();
}

void WriteSetting(DWORD type, const void* data, DWORD size) {
    RegSetKeyValueW(HKEY_CURRENT_USER, qav::kUserSettingsKey, qav::kBufferSizeValue, type, data, size);
}

void WriteSettingDword(DWORD value) { WriteSetting(REG_DWORD, &value, sizeof value); }

void DeleteSetting() { RegDeleteKeyValueW(HKEY_CURRENT_USER, qav::kUserSettingsKey, qav::kBufferSizeValue); }

bool ReadSettingDword(DWORD* value) {
    DWORD size = sizeof *value;
    return RegGetValueW(HKEY_CURRENT_USER, qav::kUserSettingsKey, qav::kBufferSizeValue, RRF_RT_REG_DWORD, nullptr,
                        value, &size) == ERROR_SUCCESS;
}

OwnerWindow::OwnerWindow() {
    // A class name can be registered once per process, so the static runs this for the first
    // window and later ones reuse the atom.
    static const ATOM cls = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QavPanelTestHost";
        return RegisterClassW(&wc);
    }();
    m_hwnd = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(cls)), L"Test host",
                             WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
}

OwnerWindow::~OwnerWindow() {
    if (m_hwnd) DestroyWindow(m_hwnd);
}

PanelCall::PanelCall(IASIO* driver) {
    // The thread starts in the constructor's body, when the atomics declared after m_thread are
    // already initialised. m_threadId is set before the call, so it is known by the time a dialog
    // shows. m_result is stored before m_returned, so whoever sees m_returned true reads the final
    // result.
    m_thread = std::thread([this, driver] {
        m_threadId = GetCurrentThreadId();
        m_result = driver->controlPanel();
        m_returned = true;
    });
}

PanelCall::~PanelCall() {
    // Pumps before joining: a bare join would leave this thread's owner window unable to answer
    // the dialog's thread, and both would wait for each other.
    waitForReturn(60000);
    if (m_thread.joinable()) m_thread.join();
}

bool PanelCall::waitForReturn(DWORD timeoutMs) {
    return PumpUntil([this] { return m_returned.load(); }, timeoutMs);
}

std::vector<HWND> PanelWindows() { return PanelWindowsOf(GetCurrentProcessId()); }

HWND WaitForPanel(DWORD timeoutMs) { return WaitForPanelOf(GetCurrentProcessId(), timeoutMs); }

HWND WaitForPanelOf(DWORD processId, DWORD timeoutMs) {
    HWND panel = nullptr;
    PumpUntil(
        [&] {
            std::vector<HWND> windows = PanelWindowsOf(processId);
            // Set afresh on each poll, so two dialogs at once count as none and a time-out returns
            // null.
            panel = windows.size() == 1 ? windows[0] : nullptr;
            return panel != nullptr;
        },
        timeoutMs);
    return panel;
}

std::wstring ControlText(HWND dialog, int id) {
    wchar_t text[256] = {};
    GetDlgItemTextW(dialog, id, text, 256);
    return text;
}

std::vector<std::wstring> ListItems(HWND dialog, int id) {
    HWND list = GetDlgItem(dialog, id);
    std::vector<std::wstring> items;
    const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        // One more character than the reported length, for the terminator. An error length of -1
        // gives a buffer of one null, and the cut at the first null below then yields an empty
        // string.
        std::wstring text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
        SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&text[0]));
        text.resize(text.find(L'\0'));
        items.push_back(text);
    }
    return items;
}

bool ChooseItem(HWND dialog, int id, const std::wstring& prefix) {
    const std::vector<std::wstring> items = ListItems(dialog, id);
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].compare(0, prefix.size(), prefix) != 0) continue;
        HWND list = GetDlgItem(dialog, id);
        SendMessageW(list, CB_SETCURSEL, i, 0);
        // A user's choice is announced by the list; CB_SETCURSEL alone is not.
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
        return true;
    }
    return false;
}

void Press(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

ChildProcess::ChildProcess(const std::wstring& commandLine, const std::wstring& output) {
    // CreateProcessW may write into its command line, so it gets a copy that can be changed.
    std::wstring line = commandLine;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!output.empty()) {
        // TRUE makes the file handle inheritable. The child can use it as stdout and stderr only
        // because of this and the inherit flag passed to CreateProcessW, which is set just when
        // there is a file.
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = si.hStdError = file;
    }
    const BOOL created =
        CreateProcessW(nullptr, &line[0], nullptr, nullptr, file != INVALID_HANDLE_VALUE, 0, nullptr, nullptr, &si, &pi);
    // The child has its own inherited handle by now, so this process drops its copy whether or not
    // the start succeeded.
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!created) return;
    CloseHandle(pi.hThread);
    m_process = pi.hProcess;
    m_id = pi.dwProcessId;
}

ChildProcess::~ChildProcess() {
    if (!m_process) return;
    // A wait of 0 ms merely asks whether the process has ended; one that still runs is killed with
    // exit code 1.
    if (WaitForSingleObject(m_process, 0) != WAIT_OBJECT_0) TerminateProcess(m_process, 1);
    CloseHandle(m_process);
}

bool ChildProcess::waitForExit(DWORD timeoutMs, DWORD* exitCode) {
    if (!m_process || WaitForSingleObject(m_process, timeoutMs) != WAIT_OBJECT_0) return false;
    return GetExitCodeProcess(m_process, exitCode) != 0;
}

}  // namespace paneltest
