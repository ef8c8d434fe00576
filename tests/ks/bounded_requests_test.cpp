// A device that stops answering costs each synchronous request one bound, after which the
// request is cancelled and waited for and the call takes its failure path; a pin count that
// cannot be true does not drive the pin loop past the limit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ks/property_request.h"
#include "support/driver_access.h"
#include "sim_fixture.h"
#include "support/trace_capture.h"

using namespace qavtest;
using qav::ks::kDeviceRequestTimeoutMs;
using qavsim::Req;

namespace {

class BoundedRequests : public SimDac {
protected:
    static void NeverAnswer(Req kind) {
        qavsim::Fault stuck;
        stuck.pendForever = true;
        dac().setFault(kind, stuck);
    }
    // Runs `call` and says whether it took one bound or a little more, not less and not for
    // ever (the upper end is generous: it only tells a bounded wait from a hang).
    static void ExpectBounded(const std::function<void()>& call, unsigned bounds = 1) {
        const ULONGLONG start = GetTickCount64();
        call();
        const ULONGLONG elapsed = GetTickCount64() - start;
        EXPECT_GE(elapsed + 20, ULONGLONG{bounds} * kDeviceRequestTimeoutMs);
        EXPECT_LT(elapsed, ULONGLONG{bounds} * kDeviceRequestTimeoutMs + 10000);
    }
    // No request of this test is still held by the device.
    static void ExpectNothingPending(HANDLE h) { EXPECT_FALSE(dac().cancel(h, nullptr)); }
};

TEST_F(BoundedRequests, AFilterWhosePropertiesAreNeverAnsweredIsDropped) {
    NeverAnswer(Req::PinProperty);
    TraceCapture trace(1);
    ExpectBounded([&] { EXPECT_EQ(Enumerate(), E_FAIL); });
    EXPECT_EQ(trace.count("CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x00000102"), 1u);
    EXPECT_EQ(trace.count("Failed to retrieve count of pins in audio filter"), 1u);
    EXPECT_EQ(trace.count("No valid pins found on the filter"), 1u);
    EXPECT_EQ(FirstFilter(), nullptr);
    // The request was let go of before the filter's handle was closed (the fixture checks
    // that nothing is left open).
    const auto pinRequests = Requests(Req::PinProperty);
    ASSERT_EQ(pinRequests.size(), 1u);
    EXPECT_EQ(pinRequests[0].result, static_cast<DWORD>(ERROR_IO_PENDING));
    dac().clearFaults();
}

TEST_F(BoundedRequests, InitOfADeviceThatNeverAnswersFailsWithTheEnumerationText) {
    NeverAnswer(Req::PinProperty);
    {
        Driver driver;
        ExpectBounded([&] { EXPECT_EQ(driver->init(nullptr), ASIOFalse); });
        char text[128] = {};
        driver->getErrorMessage(text);
        EXPECT_STREQ(text, "ASIO QAV_DAC Driver Enum Failure!");
    }
    dac().clearFaults();
}

TEST_F(BoundedRequests, PinRequestsThatAreNeverAnsweredFailOrAreDroppedAfterTheBound) {
    dac().setClock(qavsim::Clock::Manual);
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    const HANDLE hPin = pPin->m_hKsObject.get();

    // The control word's outcome is not looked at: TRUE, one bound later, nothing left pending.
    NeverAnswer(Req::DacControl);
    ExpectBounded([&] { EXPECT_TRUE(pPin->SetDacControl(DAC_CONTROL_PCM)); });
    ExpectNothingPending(hPin);

    NeverAnswer(Req::SetState);
    TraceCapture trace(1);
    ExpectBounded([&] { EXPECT_EQ(pPin->SetState(KSSTATE_RUN), E_FAIL); });
    EXPECT_EQ(pPin->m_eState, KSSTATE_STOP);
    EXPECT_EQ(trace.count("Failed to Set Pin State"), 1u);
    ExpectNothingPending(hPin);

    // Closing still closes: the stop state is given up after the bound, then the handle goes.
    ExpectBounded([&] { pPin->ClosePin(); });
    EXPECT_FALSE(qav::ks::HandleIsValid(pPin->m_hKsObject));
    for (const auto& r : Requests(Req::DacControl)) EXPECT_TRUE(r.overlapped);
    dac().clearFaults();
}

TEST_F(BoundedRequests, APinCountOfAllOnesReadsNoPinPastTheLimit) {
    ULONG cAll = 0xFFFFFFFFu;
    std::vector<BYTE> count(sizeof(cAll));
    std::memcpy(count.data(), &cAll, sizeof(cAll));
    dac().setPropertyFault(KSPROPERTY_PIN_CTYPES, qavsim::Fault{}, count);

    // The audio filter, as the driver enumerates it: the device's real pins are still found.
    TraceCapture trace(1);
    ASSERT_EQ(Enumerate(), S_OK);
    ASSERT_NE(FirstFilter(), nullptr);
    EXPECT_EQ(FirstFilter()->m_listRenderSinkPins.GetCount(), 1u);
    EXPECT_EQ(trace.count("Pin count 4294967295 of the filter is past the limit; only the first 256 pins are read"),
              1u);

    // The plain filter's own enumeration is capped the same way (it keeps a pin object for
    // every id, also one whose properties cannot be read).
    HRESULT hr = E_FAIL;
    CKsFilter plain(qavsim::Dac::defaultDevice().path.c_str(), &hr);
    m_enum.reset();  // the exclusive open needs the driver's filter closed
    ASSERT_EQ(plain.Instantiate(), S_OK);
    EXPECT_EQ(plain.EnumeratePins(), S_OK);
    EXPECT_EQ(plain.m_listPins.GetCount(), qav::ks::kMaxPinFactories);

    ULONG ulHighest = 0;
    for (const auto& r : Requests(Req::PinProperty)) {
        if (r.propertyId != KSPROPERTY_PIN_CTYPES && r.pinId > ulHighest) ulHighest = r.pinId;
    }
    EXPECT_EQ(ulHighest, qav::ks::kMaxPinFactories - 1);
    dac().clearFaults();
}

TEST_F(BoundedRequests, AReplySizePastTheLimitIsNotAllocatedAndThePropertyFails) {
    // A data-range reply one byte past the limit: the size query says so, and that is all that
    // is asked. A reply of exactly the limit is still read.
    for (ULONG cbReply : {qav::ks::kMaxPropertyReplyBytes + 1, qav::ks::kMaxPropertyReplyBytes}) {
        dac().reset();
        std::vector<BYTE> reply(cbReply, 0);
        const ULONG header[2] = {cbReply, 0};
        std::memcpy(reply.data(), header, sizeof(header));
        dac().setPropertyFault(KSPROPERTY_PIN_DATARANGES, qavsim::Fault{}, reply);
        HRESULT hr = E_FAIL;
        CKsFilter filter(qavsim::Dac::defaultDevice().path.c_str(), &hr);
        ASSERT_EQ(filter.Instantiate(), S_OK);
        PKSMULTIPLE_ITEM pItem = nullptr;
        ULONG cb = 0;
        hr = filter.GetPinPropertyMulti(0, qav::ks::kPropSetPin, KSPROPERTY_PIN_DATARANGES, &pItem, &cb);
        qav::ks::HeapBlock<KSMULTIPLE_ITEM> owned(pItem);
        size_t cAsked = 0;
        for (const auto& r : Requests(Req::PinProperty)) cAsked += r.propertyId == KSPROPERTY_PIN_DATARANGES;
        if (cbReply > qav::ks::kMaxPropertyReplyBytes) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(pItem, nullptr);
            EXPECT_EQ(cAsked, 1u);
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(cb, cbReply);
            EXPECT_EQ(cAsked, 2u);
        }
    }
    dac().clearFaults();
}

}  // namespace
