// A request abandoned while pending (as after a failed wait) is cancelled and waited for
// before its OVERLAPPED and event go away.
#include <gtest/gtest.h>

#include <vector>

#include "ks/overlapped_request.h"
#include "sim_fixture.h"

using namespace qavtest;
using qav::ks::OverlappedRequest;
using qavsim::Req;

namespace {

class PendingRequest : public SimDac {};

TEST_F(PendingRequest, IsCancelledAndCompletedBeforeItsRecordDies) {
    dac().setClock(qavsim::Clock::Manual);
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    ASSERT_EQ(pPin->SetState(KSSTATE_RUN), S_OK);
    qavsim::Fault stuck;
    stuck.pendForever = true;
    dac().setFault(Req::GetPosition, stuck);

    KSPROPERTY property{};
    property.Set = qav::ks::kPropSetAudio;
    property.Id = KSPROPERTY_AUDIO_POSITION;
    property.Flags = KSPROPERTY_TYPE_GET;
    KSAUDIO_POSITION position{};
    std::vector<DWORD> samples(128, 0x12345678);
    KSSTREAM_HEADER header{};
    header.Size = sizeof(header);
    header.FrameExtent = header.DataUsed = static_cast<ULONG>(samples.size() * sizeof(DWORD));
    header.Data = samples.data();
    {
        OverlappedRequest positionRequest;
        OverlappedRequest writeRequest;
        ASSERT_TRUE(positionRequest.HasEvent());
        DWORD cb = 0;
        EXPECT_FALSE(positionRequest.Issue(pPin->m_hKsObject.get(), IOCTL_KS_PROPERTY, &property, sizeof(property),
                                           &position, sizeof(position), &cb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_FALSE(writeRequest.Issue(pPin->m_hKsObject.get(), IOCTL_KS_WRITE_STREAM, nullptr, 0, &header, header.Size,
                                        &cb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(dac().pendingWrites(), 1u);
    }
    // The device has let go of both: nothing is left to cancel, and the write ended aborted.
    EXPECT_FALSE(dac().cancel(pPin->m_hKsObject.get(), nullptr));
    EXPECT_EQ(dac().pendingWrites(), 0u);
    ASSERT_EQ(dac().writes().size(), 1u);
    EXPECT_EQ(dac().writes()[0].result, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    dac().clearFaults();
}

TEST_F(PendingRequest, ARequestRefusedAtOnceIsNotWaitedFor) {
    KSPROPERTY property{};
    DWORD cb = 0;
    OverlappedRequest request;
    EXPECT_FALSE(request.Issue(INVALID_HANDLE_VALUE, IOCTL_KS_PROPERTY, &property, sizeof(property), nullptr, 0, &cb));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Leaving the scope must not wait for a completion that will never come.
}

}  // namespace
