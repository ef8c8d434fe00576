/*
 * Turns findings into the report's text: indented lines and counted failures handed to a sink,
 * with helpers that make UTF-8 text of error codes, wide strings and GUIDs. format and utf8 carry
 * the rest, and both work in two passes, measuring first and then filling a string of that size.
 * The error helpers fall back to the bare number when the system has no message, and the GUID
 * helpers to the plain digits when kNames has no entry. Only Report keeps state, its sink and its
 * failure count.
 */
#include "diag/report.h"

#include <cstdarg>
#include <cstdio>

#include "ks/ks_guids.h"

namespace qavplay::diag {

// depth must not be negative, since it is converted to size_t; depth 2 gives four spaces.
void Report::line(int depth, const std::string& text) { m_sink(std::string(2 * size_t(depth), ' ') + text); }

void Report::failure(int depth, const std::string& text) {
    ++m_failures;
    // Passing through line puts the indent before the mark: depth 1 gives "  FAIL: ...".
    line(depth, "FAIL: " + text);
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The measuring pass uses up args, so the filling pass needs a copy taken beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own: "32" measures 2 and
    // is written with room for 3. A negative n, an encoding error, leaves the result empty.
    if (n > 0) std::vsnprintf(&out[0], out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

std::string utf8(const std::wstring& text) {
    // WideCharToMultiByte fails on a length of 0, so empty text is answered here.
    if (text.empty()) return {};
    // With an explicit length no terminator is counted; n is in bytes, so a single é gives 2.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

namespace {

// The system's text for a message id, on one line; empty when it has none.
std::string systemText(DWORD id) {
    wchar_t buffer[512];
    // No arguments are passed, so placeholders such as %1 must stay as they are. On failure, a
    // text too long for the buffer included, n is 0 and the result is empty.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id, 0, buffer,
                                   sizeof buffer / sizeof buffer[0], nullptr);
    std::string text = utf8(std::wstring(buffer, n));
    // System messages usually end in a line break; it becomes spaces, which are then trimmed from
    // the end.
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

struct NamedGuid {
    GUID guid;
    const char* name;
};

// The GUIDs a KS audio filter reports in what the report shows: categories, interface and
// medium sets, data formats and the usual pin categories.
const NamedGuid kNames[] = {
    {{STATIC_KSCATEGORY_AUDIO}, "KSCATEGORY_AUDIO"},
    {{STATIC_KSCATEGORY_RENDER}, "KSCATEGORY_RENDER"},
    {{STATIC_KSCATEGORY_CAPTURE}, "KSCATEGORY_CAPTURE"},
    {{STATIC_KSCATEGORY_TOPOLOGY}, "KSCATEGORY_TOPOLOGY"},
    {{STATIC_KSINTERFACESETID_Standard}, "KSINTERFACESETID_Standard"},
    {{STATIC_KSMEDIUMSETID_Standard}, "KSMEDIUMSETID_Standard"},
    {{STATIC_KSDATAFORMAT_TYPE_AUDIO}, "KSDATAFORMAT_TYPE_AUDIO"},
    {{STATIC_KSDATAFORMAT_SUBTYPE_PCM}, "KSDATAFORMAT_SUBTYPE_PCM"},
    {{STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT}, "KSDATAFORMAT_SUBTYPE_IEEE_FLOAT"},
    {{STATIC_KSDATAFORMAT_SUBTYPE_ANALOG}, "KSDATAFORMAT_SUBTYPE_ANALOG"},
    {{STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}, "KSDATAFORMAT_SPECIFIER_WAVEFORMATEX"},
    {{STATIC_KSDATAFORMAT_SPECIFIER_DSOUND}, "KSDATAFORMAT_SPECIFIER_DSOUND"},
    {{STATIC_KSDATAFORMAT_SPECIFIER_NONE}, "KSDATAFORMAT_SPECIFIER_NONE"},
    {{STATIC_KSNODETYPE_SPEAKER}, "KSNODETYPE_SPEAKER"},
    {{STATIC_KSNODETYPE_HEADPHONES}, "KSNODETYPE_HEADPHONES"},
    {{STATIC_KSNODETYPE_LINE_CONNECTOR}, "KSNODETYPE_LINE_CONNECTOR"},
    {{STATIC_KSNODETYPE_SPDIF_INTERFACE}, "KSNODETYPE_SPDIF_INTERFACE"},
};

}  // namespace

std::string win32ErrorText(DWORD code) {
    const std::string text = systemText(code);
    return text.empty() ? format("%lu", static_cast<unsigned long>(code))
                        : format("%lu (%s)", static_cast<unsigned long>(code), text.c_str());
}

std::string hresultText(HRESULT hr) {
    const std::string text = systemText(static_cast<DWORD>(hr));
    // HRESULT is signed; going through DWORD keeps a failure code at eight hex digits.
    const unsigned long value = static_cast<unsigned long>(static_cast<DWORD>(hr));
    return text.empty() ? format("0x%08lX", value) : format("0x%08lX (%s)", value, text.c_str());
}

namespace {
const char* knownName(const GUID& g) {
    for (const NamedGuid& n : kNames)
        if (qav::ks::SameGuid(n.guid, g)) return n.name;
    return nullptr;
}
std::string plainGuid(const GUID& g) {
    // The first two bytes of Data4 form the fourth group, the other six the last.
    return format("{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g.Data1),
                              g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
}
}  // namespace

std::string guidText(const GUID& g) {
    // The wildcard is tested before the table, so it is never printed as a row of zeros.
    if (qav::ks::SameGuid(g, qav::ks::kWildcard)) return "(any)";
    const char* name = knownName(g);
    return name ? plainGuid(g) + " " + name : plainGuid(g);
}

std::string guidName(const GUID& g) {
    if (qav::ks::SameGuid(g, qav::ks::kWildcard)) return "(any)";
    const char* name = knownName(g);
    return name ? name : plainGuid(g);
}

}  // namespace qavplay::diag
