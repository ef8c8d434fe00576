// Trace levels and the entry/exit lines of the kernel-streaming classes.
//
// Every traced method opens one of the two scopes below with its "Class::Method" name: the
// scope emits "<name>() Enter" at once and exactly one leave line however the method returns,
// so no early return can lose or double it. All of it costs one comparison per line while the
// threshold is below 6.
#pragma once

#include <windows.h>

#include "com/trace.h"

namespace qav::ks {

constexpr LONG kTraceFailure = 1;   // a request, handle, allocation or list operation failed
constexpr LONG kTraceProperty = 3;  // one pin property could not be read during pin set-up
constexpr LONG kTraceNotFound = 4;  // a search or enumeration found nothing or could not go on
constexpr LONG kTraceNote = 5;      // alias state, a render pin made, an unknown communication
constexpr LONG kTraceCall = 6;      // entry and exit of methods

inline unsigned TraceHr(HRESULT hr) { return static_cast<unsigned>(hr); }

// For methods that report an HRESULT: the leave line carries the value of `hr` at the way out
// (for a constructor, the variable whose value it stores through phr).
class TraceResultScope {
public:
    TraceResultScope(const wchar_t* pszCall, const wchar_t* pszName, const HRESULT& hr)
        : m_pszName(pszName), m_hr(hr) {
        TraceMessage(kTraceCall, L"%s Enter", pszCall);
    }
    ~TraceResultScope() { TraceMessage(kTraceCall, L"%s Leave, returning %#08x", m_pszName, TraceHr(m_hr)); }
    TraceResultScope(const TraceResultScope&) = delete;
    TraceResultScope& operator=(const TraceResultScope&) = delete;

private:
    const wchar_t* m_pszName;
    const HRESULT& m_hr;
};

// For methods that report no HRESULT: "%s Leave" with the name as on entry.
class TraceScope {
public:
    explicit TraceScope(const wchar_t* pszCall) : m_pszCall(pszCall) {
        TraceMessage(kTraceCall, L"%s Enter", pszCall);
    }
    ~TraceScope() { TraceMessage(kTraceCall, L"%s Leave", m_pszCall); }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    const wchar_t* m_pszCall;
};

}  // namespace qav::ks

// KS_TRACE_RESULT(L"CKsPin::SetState", hr) traces "CKsPin::SetState() Enter" now and
// "CKsPin::SetState Leave, returning <hr>" when the scope ends.
#define KS_TRACE_RESULT(name, hr) ::qav::ks::TraceResultScope ksTraceScope_(name L"()", name, hr)
// KS_TRACE(L"CKsPin::ClosePin") traces "CKsPin::ClosePin() Enter" and "CKsPin::ClosePin() Leave".
#define KS_TRACE(name) ::qav::ks::TraceScope ksTraceScope_(name L"()")
