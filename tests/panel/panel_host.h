// A test host for the settings panel: it calls controlPanel on a thread of its own, as a host's
// user-interface thread does, and plays the owner's part from the test's thread by window
// messages: finds the dialog among the process's top-level windows, reads and sets its controls.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "abi/asio_abi.h"

namespace paneltest {

// The owner's stored choice as the test found it (any type, or none), put back at the end.
class SavedSetting {
public:
    SavedSetting();
    ~SavedSetting();
    SavedSetting(const SavedSetting&) = delete;
    SavedSetting& operator=(const SavedSetting&) = delete;

private:
    bool m_present = false;
    DWORD m_type = REG_NONE;
    std::vector<BYTE> m_data;
};
void WriteSetting(DWORD type, const void* data, DWORD size);
void WriteSettingDword(DWORD value);
void DeleteSetting();
// The stored REG_DWORD; false when there is none of that type.
bool ReadSettingDword(DWORD* value);

// A host's main window, made and destroyed on the calling thread.
class OwnerWindow {
public:
    OwnerWindow();
    ~OwnerWindow();
    OwnerWindow(const OwnerWindow&) = delete;
    OwnerWindow& operator=(const OwnerWindow&) = delete;
    HWND handle() const { return m_hwnd; }

private:
    HWND m_hwnd = nullptr;
};

// controlPanel on its own thread; the result once it returned.
class PanelCall {
public:
    explicit PanelCall(IASIO* driver);
    ~PanelCall();  // waits for the call (the test closes the dialog first)
    PanelCall(const PanelCall&) = delete;
    PanelCall& operator=(const PanelCall&) = delete;
    // Waits, dispatching this thread's messages, until the call returned; false on time-out.
    bool waitForReturn(DWORD timeoutMs);
    ASIOError result() const { return m_result.load(); }
    DWORD threadId() const { return m_threadId.load(); }

private:
    std::thread m_thread;
    std::atomic<bool> m_returned{false};
    std::atomic<ASIOError> m_result{ASE_HWMalfunction};
    std::atomic<DWORD> m_threadId{0};
};

// The visible #32770 windows of this process.
std::vector<HWND> PanelWindows();
// Waits, dispatching this thread's messages, for exactly one; null on time-out.
HWND WaitForPanel(DWORD timeoutMs);

std::wstring ControlText(HWND dialog, int id);
std::vector<std::wstring> ListItems(HWND dialog, int id);
// Selects the first list entry that begins with `prefix`, as a user would (the list then tells
// the dialog); false if there is none.
bool ChooseItem(HWND dialog, int id, const std::wstring& prefix);
// Presses a push button (IDOK, IDCANCEL) as a click does.
void Press(HWND dialog, int id);

}  // namespace paneltest

namespace paneltest {

// A program of the build run as a child process, with this process's environment and
// display; killed at the end of the scope if it is still running.
class ChildProcess {
public:
    // `output`, when given, is a file that receives the child's stdout and stderr.
    explicit ChildProcess(const std::wstring& commandLine, const std::wstring& output = std::wstring());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool started() const { return m_process != nullptr; }
    DWORD id() const { return m_id; }
    // The exit code, or nothing when it still runs after timeoutMs.
    bool waitForExit(DWORD timeoutMs, DWORD* exitCode);

private:
    HANDLE m_process = nullptr;
    DWORD m_id = 0;
};

// A visible #32770 window of another process; null on time-out.
HWND WaitForPanelOf(DWORD processId, DWORD timeoutMs);

}  // namespace paneltest
