/*
 * Finds an ASIO driver through the registry, creates it through COM and plays one session into it
 * with plain C callbacks. Those callbacks carry no context pointer, so Play parks a HostState from
 * its own stack in g_state and they reach it there. Each buffer switch fills the half it is given
 * with the next numbered pattern and then publishes the count, which Play polls to decide when to
 * stop. One Play at a time can use g_state, and no callback may arrive once Play has cleared it.
 */
#include "e2e/com_host.h"

#include <objbase.h>

#include <thread>

namespace e2e {

namespace {

// The two atomics are written in callbacks while Play reads them. The other fields are plain, so
// they must be set before the callbacks that read them can come.
struct HostState {
    std::atomic<int> switches{0};
    std::atomic<bool> timeInfoSeen{false};
    bool answerTimeInfo = true;
    std::vector<uint32_t*> outputs;
    size_t frames = 0;
};
HostState* g_state = nullptr;

// Treats outputs[b] as the start of two adjoining halves: with 1024 frames, half 1 begins at word
// 1024. A driver must therefore place buffers[1] directly after buffers[0].
void FillHalf(long index, int n) {
    for (size_t b = 0; b < g_state->outputs.size(); ++b) {
        uint32_t* half = g_state->outputs[b] + static_cast<size_t>(index) * g_state->frames;
        for (size_t j = 0; j < g_state->frames; ++j) half[j] = Pattern(n, static_cast<int>(b), j);
    }
}

// The first switch gets n = 1, as 0 marks the half filled before start. The count is stored after
// the data, so a reader that sees n knows that half is written. Load and store are separate steps,
// which relies on switches not overlapping.
void Fill(long index) {
    int n = g_state->switches.load() + 1;
    FillHalf(index, n);
    g_state->switches = n;
}

void OnSwitch(long index, ASIOBool) { Fill(index); }
ASIOTime* OnSwitchTimeInfo(ASIOTime* t, long index, ASIOBool) {
    g_state->timeInfoSeen = true;
    Fill(index);
    return t;
}
void OnRate(ASIOSampleRate) {}
long OnMessage(long selector, long value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioSupportsTimeInfo || value == kAsioResetRequest ? 1 : 0;
    case kAsioSupportsTimeInfo:
        return g_state->answerTimeInfo ? 1 : 0;
    case kAsioEngineVersion:
        return 2;
    default:
        return 0;
    }
}

std::wstring Env(const wchar_t* name) {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH * 2);
    // For a buffer that is too small the call returns the size needed, so unset, empty and
    // overlong values give an empty string.
    return n && n < MAX_PATH * 2 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

std::wstring SimDllPath() {
    std::wstring dir = Env(L"QAV_SIM_DLL_DIR");
    return dir.empty() ? dir : dir + L"/qavasio.dll";
}

DWORD RunRegsvr32(const std::wstring& dll, bool unregister) {
    std::wstring cmd = L"regsvr32.exe /s ";
    if (unregister) cmd += L"/u ";
    cmd += L"\"" + dll + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, hence the mutable buffer.
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xFFFFFFFFu;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0xFFFFFFFFu;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

bool FindDriver(CLSID* clsid, std::wstring* inprocPath) {
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return false;
    bool found = false;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD len = 256;
        if (RegEnumKeyExW(asio, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (lstrcmpiW(name, kDriverKeyName) != 0) continue;
        wchar_t text[64] = {};
        // Holding back one character keeps text terminated even if the stored value has no null.
        DWORD size = sizeof text - sizeof(wchar_t);
        HKEY key = nullptr;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &key) != ERROR_SUCCESS) break;
        LONG rc = RegQueryValueExW(key, L"CLSID", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS || FAILED(CLSIDFromString(text, clsid))) break;
        std::wstring inproc = std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
        wchar_t path[MAX_PATH] = {};
        DWORD pathSize = sizeof path - sizeof(wchar_t);
        if (RegGetValueW(HKEY_CLASSES_ROOT, inproc.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &pathSize) !=
            ERROR_SUCCESS)
            break;
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) break;  // hosts check the file
        *inprocPath = path;
        found = true;
        break;
    }
    RegCloseKey(asio);
    return found;
}

// The calling thread must have initialised COM. The caller owns the reference returned.
IASIO* CreateDriver(const CLSID& clsid) {
    void* p = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &p))) return nullptr;
    return static_cast<IASIO*>(p);
}

PlayResult Play(IASIO* driver, const PlayOptions& o) {
    PlayResult r;
    HostState state;
    state.answerTimeInfo = o.timeInfo;
    g_state = &state;
    ASIOCallbacks callbacks = {OnSwitch, OnRate, OnMessage, o.timeInfo ? OnSwitchTimeInfo : nullptr};

    if (driver->init(nullptr) == ASIOTrue) {
        if (o.dsd) {
            ASIOIoFormat format{};
            format.FormatType = kASIODSDFormat;
            driver->future(kAsioSetIoFormat, &format);
        }
        ASIOSampleRate current = 0;
        driver->getSampleRate(&current);
        if (current != o.rate) driver->setSampleRate(o.rate);
        ASIOBufferInfo infos[4] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        if (driver->createBuffers(infos, 4, o.bufferSize, &callbacks) == ASE_OK) {
            // DSD samples are single bits, so a request for 32768 samples makes 1024 words per
            // half.
            state.frames = static_cast<size_t>(o.dsd ? o.bufferSize / 32 : o.bufferSize);
            r.frames = static_cast<long>(state.frames);
            state.outputs = {static_cast<uint32_t*>(infos[2].buffers[0]), static_cast<uint32_t*>(infos[3].buffers[0])};
            // As the ASIO convention has it: half 1 before start, the first switch then half 0.
            FillHalf(1, 0);
            r.start = driver->start();
            Sleep(o.playMs);
            for (DWORD waited = 0; state.switches.load() < o.minSwitches && waited < 9 * o.playMs; waited += 5)
                Sleep(5);
            if (o.stopFromOtherThread) {
                std::thread([driver] {
                    driver->stop();
                    driver->disposeBuffers();
                    driver->Release();
                }).join();
                // Release has already run on the joined thread; null keeps it from running again
                // below.
                driver = nullptr;
            } else {
                driver->stop();
                driver->disposeBuffers();
            }
        }
    }
    // The driver goes first, while g_state still points at live state for a late callback.
    if (driver) driver->Release();
    r.switches = state.switches.load();
    r.plainSwitchOnly = !state.timeInfoSeen.load();
    g_state = nullptr;
    return r;
}

}  // namespace e2e
