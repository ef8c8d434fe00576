// The device seam bound to Windows itself: what the shipped DLL links.
#include "ks/device_io.h"

#include "com/system_library.h"

namespace qav::devio {

// The leading :: matters in this wrapper and in the others that share a name with their Windows
// function: without it the call would find the wrapper itself and recurse until the stack ran out.
// A failure comes back as INVALID_HANDLE_VALUE, not null.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags) {
    return ::SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
}
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA iface) {
    return ::SetupDiEnumDeviceInterfaces(set, devInfo, classGuid, index, iface);
}
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) {
    return ::SetupDiGetDeviceInterfaceDetailW(set, iface, detail, detailSize, requiredSize, devInfo);
}
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA devInfo, PWSTR id, DWORD idSize,
                                 PDWORD requiredSize) {
    return ::SetupDiGetDeviceInstanceIdW(set, devInfo, id, idSize, requiredSize);
}
BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface, const GUID* aliasClass,
                                    PSP_DEVICE_INTERFACE_DATA alias) {
    return ::SetupDiGetDeviceInterfaceAlias(set, iface, aliasClass, alias);
}
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) { return ::SetupDiDestroyDeviceInfoList(set); }

HANDLE CreateFileW(PCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE templ) {
    return ::CreateFileW(name, access, share, sa, disposition, flags, templ);
}
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED ov) {
    return ::DeviceIoControl(h, code, in, inSize, out, outSize, returned, ov);
}
BOOL CloseHandle(HANDLE h) { return ::CloseHandle(h); }
// Asks for cancellation and does not wait for it. The OVERLAPPED and the buffers stay in the
// system's use until the request has completed, so they must outlive this call.
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov) { return ::CancelIoEx(h, ov); }

// From the system folder only: never a ksuser.dll that lies in the host's folder.
HMODULE LoadLibraryW(PCWSTR name) { return qav::LoadSystemLibrary(name); }
FARPROC GetProcAddress(HMODULE module, LPCSTR name) { return ::GetProcAddress(module, name); }

namespace {

// avrt.dll's three functions, found once (the first stream thread; the initialisation is
// thread-safe) and kept with the library for the process's life, as ksuser.dll is.
struct Avrt {
    // Once TheAvrt has built the record, the three pointers are all set or all null, so testing
    // one of them tells about the others.
    decltype(&::AvSetMmThreadCharacteristicsW) join = nullptr;
    decltype(&::AvSetMmThreadPriority) setPriority = nullptr;
    decltype(&::AvRevertMmThreadCharacteristics) revert = nullptr;
};

// A module that failed to load gives null for each name, which lets TheAvrt judge the load and the
// lookups with one test. The cast goes through void (*)() because FARPROC's signature differs from
// F.
template <typename F>
F Find(HMODULE module, const char* name) {
    return module ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name))) : nullptr;
}

// The lambda runs on the first call and its outcome is kept, a failure too: if avrt.dll could not
// be loaded then, later calls get the empty record without a new attempt. The module handle is not
// freed here, so the stored pointers stay callable.
const Avrt& TheAvrt() {
    static const Avrt avrt = [] {
        HMODULE module = qav::LoadSystemLibrary(L"avrt.dll");
        Avrt found;
        found.join = Find<decltype(found.join)>(module, "AvSetMmThreadCharacteristicsW");
        found.setPriority = Find<decltype(found.setPriority)>(module, "AvSetMmThreadPriority");
        found.revert = Find<decltype(found.revert)>(module, "AvRevertMmThreadCharacteristics");
        // All three or none: a task joined must be left again.
        if (!found.join || !found.setPriority || !found.revert) found = Avrt{};
        return found;
    }();
    return avrt;
}

}  // namespace

HANDLE AvSetMmThreadCharacteristicsW(PCWSTR task, LPDWORD taskIndex) {
    const Avrt& avrt = TheAvrt();
    if (!avrt.join) {
        // The null is decided here and not by avrt.dll, so the error code is set by hand; a caller
        // that reads GetLastError would otherwise see a leftover value.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return avrt.join(task, taskIndex);
}
BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority) {
    const Avrt& avrt = TheAvrt();
    return avrt.setPriority ? avrt.setPriority(task, priority) : FALSE;
}
BOOL AvRevertMmThreadCharacteristics(HANDLE task) {
    const Avrt& avrt = TheAvrt();
    return avrt.revert ? avrt.revert(task) : FALSE;
}
BOOL SetThreadPriority(HANDLE thread, int priority) { return ::SetThreadPriority(thread, priority); }

}  // namespace qav::devio
