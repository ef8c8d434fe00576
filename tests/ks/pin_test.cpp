#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ks/dac_control.h"
#include "sim_fixture.h"
#include "support/trace_capture.h"

using namespace qavtest;
using qavsim::Req;

namespace {

class Pin : public SimDac {};

// One write of `frames` stereo 32-bit frames, and what it takes to keep it alive until done.
struct Write {
    explicit Write(size_t frames) : data(frames * 2) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<DWORD>(0x01000000u + i);
        header.Size = sizeof(header);
        header.FrameExtent = static_cast<ULONG>(data.size() * sizeof(DWORD));
        header.DataUsed = header.FrameExtent;
        header.Data = data.data();
        ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~Write() { CloseHandle(ov.hEvent); }
    std::vector<DWORD> data;
    KSSTREAM_HEADER header{};
    OVERLAPPED ov{};
};

TEST_F(Pin, StreamingRequestsReachTheDeviceInOrder) {
    dac().setClock(qavsim::Clock::Manual);
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    HANDLE hPin = pPin->m_hKsObject.get();

    EXPECT_TRUE(pPin->SetDacControl(DAC_CONTROL_PCM));
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), S_OK);
    EXPECT_EQ(pPin->m_eState, KSSTATE_RUN);

    Write write(256);
    ASSERT_EQ(pPin->WriteData(&write.header, &write.ov), S_OK);  // pending on the manual clock
    EXPECT_EQ(dac().pendingWrites(), 1u);
    EXPECT_EQ(WaitForSingleObject(write.ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(dac().completeNextWrite());
    EXPECT_EQ(WaitForSingleObject(write.ov.hEvent, 1000), WAIT_OBJECT_0);
    ASSERT_EQ(dac().writes().size(), 1u);
    EXPECT_EQ(dac().writes()[0].data.size(), write.data.size() * sizeof(DWORD));
    EXPECT_EQ(std::memcmp(dac().writes()[0].data.data(), write.data.data(), write.data.size() * sizeof(DWORD)), 0);

    KSAUDIO_POSITION position{};
    ASSERT_EQ(pPin->GetPosition(&position), S_OK);
    EXPECT_EQ(position.WriteOffset, dac().position().writeOffset);
    EXPECT_EQ(position.WriteOffset, 256u);

    pPin->SetDacControl(DAC_CONTROL_END);
    pPin->ClosePin();
    EXPECT_FALSE(qav::ks::HandleIsValid(pPin->m_hKsObject));
    EXPECT_EQ(pPin->m_eState, KSSTATE_STOP);

    // As the device saw them, after the pin was created.
    std::vector<qavsim::LoggedRequest> seen;
    for (const auto& r : dac().requests()) {
        if (r.handle == hPin) seen.push_back(r);
    }
    struct Expected {
        Req kind;
        DWORD value;
    };
    const Expected expected[] = {{Req::CreatePin, 0},
                                 {Req::DacControl, DAC_CONTROL_PCM}, {Req::SetState, KSSTATE_RUN},
                                 {Req::WriteStream, 256 * 8},       {Req::GetPosition, 0},
                                 {Req::DacControl, DAC_CONTROL_END}, {Req::SetState, KSSTATE_STOP},
                                 {Req::ClosePin, 0}};
    ASSERT_EQ(seen.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].kind, expected[i].kind) << "request " << i;
        if (expected[i].value) {
            EXPECT_EQ(seen[i].value, expected[i].value) << "request " << i;
        }
    }
    EXPECT_EQ(seen[1].inSize, sizeof(DAC_CONTROL_RECORD));
    EXPECT_TRUE(seen[1].overlapped);  // waited for by the driver, within the bound of every request
    EXPECT_EQ(seen[3].outSize, sizeof(KSSTREAM_HEADER));
    EXPECT_TRUE(seen[3].overlapped);
    const auto records = dac().dacControlRecords();
    ASSERT_EQ(records.size(), 2u);
    DAC_CONTROL_RECORD record;
    std::memcpy(&record, records[1].data(), sizeof(record));
    EXPECT_EQ(record.ControlWord, DAC_CONTROL_END);
    EXPECT_EQ(record.Zero, 0u);

    // Closed: a second close sends nothing, a write fails and says so.
    const size_t before = dac().requests().size();
    pPin->ClosePin();
    EXPECT_EQ(dac().requests().size(), before);
    TraceCapture trace(1);
    Write late(16);
    EXPECT_EQ(pPin->WriteData(&late.header, &late.ov), E_FAIL);
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_TRUE(StartsWith(trace.lines()[0], "CKsPin::WriteData's DeviceIoControl Failed!  Error=0x"));
    // Closing does not forget the pin: it is found and instantiated again.
    const auto format = RenderFormat(48000);
    EXPECT_EQ(FirstFilter()->CreateRenderPin(AsWfx(format), FALSE), pPin);
}

TEST_F(Pin, FailedRequestsGiveTheirResultsAndLines) {
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    TraceCapture trace(1);

    dac().setFault(Req::SetState, {ERROR_BAD_COMMAND});
    EXPECT_EQ(pPin->SetState(KSSTATE_RUN), E_FAIL);
    EXPECT_EQ(pPin->m_eState, KSSTATE_STOP);
    EXPECT_EQ(trace.count("Failed to Set Pin State"), 1u);

    dac().setFault(Req::DacControl, {ERROR_GEN_FAILURE});
    EXPECT_TRUE(pPin->SetDacControl(DAC_CONTROL_DSD));

    dac().setFault(Req::GetPosition, {ERROR_GEN_FAILURE});
    KSAUDIO_POSITION position{};
    EXPECT_EQ(pPin->GetPosition(&position), E_FAIL);
    EXPECT_EQ(trace.count("Failed to retrieve audio stream position - 0x80004005"), 1u);
    dac().clearFaults();
}

TEST_F(Pin, AQueryTheDeviceCompletesLaterIsJudgedByItsOutcome) {
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    KSAUDIO_POSITION position{};

    qavsim::Fault late;
    late.completeLateMs = 30;
    dac().setFault(Req::GetPosition, late);
    EXPECT_EQ(pPin->GetPosition(&position), S_OK);
    EXPECT_EQ(Requests(Req::GetPosition).back().result, static_cast<DWORD>(ERROR_IO_PENDING));

    // A request that pends and is then cancelled failed: it is not reported as a success.
    qavsim::Fault stuck;
    stuck.pendForever = true;
    dac().setFault(Req::GetPosition, stuck);
    HANDLE hPin = pPin->m_hKsObject.get();
    std::thread canceller([hPin] {
        for (int i = 0; i < 500 && !dac().cancel(hPin, nullptr); ++i) Sleep(2);
    });
    TraceCapture trace(1);
    EXPECT_EQ(pPin->GetPosition(&position), E_FAIL);
    canceller.join();
    EXPECT_EQ(trace.count("Failed to retrieve audio stream position - 0x80004005"), 1u);
    dac().clearFaults();
}

TEST_F(Pin, ARefusedPinCreationGivesTheDevicesErrorAsHresult) {
    ASSERT_EQ(Enumerate(), S_OK);
    dac().setFault(Req::CreatePin, {ERROR_NO_MATCH});
    TraceCapture trace(5);
    const auto format = RenderFormat(44100);
    EXPECT_EQ(FirstFilter()->CreateRenderPin(AsWfx(format), FALSE), nullptr);
    EXPECT_EQ(trace.count("Failed to instantiate pin. hr=0x80070491"), 2u);  // the choice, then the fallback
    EXPECT_EQ(trace.count("Failed to instantiate Render Pin"), 1u);
    EXPECT_FALSE(trace.contains("Could not find a Render pin that supports the given wave format"));
}

// KsCreatePin not found (ks_user_library_test.cpp: no pin request then, and a new look-up at
// the next call) answers ERROR_FILE_NOT_FOUND: Instantiate gives it as 0x80070002 and traces
// it, and the next Instantiate creates the pin.
TEST_F(Pin, KsCreatePinNotFoundFailsInstantiateAndTheNextCallCreatesThePin) {
    ASSERT_EQ(Enumerate(), S_OK);
    CKsPin* pFirst = nullptr;
    ASSERT_TRUE(FirstFilter()->m_listRenderSinkPins.GetHead(&pFirst));
    CKsAudPin* pPin = static_cast<CKsAudPin*>(pFirst);
    const auto format = RenderFormat(44100);
    ASSERT_EQ(pPin->SetFormat(AsWfx(format)), S_OK);
    dac().setFault(Req::CreatePin, {ERROR_FILE_NOT_FOUND});
    TraceCapture trace(1);
    EXPECT_EQ(pPin->Instantiate(FALSE), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(trace.count("Failed to instantiate pin. hr=0x80070002"), 1u);
    EXPECT_FALSE(qav::ks::HandleIsValid(pPin->m_hKsObject));
    dac().clearFaults();
    EXPECT_EQ(pPin->Instantiate(FALSE), S_OK);
    EXPECT_TRUE(qav::ks::HandleIsValid(pPin->m_hKsObject));
}

TEST_F(Pin, InstantiatingAnOpenPinClosesTheOldHandleFirst) {
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    // The device allows one instance: the new one can be made only once the old one is gone.
    EXPECT_EQ(pPin->Instantiate(FALSE), S_OK);
    EXPECT_EQ(dac().openHandleCount(), 2u);
    EXPECT_EQ(Requests(qavsim::Req::ClosePin).size(), 1u);
    // The looped interface goes into the record; this pin does not offer it and is refused.
    EXPECT_EQ(pPin->Instantiate(TRUE), HRESULT_FROM_WIN32(ERROR_NO_MATCH));
    KSPIN_CONNECT connect;
    std::memcpy(&connect, dac().lastPinCreateRecord().data(), sizeof(connect));
    EXPECT_EQ(connect.Interface.Id, static_cast<ULONG>(KSINTERFACE_STANDARD_LOOPED_STREAMING));
    EXPECT_TRUE(pPin->m_bLooped);
}

TEST_F(Pin, APlainPinHasNoRecordAndCreatesNothing) {
    HRESULT hr = E_FAIL;
    m_enum = std::make_unique<CKsEnumFilters>(&hr);
    ASSERT_EQ(m_enum->EnumFilters(eKsFilterTypeUnknown, kDriverCategories, 2, TRUE, FALSE, TRUE), S_OK);
    CKsFilter* pFilter = nullptr;
    ASSERT_TRUE(m_enum->m_listFilters.GetHead(&pFilter));
    CKsPin* pPin = nullptr;
    ASSERT_TRUE(pFilter->m_listPins.GetHead(&pPin));
    EXPECT_EQ(pPin->Instantiate(FALSE), S_OK);
    EXPECT_FALSE(qav::ks::HandleIsValid(pPin->m_hKsObject));
    EXPECT_TRUE(Requests(Req::CreatePin).empty());
}

}  // namespace

namespace {

TEST_F(Pin, ADeviceThatVanishesMidStreamFailsEveryRequestAndLeaksNothing) {
    dac().setClock(qavsim::Clock::Manual);
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), S_OK);
    Write pending(64);
    ASSERT_EQ(pPin->WriteData(&pending.header, &pending.ov), S_OK);

    dac().removeDevice();
    // The write in flight is completed (as the I/O manager does for a removed device).
    EXPECT_EQ(WaitForSingleObject(pending.ov.hEvent, 1000), WAIT_OBJECT_0);
    Write next(64);
    EXPECT_EQ(pPin->WriteData(&next.header, &next.ov), E_FAIL);
    KSAUDIO_POSITION position{};
    EXPECT_EQ(pPin->GetPosition(&position), E_FAIL);
    EXPECT_TRUE(pPin->SetDacControl(DAC_CONTROL_END));
    pPin->ClosePin();
    EXPECT_FALSE(qav::ks::HandleIsValid(pPin->m_hKsObject));
    EXPECT_EQ(pPin->m_eState, KSSTATE_RUN);  // the stop state could not be set
}

}  // namespace
