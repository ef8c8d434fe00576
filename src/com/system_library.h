// Loading a library of Windows itself (ksuser.dll, avrt.dll) from the system folder, never from
// the host's own folder or the current directory, where anyone who can write there could put a
// library of the same name into every host that loads the driver.
#pragma once

#include <windows.h>

namespace qav {

// Loads `pszName`, a bare file name ("ksuser.dll"), from the system folder only: through
// LoadLibraryExW's LOAD_LIBRARY_SEARCH_SYSTEM32 where Windows knows the flag, else by its full
// path in the system folder. A name with a path in it is refused (null, ERROR_INVALID_PARAMETER).
HMODULE LoadSystemLibrary(const wchar_t* pszName);

// The two ways, for tests: whether LoadLibraryExW takes the search flags here, and the load by
// full path that stands in where it does not.
bool SystemSearchFlagSupported();
HMODULE LoadSystemLibraryByPath(const wchar_t* pszName);

}  // namespace qav
