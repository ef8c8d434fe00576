// The device seam bound to the simulated DAC: what tests and the simulator-backed DLL link.
// Handles that are not the simulator's (events, say) still reach Windows' own CloseHandle.
#include "device_state.h"
#include "scheduler.h"
#include "ks/device_io.h"

namespace qav::devio {

using qavsim::detail::State;

namespace {
// The simulator allocates as it answers; an allocation failure must reach the driver as a
// failed call, as from Windows, never as an exception through the driver's code.
template <typename R, typename F>
R guarded(R failure, F&& call) {
    // The call runs inside the try, so by the time the handler is entered the callee's locals, its
    // lock on the State among them, have been unwound.
    try {
        return call();
    } catch (...) {
        // Set after that unwinding, so no destructor can overwrite the code the driver reads. When
        // nothing is thrown, the last error is left as the State method set it.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failure;
    }
}
}  // namespace

// The set returned here feeds the enumeration below, which yields the interface whose detail gives
// the path to open; CreateFileW matches that path against the simulated devices, ignoring case.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND, DWORD flags) {
    return guarded(INVALID_HANDLE_VALUE, [&] { return State::get().getClassDevs(classGuid, enumerator, flags); });
}
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA iface) {
    return guarded(FALSE, [&] { return State::get().enumInterfaces(set, devInfo, classGuid, index, iface); });
}
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA devInfo) {
    return guarded(FALSE,
                   [&] { return State::get().interfaceDetail(set, iface, detail, detailSize, requiredSize, devInfo); });
}
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA devInfo, PWSTR id, DWORD idSize, PDWORD requiredSize) {
    return guarded(FALSE, [&] { return State::get().instanceId(set, devInfo, id, idSize, requiredSize); });
}
BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface, const GUID* aliasClass,
                                    PSP_DEVICE_INTERFACE_DATA alias) {
    return guarded(FALSE, [&] { return State::get().interfaceAlias(set, iface, aliasClass, alias); });
}
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return guarded(FALSE, [&] { return State::get().destroyList(set); });
}

HANDLE CreateFileW(PCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
    // The security attributes and template handle are ignored. A disposition other than
    // OPEN_EXISTING or OPEN_ALWAYS fails with ERROR_INVALID_PARAMETER, once the name has matched a
    // device.
    return guarded(INVALID_HANDLE_VALUE,
                   [&] { return State::get().createFile(name, access, share, disposition, flags); });
}
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED ov) {
    // A request held back returns FALSE with ERROR_IO_PENDING only if it has an OVERLAPPED and its
    // handle was opened overlapped; otherwise the call blocks until completion.
    return guarded(FALSE,
                   [&] { return State::get().deviceIoControl(h, code, in, inSize, out, outSize, returned, ov); });
}
BOOL CloseHandle(HANDLE h) {
    return guarded(FALSE, [&] {
        BOOL ok = FALSE;
        // Two results are kept apart: the return value says whether the handle was the
        // simulator's, ok whether closing it worked. A failed close of a simulated handle thus
        // never falls through to Windows. The :: is essential, as the unqualified name would call
        // this function again.
        return State::get().closeHandle(h, &ok) ? ok : ::CloseHandle(h);
    });
}
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
    return guarded(FALSE, [&] {
        if (State::get().cancel(h, ov)) return TRUE;
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    });
}

HMODULE LoadLibraryW(PCWSTR name) {
    // The cast fixes R as HMODULE; a bare nullptr would deduce nullptr_t, to which the module
    // handle cannot convert.
    return guarded(static_cast<HMODULE>(nullptr), [&] { return State::get().loadLibrary(name); });
}
FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    // Only KsCreatePin on the handle from LoadLibraryW resolves; an ordinal fails with
    // ERROR_PROC_NOT_FOUND.
    return guarded(static_cast<FARPROC>(nullptr), [&] { return State::get().getProcAddress(module, name); });
}

HANDLE AvSetMmThreadCharacteristicsW(PCWSTR task, LPDWORD taskIndex) {
    return qavsim::Scheduler::instance().joinTask(task, taskIndex);
}
BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority) {
    return qavsim::Scheduler::instance().setTaskPriority(task, priority);
}
BOOL AvRevertMmThreadCharacteristics(HANDLE task) { return qavsim::Scheduler::instance().leaveTask(task); }
BOOL SetThreadPriority(HANDLE thread, int priority) {
    return qavsim::Scheduler::instance().setThreadPriority(thread, priority);
}

}  // namespace qav::devio
