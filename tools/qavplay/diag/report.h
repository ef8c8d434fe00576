// The text of `qavplay diag`: plain lines on stdout, indented by section, and one line for each
// failure found, marked so that a reader (or grep) finds every one of them at once.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace qavplay::diag {

class Report {
public:
    using Sink = std::function<void(const std::string& line)>;
    explicit Report(Sink sink) : m_sink(std::move(sink)) {}

    // A line at `depth` (two spaces a level).
    void line(int depth, const std::string& text);
    // A failure: "FAIL: " before the text, counted. One line says what failed and, where the
    // report can tell, why and what to check.
    void failure(int depth, const std::string& text);
    int failures() const { return m_failures; }

private:
    Sink m_sink;
    int m_failures = 0;
};

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string utf8(const std::wstring& text);
// "32 (The process cannot access the file ...)": the code and the system's text for it.
std::string win32ErrorText(DWORD code);
// "0x80070490 (Element not found.)"; the text where the system has one.
std::string hresultText(HRESULT hr);
// "{6994AD04-93EF-11D0-A3CC-00A0C9223196} KSCATEGORY_AUDIO": the name added for the GUIDs of
// Kernel Streaming audio that the report knows; "(any)" for the all-zero wildcard.
std::string guidText(const GUID& guid);
// The name alone where the report knows one, else the GUID.
std::string guidName(const GUID& guid);

}  // namespace qavplay::diag
