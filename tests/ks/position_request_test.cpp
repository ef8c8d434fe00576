// The position request that a thread keeps and reuses: the device's answer every time, no
// handle left per request, a bounded wait for a device that does not answer, and a request
// that is fit for the next call after it gave up.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ks/position_request.h"
#include "sim_fixture.h"
#include "support/handle_count.h"
#include "support/trace_capture.h"

using namespace qavtest;
using qav::ks::AudioPositionRequest;
using qavsim::Req;

namespace {

class PositionRequest : public SimDac {
protected:
    // A running render pin on the manual clock, with `frames` frames written and completed.
    CKsAudPin* RunningPin(size_t frames) {
        dac().setClock(qavsim::Clock::Manual);
        CKsAudPin* pPin = RenderPin();
        if (!pPin || pPin->SetState(KSSTATE_RUN) != S_OK) return nullptr;
        std::vector<DWORD> samples(frames * 2, 0);
        KSSTREAM_HEADER header{};
        header.Size = sizeof(header);
        header.FrameExtent = header.DataUsed = static_cast<ULONG>(samples.size() * sizeof(DWORD));
        header.Data = samples.data();
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        pPin->WriteData(&header, &ov);
        dac().completeNextWrite();
        WaitForSingleObject(ov.hEvent, 5000);
        CloseHandle(ov.hEvent);
        return pPin;
    }
};

TEST_F(PositionRequest, OneInstanceAnswersEveryRequestAndLeavesNoHandleBehind) {
    CKsAudPin* pPin = RunningPin(256);
    ASSERT_NE(pPin, nullptr);
    AudioPositionRequest request;
    ASSERT_TRUE(request.IsReady());
    // Counted in the system's table: GetProcessHandleCount answers 0 under Wine.
    const size_t handlesBefore = ProcessHandleCount();
    ASSERT_GT(handlesBefore, 0u);
    for (int i = 0; i < 1000; ++i) {
        KSAUDIO_POSITION position{};
        ASSERT_EQ(pPin->GetPosition(&position, request), S_OK);
        ASSERT_EQ(position.WriteOffset, dac().position().writeOffset);
        ASSERT_EQ(position.PlayOffset, dac().position().playOffset);
    }
    EXPECT_LE(ProcessHandleCountSettled(handlesBefore), handlesBefore + kWineOnDemandHandles);
    EXPECT_EQ(Requests(Req::GetPosition).size(), 1000u);
}

TEST_F(PositionRequest, ADeviceThatNeverAnswersCostsOneBoundAndTheRequestStaysUsable) {
    CKsAudPin* pPin = RunningPin(128);
    ASSERT_NE(pPin, nullptr);
    AudioPositionRequest request;
    qavsim::Fault stuck;
    stuck.pendForever = true;
    dac().setFault(Req::GetPosition, stuck);

    TraceCapture trace(1);
    KSAUDIO_POSITION position{};
    position.WriteOffset = 77;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(pPin->GetPosition(&position, request), E_FAIL);
    const ULONGLONG elapsed = GetTickCount64() - start;
    // Given up after the bound, not before; the upper end only says that it returned at all.
    EXPECT_GE(elapsed + 20, qav::ks::kDeviceRequestTimeoutMs);
    EXPECT_LT(elapsed, 20u * qav::ks::kDeviceRequestTimeoutMs);
    EXPECT_EQ(trace.count("CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x00000102"), 1u);
    EXPECT_EQ(trace.count("Failed to retrieve audio stream position - 0x80004005"), 1u);
    // Cancelled and completed before the call returned: the device holds nothing of it.
    EXPECT_FALSE(dac().cancel(pPin->m_hKsObject.get(), nullptr));

    dac().clearFaults();
    EXPECT_EQ(pPin->GetPosition(&position, request), S_OK);
    EXPECT_EQ(position.WriteOffset, 128u);
}

TEST_F(PositionRequest, ALateAnswerWithinTheBoundIsTheAnswer) {
    CKsAudPin* pPin = RunningPin(64);
    ASSERT_NE(pPin, nullptr);
    qavsim::Fault late;
    late.completeLateMs = 50;
    dac().setFault(Req::GetPosition, late);
    AudioPositionRequest request;
    for (int i = 0; i < 3; ++i) {
        KSAUDIO_POSITION position{};
        ASSERT_EQ(pPin->GetPosition(&position, request), S_OK);
        EXPECT_EQ(position.WriteOffset, 64u);
    }
    EXPECT_EQ(Requests(Req::GetPosition).back().result, static_cast<DWORD>(ERROR_IO_PENDING));
    dac().clearFaults();
}

TEST_F(PositionRequest, TwoThreadsEachWithTheirOwnInstanceAskAtOnce) {
    CKsAudPin* pPin = RunningPin(512);
    ASSERT_NE(pPin, nullptr);
    auto ask = [pPin](int* failures) {
        AudioPositionRequest request;
        for (int i = 0; i < 300; ++i) {
            KSAUDIO_POSITION position{};
            if (pPin->GetPosition(&position, request) != S_OK || position.WriteOffset != 512u) ++*failures;
        }
    };
    int failuresA = 0;
    int failuresB = 0;
    std::thread a(ask, &failuresA);
    std::thread b(ask, &failuresB);
    a.join();
    b.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
}

TEST_F(PositionRequest, TheFormWithoutAnInstanceStillWorksAndANullRecordSendsNothing) {
    CKsAudPin* pPin = RunningPin(32);
    ASSERT_NE(pPin, nullptr);
    KSAUDIO_POSITION position{};
    EXPECT_EQ(pPin->GetPosition(&position), S_OK);
    EXPECT_EQ(position.WriteOffset, 32u);
    AudioPositionRequest request;
    const size_t before = Requests(Req::GetPosition).size();
    EXPECT_EQ(pPin->GetPosition(nullptr, request), E_INVALIDARG);
    EXPECT_EQ(pPin->GetPosition(nullptr), E_INVALIDARG);
    EXPECT_EQ(Requests(Req::GetPosition).size(), before);
}

}  // namespace
