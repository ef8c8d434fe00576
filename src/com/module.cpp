#include "com/module.h"

// Asked of the loader by address rather than remembered in DllMain, so that DllMain has nothing
// to do and the answer is the same in a DLL and in a program that links this code. Without a
// reference: the module cannot go away while its own code runs.
HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}
