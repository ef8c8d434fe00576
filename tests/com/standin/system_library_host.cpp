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
    } else if (std::strcmp(way, "plain") == 0) {
        module = ::LoadLibraryW(L"ksuser.dll");
    } else {
        std::fprintf(stderr, "usage: system_library_host driver|by-path|plain\n");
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
