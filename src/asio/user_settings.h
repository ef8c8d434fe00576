// The owner's settings: REG_DWORD values under HKCU\Software\ASIO QAV_DAC Driver, one view for
// 32- and 64-bit hosts, read and written the same way for each of them.
#pragma once

#include <windows.h>

namespace qav {

enum class StoredValue { Missing, Damaged, Present };

// Reads the value `name`. Present: `*value` holds it. Damaged: it exists but is no REG_DWORD of
// four bytes (or cannot be read); `*status` and `*type` say why, for the trace.
StoredValue ReadUserDword(const wchar_t* name, DWORD* value, LSTATUS* status, DWORD* type);
// Writes the value `name`; false (with a trace line) when the registry refuses.
bool WriteUserDword(const wchar_t* name, DWORD value);

}  // namespace qav
