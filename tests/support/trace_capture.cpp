/*
 * Gathers debug output in process-wide state that the exception handler and TraceCapture share
 * under one mutex. The constructor creates the list, installs the handler and then sets the
 * threshold; from there the handler appends narrow debug prints, while lines, count and clear work
 * on the same list. The destructor takes it all down again, so one capture must end before the
 * next begins.
 */
#include "support/trace_capture.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "com/trace.h"

namespace qavtest {
namespace {

// DBG_PRINTEXCEPTION_C and its wide twin; the wide one is raised first by newer Windows.
constexpr DWORD kDbgPrint = 0x40010006;
constexpr DWORD kDbgPrintWide = 0x4001000A;

std::mutex g_mutex;
std::vector<std::string>* g_lines = nullptr;
PVOID g_handler = nullptr;

LONG CALLBACK OnException(PEXCEPTION_POINTERS info) {
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    if (rec->ExceptionCode == kDbgPrintWide) {
        // Let the narrow exception that follows carry the text, so no line is seen twice.
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (rec->ExceptionCode != kDbgPrint) return EXCEPTION_CONTINUE_SEARCH;
    const char* text = reinterpret_cast<const char*>(rec->ExceptionInformation[1]);
    // The length counts the terminator: "abc" arrives as 4, and the loop below trims it to 3 so
    // that count() can compare exactly.
    size_t len = static_cast<size_t>(rec->ExceptionInformation[0]);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_lines && text) {
        std::string s(text, len);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        g_lines->push_back(s);
    }
    // The exception is only observed, never handled here, so OutputDebugString's own handler still
    // ends it.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

TraceCapture::TraceCapture(long threshold) : m_oldThreshold(TraceThreshold) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines = new std::vector<std::string>;
    g_handler = AddVectoredExceptionHandler(1, OnException);
    TraceThreshold = threshold;
}

TraceCapture::~TraceCapture() {
    TraceThreshold = m_oldThreshold;
    std::lock_guard<std::mutex> lock(g_mutex);
    RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
    delete g_lines;
    g_lines = nullptr;
}

std::vector<std::string> TraceCapture::lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A copy, so the caller's lines outlive a later clear() or the capture itself.
    return *g_lines;
}

size_t TraceCapture::count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<size_t>(std::count(g_lines->begin(), g_lines->end(), line));
}

void TraceCapture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines->clear();
}

}  // namespace qavtest
