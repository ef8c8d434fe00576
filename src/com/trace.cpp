#include "com/trace.h"

#include <cstdarg>
#include <cwchar>

#include "com/owned_handle.h"
#include "com/registry_names.h"

volatile LONG TraceThreshold = 0;

namespace {
constexpr int kTraceLineChars = 260;
constexpr LONG kTraceMaxLevel = 6;
constexpr wchar_t kSoftwareAsioKey[] = L"SOFTWARE\\ASIO";
constexpr wchar_t kTraceValue[] = L"TraceThreshold";
LONG g_traceThresholdRead = 0;
}  // namespace

void TraceMessage(LONG level, const wchar_t* format, ...) {
    if (level > TraceThreshold) return;

    wchar_t line[kTraceLineChars];
    va_list args;
    va_start(args, format);
    // msvcrt's formatter: "%s" is a wide text here. It leaves a cut line unterminated.
    _vsnwprintf(line, kTraceLineChars - 1, format, args);
    va_end(args);
    line[kTraceLineChars - 1] = L'\0';
    OutputDebugStringW(line);
}

LONG ThresholdFromRegistry(REGSAM view) {
    // The driver key of the process's own registry view (unless asked for another): where
    // registration put it for hosts of the same bitness.
    qav::RegistryKey asio;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSoftwareAsioKey, 0, KEY_QUERY_VALUE | view, asio.put()) != ERROR_SUCCESS) {
        asio.release();
        return 0;
    }
    qav::RegistryKey key;
    if (RegOpenKeyExW(asio.get(), qav::kDriverKeyName, 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS) {
        key.release();
        return 0;
    }
    LONG threshold = 0;
    DWORD value = 0, type = 0, size = sizeof(value);
    if (RegQueryValueExW(key.get(), kTraceValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value)) {
        threshold = value > static_cast<DWORD>(kTraceMaxLevel) ? kTraceMaxLevel : static_cast<LONG>(value);
    }
    return threshold;
}

void ReadTraceThreshold() {
    if (InterlockedExchange(&g_traceThresholdRead, 1) != 0) return;
    LONG threshold = ThresholdFromRegistry();
    // No value leaves the threshold as it was (0 unless a test set it).
    if (threshold != 0) TraceThreshold = threshold;
}
