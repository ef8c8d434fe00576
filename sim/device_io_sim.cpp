// Placeholder binding of the device seam until the simulated DAC exists: no device at all.
#include "ks/device_io.h"

namespace qav::devio {
HDEVINFO SetupDiGetClassDevsW(const GUID*, PCWSTR, HWND, DWORD) { return INVALID_HANDLE_VALUE; }
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA) { return FALSE; }
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD, PSP_DEVINFO_DATA) { return FALSE; }
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO, PSP_DEVINFO_DATA, PWSTR, DWORD, PDWORD) { return FALSE; }
BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, const GUID*, PSP_DEVICE_INTERFACE_DATA) { return FALSE; }
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) { return TRUE; }
HANDLE CreateFileW(PCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) { SetLastError(ERROR_FILE_NOT_FOUND); return INVALID_HANDLE_VALUE; }
BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
BOOL CloseHandle(HANDLE h) { return ::CloseHandle(h); }
BOOL CancelIoEx(HANDLE, LPOVERLAPPED) { SetLastError(ERROR_NOT_FOUND); return FALSE; }
HMODULE LoadLibraryW(PCWSTR) { return nullptr; }
FARPROC GetProcAddress(HMODULE, LPCSTR) { return nullptr; }
}  // namespace qav::devio
