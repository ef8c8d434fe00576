// With the threshold at 6, a traced method gives its Enter line and exactly one Leave line on
// every way out, early failures included.
#include <gtest/gtest.h>

#include <functional>

#include "sim_fixture.h"
#include "support/trace_capture.h"

using namespace qavtest;

namespace {

class TraceLines : public SimDac {};

// Matches by prefix because a Leave line with a result ends in a value that the table of cases
// does not state.
size_t CountStartingWith(const TraceCapture& trace, const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : trace.lines()) n += StartsWith(line, prefix) ? 1 : 0;
    return n;
}

TEST_F(TraceLines, EveryWayOutLeavesExactlyOnce) {
    const auto format = RenderFormat(44100);
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    CKsAudRenFilter* pFilter = FirstFilter();

    struct Case {
        const char* what;
        const char* method;  // "Class::Method"
        bool withResult;
        std::function<void()> call;
    };
    // The cases run in this order on one shared pin and filter. "pin closed" leaves the pin
    // without a handle, and both "pin closed twice" and "state set on a closed pin" depend on
    // that, so a case that needs the open pin belongs above it.
    const Case cases[] = {
        {"state set", "CKsPin::SetState", true, [&] { pPin->SetState(KSSTATE_RUN); }},
        {"position read", "CKsAudPin::GetPosition", true, [&] { KSAUDIO_POSITION p; pPin->GetPosition(&p); }},
        {"position without record", "CKsAudPin::GetPosition", true, [&] { pPin->GetPosition(nullptr); }},
        {"format without format", "CKsAudPin::SetFormat", true, [&] { pPin->SetFormat(nullptr); }},
        {"format test", "CKsAudPin::IsFormatSupported", false, [&] { pPin->IsFormatSupported(AsWfx(format)); }},
        {"viable pin", "CKsAudRenFilter::FindViablePin", false, [&] { pFilter->FindViablePin(AsWfx(format)); }},
        {"pin closed", "CKsPin::ClosePin", false, [&] { pPin->ClosePin(); }},
        {"pin closed twice", "CKsPin::ClosePin", false, [&] { pPin->ClosePin(); }},
        {"state set on a closed pin", "CKsPin::SetState", true, [&] { pPin->SetState(KSSTATE_RUN); }},
        {"request on no handle", "CKsIrpTarget::SyncIoctl", true,
         [&] { CKsIrpTarget::SyncIoctl(nullptr, IOCTL_KS_PROPERTY, nullptr, 0, nullptr, 0, nullptr); }},
        {"render pin made", "CKsAudRenFilter::CreateRenderPin", true,
         [&] { pFilter->CreateRenderPin(AsWfx(format), FALSE); }},
        {"render pin refused", "CKsAudRenFilter::CreateRenderPin", true,
         [&] {
             // Changes a copy of its own, so the format that the other cases share keeps its
             // channel count.
             auto eight = RenderFormat(44100);
             reinterpret_cast<WAVEFORMATEX*>(eight.data())->nChannels = 8;
             pFilter->CreateRenderPin(AsWfx(eight), FALSE);
         }},
        {"enumeration without classes", "CKsEnumFilters::EnumFilters", true,
         [&] { HRESULT hr; CKsEnumFilters e(&hr); e.EnumFilters(1, nullptr, 0, TRUE, FALSE, TRUE); }},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the counts to that one call. Nested calls are traced
        // too, for instance the SetState inside ClosePin, which is why lines are counted by method
        // name and not in total.
        TraceCapture trace(6);
        c.call();
        const std::string method = c.method;
        EXPECT_EQ(trace.count(method + "() Enter"), 1u) << c.what;
        // The two kinds of Leave line differ in shape: "CKsPin::SetState Leave, returning "
        // followed by the result, and "CKsPin::ClosePin() Leave" without one.
        EXPECT_EQ(CountStartingWith(trace, c.withResult ? method + " Leave, returning " : method + "() Leave"), 1u)
            << c.what;
    }
}

TEST_F(TraceLines, LeaveLinesCarryTheResultInHex) {
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    TraceCapture trace(6);
    pPin->SetState(KSSTATE_RUN);
    pPin->ClosePin();
    pPin->SetState(KSSTATE_RUN);
    // Three SetState calls are traced here: the run, the stop that ClosePin makes, and the run on
    // the closed pin. Success prints as plain zeros, while a failure such as E_FAIL carries the 0x
    // prefix.
    EXPECT_EQ(trace.count("CKsPin::SetState Leave, returning 00000000"), 2u);  // run, then the close's stop
    EXPECT_EQ(trace.count("CKsPin::SetState Leave, returning 0x80004005"), 1u);
    // The one invalid handle comes from the last SetState, whose request gets as far as SyncIoctl
    // after the close.
    EXPECT_EQ(trace.count("CKsIrpTarget::SyncIoctl Invalid Handle"), 1u);
}

}  // namespace
