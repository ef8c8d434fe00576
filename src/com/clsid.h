// The driver's class id. It is also the interface id under which hosts ask for IASIO, and the
// id that registration writes: one constant for all three.
#pragma once

#include <windows.h>

// {5B774035-1BDC-40F1-9812-3170E1941CC0}
inline constexpr CLSID CLSID_QavAsio = {
    0x5b774035, 0x1bdc, 0x40f1, {0x98, 0x12, 0x31, 0x70, 0xe1, 0x94, 0x1c, 0xc0}};
