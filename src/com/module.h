// The module that holds the driver's code.
#pragma once

#include <windows.h>

// The module this code was linked into: the DLL, or, in a program that links the driver's
// sources statically (the tests), that program. Registration names its file, and the settings
// panel loads its dialog from it.
HMODULE ThisModule();
