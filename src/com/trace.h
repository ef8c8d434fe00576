// Leveled debugger output of the kernel-streaming classes.
//
// A line is emitted only when its level is at or below TraceThreshold; at the default of 0
// nothing is, and a suppressed call costs one comparison (it is safe on the streaming thread).
//
// Levels: 1 failures, 3 a pin property that could not be read, 4 a search that found nothing,
// 5 notes, 6 entry and exit of methods.
#pragma once

#include <windows.h>

// Process-wide; read without a lock from any thread. Raised only by ReadTraceThreshold() or by
// a test.
extern volatile LONG TraceThreshold;

// Formats with the Windows wide conventions ("%s" takes a wide text) into a 260-character
// line, cut at 259 characters, and passes it to OutputDebugStringW.
void TraceMessage(LONG level, const wchar_t* format, ...);

// Lets a supporter raise the threshold without a special build: a REG_DWORD "TraceThreshold"
// under the driver's key (HKLM\SOFTWARE\ASIO\ASIO QAV_DAC Driver, in the process's own
// registry view), read once per process, when a host makes its first driver object (never
// under the loader lock). Values above 6 count as 6.
void ReadTraceThreshold();
// That value as ReadTraceThreshold applies it: 0 when the key or a REG_DWORD value is missing.
// `view` (KEY_WOW64_32KEY or KEY_WOW64_64KEY) reads another registry view than the process's
// own, for a report on what hosts of the other bitness would apply.
LONG ThresholdFromRegistry(REGSAM view = 0);
