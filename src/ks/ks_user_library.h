// KsCreatePin of ksuser.dll, the user-mode library through which a pin is created on a KS
// filter. The library is loaded and the function found through qav::devio on first use, then
// kept; a failed look-up is tried again at the next call.
//
// The driver uses one process-wide instance (CallKsCreatePin), filled without a lock on the
// host's thread and never released. Other instances (tests) look the function up on their own.
#pragma once

#include "ks/ks_types.h"

#include <type_traits>

namespace qav::ks {

class KsUserLibrary {
public:
    constexpr KsUserLibrary() = default;
    KsUserLibrary(const KsUserLibrary&) = delete;
    KsUserLibrary& operator=(const KsUserLibrary&) = delete;

    // Calls KsCreatePin with the four arguments, finding it first if it is not yet known: the
    // library is loaded unless its module handle is already known. Returns KsCreatePin's Win32
    // error, 0 on success, or ERROR_FILE_NOT_FOUND when the library or the function cannot be
    // found.
    DWORD CreatePin(HANDLE hFilter, PKSPIN_CONNECT pConnect, ACCESS_MASK dwDesiredAccess, PHANDLE phConnection);

private:
    using KsCreatePinFn = DWORD(WINAPI*)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);

    // The module is never freed: ksuser.dll is a system library that stays loaded with the
    // process, and the process-wide instance would otherwise free it from a static destructor,
    // under the loader lock. So no destructor, and nothing to own.
    HMODULE m_hModule = nullptr;
    KsCreatePinFn m_pfnKsCreatePin = nullptr;
};

// The process-wide instance is constant-initialised (empty when the DLL is loaded, before any
// constructor runs) and has nothing to tear down.
static_assert(std::is_trivially_destructible_v<KsUserLibrary>, "the process-wide instance is never torn down");

}  // namespace qav::ks

// KsCreatePin through the process-wide KsUserLibrary.
DWORD CallKsCreatePin(HANDLE hFilter, PKSPIN_CONNECT pConnect, ACCESS_MASK dwDesiredAccess, PHANDLE phConnection);
