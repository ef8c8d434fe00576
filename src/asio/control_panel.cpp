// controlPanel: the settings panel, a modal dialog on the host's thread, and what its choice
// changes in the driver object and tells the host.
#include "asio/control_panel.h"

#include <atomic>
#include <cmath>
#include <cwchar>

#include "asio/driver.h"
#include "asio/latency.h"
#include "asio/panel_resource.h"
#include "com/module.h"
#include "com/owned_handle.h"
#include "com/registry_names.h"
#include "com/trace.h"

namespace qav {
namespace {

// The one panel of the process: set while its window exists, read by a second controlPanel.
std::atomic<HWND> g_openPanel{nullptr};
// Taken by the controlPanel that shows the panel, for the whole call.
std::atomic<bool> g_panelInUse{false};

struct DialogState {
    const PanelFacts* facts;
    long chosen;
};

std::wstring Printed(const wchar_t* format, double a, double b = 0, double c = 0, double d = 0) {
    wchar_t text[128];
    const int n = std::swprintf(text, sizeof text / sizeof text[0], format, a, b, c, d);
    return n > 0 ? std::wstring(text, static_cast<size_t>(n)) : std::wstring();
}

// A number with at most `decimals` places, trailing zeros dropped ("44.1", "48", "2.8224").
std::wstring Trimmed(double value, int decimals) {
    wchar_t text[64];
    const int n = std::swprintf(text, sizeof text / sizeof text[0], L"%.*f", decimals, value);
    if (n <= 0) return std::wstring();
    std::wstring s(text, static_cast<size_t>(n));
    if (s.find(L'.') != std::wstring::npos) {
        s.erase(s.find_last_not_of(L'0') + 1);
        if (s.back() == L'.') s.pop_back();
    }
    return s;
}

double Milliseconds(double samples, double rate) { return rate > 0 ? samples * 1000.0 / rate : 0.0; }

long LatencyOf(const PanelFacts& facts, long frames) {
    for (size_t i = 0; i < kOfferedBufferFrameCount; ++i)
        if (kOfferedBufferFrames[i] == frames) return facts.latency[i];
    return facts.currentLatency;
}

void ShowLatency(HWND dialog, const DialogState& state, long frames) {
    const std::wstring text = LatencyText(LatencyOf(*state.facts, frames), state.facts->sampleRate);
    SetDlgItemTextW(dialog, IDC_QAV_LATENCY, text.c_str());
}

void AddChoice(HWND list, const PanelFacts& facts, long frames) {
    const std::wstring text = BufferChoiceText(frames, facts.sampleRate, *facts.mode);
    const LRESULT item = SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    if (item < 0) return;
    SendMessageW(list, CB_SETITEMDATA, static_cast<WPARAM>(item), static_cast<LPARAM>(frames));
    if (frames == facts.currentFrames) SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(item), 0);
}

void FillDialog(HWND dialog, const DialogState& state) {
    const PanelFacts& facts = *state.facts;
    HWND list = GetDlgItem(dialog, IDC_QAV_BUFFER_SIZE);
    // The list keeps the order of insertion (no CBS_SORT). A size a host created buffers with
    // that the panel does not offer is listed too, in its place, so that OK with it unchanged
    // changes nothing.
    bool currentListed = IsOfferedBufferFrames(facts.currentFrames);
    for (long frames : kOfferedBufferFrames) {
        if (!currentListed && facts.currentFrames < frames) {
            AddChoice(list, facts, facts.currentFrames);
            currentListed = true;
        }
        AddChoice(list, facts, frames);
    }
    if (!currentListed) AddChoice(list, facts, facts.currentFrames);
    ShowLatency(dialog, state, facts.currentFrames);
    SetDlgItemTextW(dialog, IDC_QAV_RATE, RateText(facts.sampleRate).c_str());
    SetDlgItemTextW(dialog, IDC_QAV_MODE, ModeText(facts.currentFrames, *facts.mode).c_str());
    SetDlgItemTextW(dialog, IDC_QAV_DEVICE, facts.deviceFound ? L"found" : L"not found");
    SetDlgItemTextW(dialog, IDC_QAV_VERSION, L"" QAV_VERSION_TEXT L" (" QAV_DRIVER_DESCRIPTION L")");
}

long SelectedFrames(HWND dialog, long fallback) {
    HWND list = GetDlgItem(dialog, IDC_QAV_BUFFER_SIZE);
    const LRESULT item = SendMessageW(list, CB_GETCURSEL, 0, 0);
    if (item == CB_ERR) return fallback;
    const LRESULT frames = SendMessageW(list, CB_GETITEMDATA, static_cast<WPARAM>(item), 0);
    return frames == CB_ERR ? fallback : static_cast<long>(frames);
}

INT_PTR CALLBACK PanelProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    DialogState* state = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        state = reinterpret_cast<DialogState*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        FillDialog(dialog, *state);
        g_openPanel.store(dialog);
        // A host's console or a window behind it would otherwise hide the panel it asked for.
        SetForegroundWindow(dialog);
        return TRUE;  // the focus goes to the list, the first control
    case WM_COMMAND:
        if (!state) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_QAV_BUFFER_SIZE:
            if (HIWORD(wParam) == CBN_SELCHANGE)
                ShowLatency(dialog, *state, SelectedFrames(dialog, state->facts->currentFrames));
            return TRUE;
        case IDOK:
            state->chosen = SelectedFrames(dialog, state->facts->currentFrames);
            EndDialog(dialog, IDOK);
            return TRUE;
        case IDCANCEL:  // also the close box and Escape
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        g_openPanel.store(nullptr);
        return FALSE;
    }
    return FALSE;
}

// A service or a process on another window station has nobody who could close the dialog:
// it would wait for ever.
bool OnInteractiveWindowStation() {
    USEROBJECTFLAGS flags{};
    if (!GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, nullptr))
        return true;  // nothing known: let the dialog itself fail if it must
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

std::wstring RateText(double rate) {
    if (rate >= 1e6) return Trimmed(rate / 1e6, 4) + L" MHz";
    return Trimmed(rate / 1e3, 3) + L" kHz";
}

std::wstring BufferChoiceText(long frames, double rate, const stream::SampleMode& mode) {
    const double samples = static_cast<double>(frames) * mode.samplesPerWord;
    const std::wstring at = L" ms at " + RateText(rate) + L")";
    // A mode whose words carry several samples counts them too.
    if (mode.samplesPerWord > 1)
        return Printed(L"%.0f samples (%.0f ", frames, samples) + mode.name +
               Printed(L" samples, %.1f", Milliseconds(samples, rate)) + at;
    return Printed(L"%.0f samples (%.1f", frames, Milliseconds(samples, rate)) + at;
}

std::wstring ModeText(long frames, const stream::SampleMode& mode) {
    if (mode.samplesPerWord == 1) return mode.name;
    return mode.name + Printed(L", %.0f ", static_cast<double>(frames) * mode.samplesPerWord) + mode.name +
           L" samples per buffer";
}

std::wstring LatencyText(long samples, double rate) {
    return Printed(L"%.0f samples (%.1f ms)", samples, Milliseconds(samples, rate));
}

PanelOutcome RunSettingsPanel(HWND owner, const PanelFacts& facts, long* chosen) {
    if (!OnInteractiveWindowStation()) {
        TraceMessage(1, L"controlPanel: the window station is not interactive; no panel is shown");
        return PanelOutcome::Unavailable;
    }
    HMODULE module = ThisModule();
    if (!module || !FindResourceW(module, MAKEINTRESOURCEW(IDD_QAV_SETTINGS), MAKEINTRESOURCEW(5) /* RT_DIALOG */)) {
        TraceMessage(1, L"controlPanel: the panel's dialog resource is missing");
        return PanelOutcome::Unavailable;
    }
    // init's handle may be stale by now; a dialog given a dead owner would not appear.
    if (owner && !IsWindow(owner)) owner = nullptr;
    DialogState state{&facts, facts.currentFrames};
    SetLastError(ERROR_SUCCESS);
    const INT_PTR result = DialogBoxParamW(module, MAKEINTRESOURCEW(IDD_QAV_SETTINGS), owner, PanelProc,
                                           reinterpret_cast<LPARAM>(&state));
    if (result != IDOK && result != IDCANCEL) {
        // Wine without a display (no DISPLAY, no X server) ends up here at once.
        TraceMessage(1, L"controlPanel: the dialog could not be shown (result %ld, error %lu)",
                     static_cast<long>(result), GetLastError());
        return PanelOutcome::Unavailable;
    }
    if (result == IDCANCEL) return PanelOutcome::Cancelled;
    *chosen = state.chosen;
    return PanelOutcome::Chosen;
}

HWND OpenSettingsPanel() { return g_openPanel.load(); }

PanelClaim::PanelClaim() : m_owned(!g_panelInUse.exchange(true)) {}

PanelClaim::~PanelClaim() {
    if (m_owned) g_panelInUse.store(false);
}

}  // namespace qav

// Host thread; the notices go to the host from this thread before the call returns.
ASIOError ASIOQAV_DAC::controlPanel() {
    qav::PanelClaim claim;
    if (!claim.owned()) {
        // One panel per process: a second call brings the open one forward and returns.
        if (HWND open = qav::OpenSettingsPanel()) {
            ShowWindow(open, SW_RESTORE);
            SetForegroundWindow(open);
        }
        return ASE_OK;
    }
    // The dialog's message loop runs the host's own windows too; a host that releases this
    // object from one of them must not free it under this call.
    AddRef();
    qav::OwnedHandle<IASIO*, qav::kNullHandle, qav::ReleaseInterface<IASIO>> held(this);

    qav::PanelFacts facts;
    facts.currentFrames = offeredBufferFrames();
    facts.sampleRate = m_sampleRate;
    facts.mode = &sampleMode();
    facts.deviceFound = filter() != nullptr;
    // What getLatencies will report once the host has buffers of each size.
    for (size_t i = 0; i < qav::kOfferedBufferFrameCount; ++i)
        facts.latency[i] = qav::OutputLatency(hostSamples(qav::kOfferedBufferFrames[i]));
    facts.currentLatency = qav::OutputLatency(hostSamples(facts.currentFrames));

    long chosen = facts.currentFrames;
    switch (qav::RunSettingsPanel(static_cast<HWND>(m_sysHandle), facts, &chosen)) {
    case qav::PanelOutcome::Unavailable:
        return ASE_NotPresent;
    case qav::PanelOutcome::Cancelled:
        return ASE_OK;
    case qav::PanelOutcome::Chosen:
        break;
    }
    if (chosen != facts.currentFrames && qav::IsOfferedBufferFrames(chosen)) {
        qav::StoreBufferFrames(chosen);
        applyChosenBufferFrames(chosen);
    }
    return ASE_OK;
}

void ASIOQAV_DAC::applyChosenBufferFrames(long frames) {
    // The size is createBuffers' to read and write; a host thread making buffers meanwhile
    // finishes first.
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return;
    ASIOCallbacks* callbacks = m_pCallbacks.load();
    if (!callbacks && !m_buffers) {
        m_bufferFrames = frames;
        m_pendingFrames = 0;
        return;
    }
    // The host's buffers keep their size until it makes new ones; a running stream runs on.
    m_pendingFrames = frames;
    if (!callbacks) return;
    // Copied first: a host may dispose its buffers, and with them this record, inside a message.
    long (*const message)(long, long, void*, double*) = callbacks->asioMessage;
    if (!message) return;
    const long hostSize = hostSamples(frames);
    if (message(kAsioSelectorSupported, kAsioBufferSizeChange, nullptr, nullptr) != 0 &&
        message(kAsioBufferSizeChange, hostSize, nullptr, nullptr) != 0)
        return;
    if (message(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) != 0)
        message(kAsioResetRequest, 0, nullptr, nullptr);
}
