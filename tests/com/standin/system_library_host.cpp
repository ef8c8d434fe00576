// A host program with a ksuser.dll stand-in beside it (tests/com/system_library_test.cpp copies
// both into a folder of their own). It loads ksuser.dll one way and says by its exit code which
// file it got:
//   0  the system folder's, and the stand-in was not loaded
//   1  the stand-in
//   2  another file
//   3  none (the load failed)
// Ways: "driver" as the shipped driver loads it (the seam bound to Windows), "by-path" the full
// path in the system folder (where LoadLibraryExW does not take the search flags), "plain"
// LoadLibraryW by bare name, which searches the host's folder first.
//
// "avrt": the streaming thread's scheduling calls as the shipped driver makes them (avrt.dll
// from the system folder): 0 when the thread joined the "Pro Audio" task, was raised in it and
// left it again, 4 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "com/system_library.h"
#include "ks/device_io.h"

namespace {

bool InSystemFolder(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    wchar_t system[MAX_PATH] = {};
    if (!GetModuleFileNameW(module, path, MAX_PATH - 1)) return false;
    const UINT chars = GetSystemDirectoryW(system, MAX_PATH);
    CharLowerW(path);
    CharLowerW(system);
    std::wprintf(L"loaded: %ls\n", path);
    return chars && std::wcsncmp(path, system, chars) == 0 && path[chars] == L'\\';
}

}  // namespace

int main(int argc, char** argv) {
    const char* way = argc > 1 ? argv[1] : "";
    HMODULE module = nullptr;
    if (std::strcmp(way, "driver") == 0) {
        module = qav::devio::LoadLibraryW(L"ksuser.dll");
    } else if (std::strcmp(way, "by-path") == 0) {
        module = qav::LoadSystemLibraryByPath(L"ksuser.dll");
    } else if (std::strcmp(way, "avrt") == 0) {
        DWORD index = 0;
        HANDLE task = qav::devio::AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
        const bool raised = task && qav::devio::AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
        const bool left = task && qav::devio::AvRevertMmThreadCharacteristics(task);
        std::printf("avrt: joined %d, raised %d, left %d\n", task != nullptr, raised, left);
        return raised && left ? 0 : 4;
    } else if (std::strcmp(way, "plain") == 0) {
        module = ::LoadLibraryW(L"ksuser.dll");
    } else {
        std::fprintf(stderr, "usage: system_library_host driver|by-path|plain|avrt\n");
        return 64;
    }
    if (!module) {
        std::printf("load failed: %lu\n", GetLastError());
        return 3;
    }
    wchar_t standin[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"QAV_STANDIN_LOADED", standin, MAX_PATH)) {
        std::wprintf(L"the stand-in was loaded: %ls\n", standin);
        return 1;
    }
    return InSystemFolder(module) ? 0 : 2;
}
