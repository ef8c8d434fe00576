// The published Kernel Streaming, wave-format and SetupAPI declarations, included in the one
// order that compiles. The structures are used as the headers lay them out for the build's
// architecture: sizes and offsets come from sizeof and offsetof, never from 32-bit numbers.
//
// The property-set, interface, medium, format and category GUIDs keep their published names
// (KSPROPSETID_Pin, KSDATAFORMAT_SUBTYPE_PCM...); ks_guids.cpp defines them once.
#pragma once

#include <windows.h>
#include <winioctl.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#include <setupapi.h>

// Returned by the wait of a request that has not completed yet (the OVERLAPPED's Internal).
#ifndef STATUS_PENDING
#define STATUS_PENDING ((DWORD)0x00000103L)
#endif
