// The only way the kernel-streaming classes reach the device: SetupAPI's device-interface
// enumeration, opening a filter by path, device-control requests on filter and pin handles
// (and cancelling one that is pending), closing those handles, and finding KsCreatePin in ksuser.dll.
// Beside them, the streaming thread's requests to the system's scheduler, so that tests see
// what the thread asked for and that it undid it.
//
// The shipped DLL binds these at link time to the Windows functions (device_io_win32.cpp).
// Tests and the simulator-backed build link a binding to the simulated DAC instead; nothing at
// run time chooses between the two.
//
// Everything else (events, waits, threads, the OVERLAPPED protocol) is the platform's own.
#pragma once

#include <windows.h>
#include <avrt.h>
#include <setupapi.h>

namespace qav::devio {

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA iface);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA devInfo);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA devInfo, PWSTR id, DWORD idSize,
                                 PDWORD requiredSize);
BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface, const GUID* aliasClass,
                                    PSP_DEVICE_INTERFACE_DATA alias);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

HANDLE CreateFileW(PCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE templ);
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED ov);
// Closes a filter or pin handle; any other handle (an event, say) goes to ::CloseHandle.
BOOL CloseHandle(HANDLE h);
// Cancels the request of `ov` pending on a filter or pin handle; it then completes (with
// ERROR_OPERATION_ABORTED unless it was done already) through its OVERLAPPED as usual.
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov);

// ksuser.dll and its KsCreatePin, looked up on first use. Windows' binding loads it from the
// system folder only.
HMODULE LoadLibraryW(PCWSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// The streaming thread's scheduling: the multimedia class scheduler's tasks (avrt.dll, which
// Windows' binding loads from the system folder at the first call and keeps) and the thread's
// own priority. Where avrt.dll or a function of it is missing, the first fails (null) with
// ERROR_PROC_NOT_FOUND.
HANDLE AvSetMmThreadCharacteristicsW(PCWSTR task, LPDWORD taskIndex);
BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority);
BOOL AvRevertMmThreadCharacteristics(HANDLE task);
BOOL SetThreadPriority(HANDLE thread, int priority);

}  // namespace qav::devio
