// A host as the real ones are: it finds the driver in the registry, creates it through COM with
// the class id as interface id, and plays a pattern through plain C callbacks.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "abi/asio_abi.h"

namespace e2e {

// The driver's key under HKLM\SOFTWARE\ASIO, as hosts list it.
constexpr wchar_t kDriverKeyName[] = L"ASIO QAV_DAC Driver";

// Runs regsvr32 (of the test's own bitness) on the DLL; its exit code.
DWORD RunRegsvr32(const std::wstring& dll, bool unregister);
// The simulator-backed DLL of this build (QAV_SIM_DLL_DIR).
std::wstring SimDllPath();
// The class id under the driver's ASIO key, checked against an existing InprocServer32 file as
// hosts check it; false when the driver is not registered.
bool FindDriver(CLSID* clsid, std::wstring* inprocPath);
// CoCreateInstance(clsid, ..., clsid) as hosts do; null on failure.
IASIO* CreateDriver(const CLSID& clsid);

struct PlayOptions {
    bool dsd = false;
    double rate = 44100.0;
    long bufferSize = 1024;         // as the host asks for it (DSD: samples, 32 per word)
    bool timeInfo = true;           // false: no bufferSwitchTimeInfo, answers 0
    DWORD playMs = 1500;
    // Plays on past playMs until the host has seen this many switches (a loaded machine runs
    // behind the clock), for ten times playMs at most.
    int minSwitches = 0;
    bool stopFromOtherThread = false;  // stop, dispose and release on a second thread
};

// The host's word j of output buffer b (0 or 1) at its n-th switch (n from 1).
inline uint32_t Pattern(int n, int b, size_t j) {
    return 0x40000000u | (static_cast<uint32_t>(n) << 14) | (static_cast<uint32_t>(b) << 13) |
           static_cast<uint32_t>(j & 0x1FFF);
}

struct PlayResult {
    ASIOError start = ASE_NotPresent;
    int switches = 0;
    bool plainSwitchOnly = true;  // no bufferSwitchTimeInfo seen
    long frames = 0;              // 32-bit words per channel and half
};

// init, createBuffers with two outputs (and two inputs first, as some hosts list them), start,
// play, stop, disposeBuffers, Release. `driver` is released in any case.
PlayResult Play(IASIO* driver, const PlayOptions& options);

}  // namespace e2e
