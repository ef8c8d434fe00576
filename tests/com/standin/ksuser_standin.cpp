// A ksuser.dll that is not Windows' own: put beside a host, it records being loaded into that
// host in the process's environment (QAV_STANDIN_LOADED, its own path), for the host to report.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(instance, path, MAX_PATH - 1);
        SetEnvironmentVariableW(L"QAV_STANDIN_LOADED", path);
    }
    return TRUE;
}
