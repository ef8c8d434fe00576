/*
 * Exercises CKsIrpTarget's static request and close helpers against the simulated DAC, checking
 * the returned result together with what happens to the caller's byte count or handle. Requests go
 * either to a handle that is refused before the device sees it, or to a filter opened on the
 * default device.
 */
#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "support/trace_capture.h"

using namespace qavtest;

namespace {

class IrpTarget : public SimDac {};

TEST_F(IrpTarget, NoHandleSendsNothingAndLeavesTheCountAlone) {
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        TraceCapture trace(1);
        KSPROPERTY property{};
        ULONG cb = 77;
        EXPECT_EQ(CKsIrpTarget::SyncIoctl(h, IOCTL_KS_PROPERTY, &property, sizeof(property), nullptr, 0, &cb), E_FAIL);
        // The 77 put in beforehand shows that a refused handle leaves the count unwritten, not
        // zeroed.
        EXPECT_EQ(cb, 77u);
        EXPECT_EQ(trace.count("CKsIrpTarget::SyncIoctl Invalid Handle"), 1u);
    }
    EXPECT_TRUE(dac().requests().empty());
}

TEST_F(IrpTarget, OnlyAPropertySizeQueryMayAnswerWithTheSizeNeeded) {
    for (auto answer : {qavsim::SizeQueryAnswer::MoreData, qavsim::SizeQueryAnswer::InsufficientBuffer}) {
        dac().reset();
        dac().setSizeQueryAnswer(answer);
        HRESULT hr = E_FAIL;
        CKsFilter filter(qavsim::Dac::defaultDevice().path.c_str(), &hr);
        ASSERT_EQ(filter.Instantiate(), S_OK);
        KSP_PIN request{};
        request.Property.Set = qav::ks::kPropSetPin;
        request.Property.Id = KSPROPERTY_PIN_DATARANGES;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        ULONG cb = 0;
        EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter.m_hKsObject.get(), IOCTL_KS_PROPERTY, &request, sizeof(request), nullptr, 0,
                                          &cb),
                  S_OK);
        // One multiple-item header plus one audio range: 8 + 88 = 96 bytes.
        EXPECT_EQ(cb, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
        // With an output buffer too small it is a plain failure.
        BYTE small[4];
        // Overwrites the 96 left by the size query, so the 0 below must come from the failing
        // call.
        cb = 77;
        EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter.m_hKsObject.get(), IOCTL_KS_PROPERTY, &request, sizeof(request), small,
                                          sizeof(small), &cb),
                  E_FAIL);
        EXPECT_EQ(cb, 0u);
    }
}

TEST_F(IrpTarget, SafeCloseHandleClosesOnce) {
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(h));
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    h = nullptr;
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(h));
    EXPECT_EQ(h, nullptr);

    h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // SafeCloseHandle overwrites h, so the old value is kept to probe the closed event; still open
    // and unsignalled, it would give WAIT_TIMEOUT.
    HANDLE copy = h;
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(h));
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(h));
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_FAILED);  // really closed
}

}  // namespace
