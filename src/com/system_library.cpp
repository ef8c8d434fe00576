#include "com/system_library.h"

#include <cwchar>

namespace qav {
namespace {

bool IsBareName(const wchar_t* pszName) {
    return pszName && *pszName && !std::wcschr(pszName, L'\\') && !std::wcschr(pszName, L'/') &&
           !std::wcschr(pszName, L':');
}

}  // namespace

bool SystemSearchFlagSupported() {
    // The LOAD_LIBRARY_SEARCH_* flags came with Windows 8 and with an update of Windows 7 (the
    // oldest this driver runs on); AddDllDirectory came with them, so its presence says that
    // LoadLibraryExW takes them. An older LoadLibraryExW would fail with an invalid parameter.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 && GetProcAddress(kernel32, "AddDllDirectory");
}

HMODULE LoadSystemLibraryByPath(const wchar_t* pszName) {
    if (!IsBareName(pszName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    wchar_t path[MAX_PATH];
    const UINT chars = GetSystemDirectoryW(path, MAX_PATH);
    const size_t nameChars = std::wcslen(pszName);
    if (chars == 0 || chars + 1 + nameChars >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    path[chars] = L'\\';
    std::wcscpy(path + chars + 1, pszName);
    // Its own imports are then looked for beside it, in the system folder, first.
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE LoadSystemLibrary(const wchar_t* pszName) {
    if (!IsBareName(pszName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SystemSearchFlagSupported()) return LoadLibraryExW(pszName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return LoadSystemLibraryByPath(pszName);
}

}  // namespace qav
