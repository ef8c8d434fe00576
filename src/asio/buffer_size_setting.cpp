#include "asio/buffer_size_setting.h"

#include <windows.h>

#include "asio/driver.h"
#include "com/registry_names.h"
#include "com/trace.h"

namespace qav {

bool IsOfferedBufferFrames(long frames) {
    for (long offered : kOfferedBufferFrames)
        if (offered == frames) return true;
    return false;
}

long ReadStoredBufferFrames() {
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof value;
    // RRF_RT_ANY with a DWORD-sized buffer: a longer value fails with ERROR_MORE_DATA, a shorter
    // one is caught by its size, and the type is checked below; nothing is read past `value`.
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kUserSettingsKey, kBufferSizeValue,
                                        RRF_RT_ANY | RRF_NOEXPAND, &type, &value, &size);
    if (status == ERROR_FILE_NOT_FOUND) return kDefaultBufferFrames;
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) {
        TraceMessage(1, L"BufferSize: the stored value is not a REG_DWORD (status %ld, type %lu); using %ld frames",
                     static_cast<long>(status), type, kDefaultBufferFrames);
        return kDefaultBufferFrames;
    }
    // Compared as the unsigned value it is: 0xFFFFFFC0 must not pass as -64.
    for (long offered : kOfferedBufferFrames)
        if (static_cast<DWORD>(offered) == value) return offered;
    TraceMessage(1, L"BufferSize: %lu is not an offered size; using %ld frames", value, kDefaultBufferFrames);
    return kDefaultBufferFrames;
}

bool StoreBufferFrames(long frames) {
    if (!IsOfferedBufferFrames(frames)) return false;
    const DWORD value = static_cast<DWORD>(frames);
    const LSTATUS status =
        RegSetKeyValueW(HKEY_CURRENT_USER, kUserSettingsKey, kBufferSizeValue, REG_DWORD, &value, sizeof value);
    if (status != ERROR_SUCCESS) {
        TraceMessage(1, L"BufferSize: storing %ld frames failed (status %ld)", frames, static_cast<long>(status));
        return false;
    }
    return true;
}

}  // namespace qav
