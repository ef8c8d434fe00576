#include "asio/user_settings.h"

#include "com/registry_names.h"
#include "com/trace.h"

namespace qav {

StoredValue ReadUserDword(const wchar_t* name, DWORD* value, LSTATUS* status, DWORD* type) {
    *type = REG_NONE;
    *value = 0;
    DWORD size = sizeof *value;
    // RRF_RT_ANY with a DWORD-sized buffer: a longer value fails with ERROR_MORE_DATA, a shorter
    // one is caught by its size, and the type is checked below; nothing is read past `value`.
    *status = RegGetValueW(HKEY_CURRENT_USER, kUserSettingsKey, name, RRF_RT_ANY | RRF_NOEXPAND, type, value, &size);
    if (*status == ERROR_FILE_NOT_FOUND) return StoredValue::Missing;
    if (*status != ERROR_SUCCESS || *type != REG_DWORD || size != sizeof *value) return StoredValue::Damaged;
    return StoredValue::Present;
}

bool WriteUserDword(const wchar_t* name, DWORD value) {
    const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kUserSettingsKey, name, REG_DWORD, &value, sizeof value);
    if (status != ERROR_SUCCESS) {
        TraceMessage(1, L"%ls: storing %lu failed (status %ld)", name, value, static_cast<long>(status));
        return false;
    }
    return true;
}

}  // namespace qav
