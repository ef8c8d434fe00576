/*
 * Forwards pin creation to a function pointer that is looked up in ksuser.dll on the first call
 * and reused afterwards.
 */
#include "ks/ks_user_library.h"

#include "ks/device_io.h"

namespace qav::ks {

DWORD KsUserLibrary::CreatePin(HANDLE hFilter, PKSPIN_CONNECT pConnect, ACCESS_MASK dwDesiredAccess,
                               PHANDLE phConnection) {
    if (!m_pfnKsCreatePin) {
        // A module kept from a call whose function look-up failed is reused, so a retry does not
        // load it again.
        if (!m_hModule) m_hModule = qav::devio::LoadLibraryW(L"ksuser.dll");
        if (!m_hModule) return ERROR_FILE_NOT_FOUND;
        FARPROC pfn = qav::devio::GetProcAddress(m_hModule, "KsCreatePin");
        if (!pfn) return ERROR_FILE_NOT_FOUND;
        // The step through void (*)() keeps GCC from warning about a cast between unrelated
        // function types.
        m_pfnKsCreatePin = reinterpret_cast<KsCreatePinFn>(reinterpret_cast<void (*)()>(pfn));
    }
    return m_pfnKsCreatePin(hFilter, pConnect, dwDesiredAccess, phConnection);
}

}  // namespace qav::ks

namespace {
// Constant-initialised (constexpr constructor): empty from the moment the DLL is mapped.
qav::ks::KsUserLibrary g_ksUser;
}  // namespace

DWORD CallKsCreatePin(HANDLE hFilter, PKSPIN_CONNECT pConnect, ACCESS_MASK dwDesiredAccess, PHANDLE phConnection) {
    return g_ksUser.CreatePin(hFilter, pConnect, dwDesiredAccess, phConnection);
}
