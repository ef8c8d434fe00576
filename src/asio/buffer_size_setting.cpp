/*
 * Keeps the chosen buffer size as one per-user DWORD and lets only sizes listed in
 * kOfferedBufferFrames through, whether reading or writing. A read that matches no listed size
 * falls back to kDefaultBufferFrames, so callers need no error path. Nothing is cached here.
 */
#include "asio/buffer_size_setting.h"

#include <windows.h>

#include "asio/driver.h"
#include "asio/user_settings.h"
#include "com/registry_names.h"
#include "com/trace.h"

namespace qav {

// Evaluated while compiling: adding 0, or a size above kMaxBufferFrames, to the list stops the
// build, so the functions below need no range check of their own.
static_assert(
    [] {
        for (long offered : kOfferedBufferFrames)
            if (offered < 1 || offered > kMaxBufferFrames) return false;
        return true;
    }(),
    "every size the panel offers fits a data slot of the streaming thread");

bool IsOfferedBufferFrames(long frames) {
    for (long offered : kOfferedBufferFrames)
        if (offered == frames) return true;
    return false;
}

long ReadStoredBufferFrames() {
    DWORD type = REG_NONE;
    DWORD value = 0;
    LSTATUS status = ERROR_SUCCESS;
    const StoredValue stored = ReadUserDword(kBufferSizeValue, &value, &status, &type);
    // No entry is the ordinary state until a size is first stored, hence no trace.
    if (stored == StoredValue::Missing) return kDefaultBufferFrames;
    if (stored == StoredValue::Damaged) {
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
    // A size such as 300 stops here and leaves the earlier entry alone. Listed sizes are positive,
    // so the cast to DWORD keeps their value.
    if (!IsOfferedBufferFrames(frames)) return false;
    return WriteUserDword(kBufferSizeValue, static_cast<DWORD>(frames));
}

}  // namespace qav
