// The pin: state, writes with the OVERLAPPED protocol, the three clocks, position and the DAC
// control request.
#include "sim_fixture.h"

#include <cstdio>
#include <memory>

namespace simtest {
namespace {

using qavsim::Clock;

// Gives each test a pin created at 44100 Hz but not yet running; a test that writes sets the clock
// and the state itself.
class Stream : public SimTest {
protected:
    void SetUp() override {
        // The reset comes first, so that the pin is opened on a device with default settings.
        SimTest::SetUp();
        openPin(p);
    }
    void TearDown() override {
        // The base class expects no open handles, and p's destructor would run only after that
        // check.
        p.close();
        SimTest::TearDown();
    }
    OpenPin p;
};

TEST_F(Stream, PendingWriteCompletesThroughTheOverlappedProtocol) {
    // With the manual clock a write stays pending until completeNextWrite is called, so every step
    // between submit and completion can be looked at.
    dac().setClock(Clock::Manual);
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    Packet a(64, 0x11), b(64, 0x22);
    // The event is set by hand so that the zero wait below can time out only if submitting the
    // write has reset it.
    SetEvent(a.event);  // the request resets its event first
    ASSERT_EQ(submit(p.pin, a), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(submit(p.pin, b), static_cast<DWORD>(ERROR_IO_PENDING));
    // Internal holds the request's NTSTATUS and InternalHigh its byte count; GetOverlappedResult
    // turns the two into its result.
    EXPECT_EQ(a.ov.Internal, static_cast<ULONG_PTR>(ks::kStatusPending));
    EXPECT_EQ(WaitForSingleObject(a.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD bytes = 1;
    // Without waiting, a pending request gives ERROR_IO_INCOMPLETE rather than the
    // ERROR_IO_PENDING that submit returned.
    EXPECT_FALSE(GetOverlappedResult(p.pin, &a.ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(dac().pendingWrites(), 2u);

    ASSERT_TRUE(dac().completeNextWrite());
    EXPECT_EQ(a.ov.Internal, 0u);
    // The count is the size of the stream header, not the 512 bytes of audio it points to.
    EXPECT_EQ(a.ov.InternalHigh, sizeof(KSSTREAM_HEADER));
    EXPECT_EQ(WaitForSingleObject(b.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // in order
    EXPECT_TRUE(GetOverlappedResult(p.pin, &a.ov, &bytes, TRUE));
    EXPECT_EQ(bytes, sizeof(KSSTREAM_HEADER));

    // The argument is the error the oldest pending write completes with. That write is still
    // captured, so writes() holds two entries below.
    ASSERT_TRUE(dac().completeNextWrite(ERROR_IO_DEVICE));
    EXPECT_FALSE(GetOverlappedResult(p.pin, &b.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    // Both writes are done, and with an empty queue the call reports false.
    EXPECT_FALSE(dac().completeNextWrite());

    std::vector<qavsim::CapturedWrite> w = dac().writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].data, a.data);
    EXPECT_EQ(w[1].data, b.data);
    EXPECT_NE(w[0].completeQpc, 0);
    EXPECT_FALSE(w[0].changedInFlight);
}

TEST_F(Stream, CompletionStatusSurvivesGetOverlappedResult) {
    // Every error the device completes with comes back as itself through Wine's conversion.
    dac().setClock(Clock::Manual);
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    for (DWORD error : {ERROR_OPERATION_ABORTED, ERROR_DEVICE_REMOVED, ERROR_NOT_FOUND, ERROR_SET_NOT_FOUND,
                        ERROR_NO_MATCH, ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FUNCTION,
                        ERROR_BAD_COMMAND, ERROR_INVALID_USER_BUFFER, ERROR_NOACCESS, ERROR_GEN_FAILURE,
                        ERROR_IO_DEVICE, ERROR_ACCESS_DENIED, ERROR_NOT_READY, ERROR_SEM_TIMEOUT}) {
        // A new packet each round starts with a clean OVERLAPPED and event, so no result of the
        // round before can be mistaken for this one.
        Packet a(8);
        ASSERT_EQ(submit(p.pin, a), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(dac().completeNextWrite(error));
        DWORD bytes;
        EXPECT_FALSE(GetOverlappedResult(p.pin, &a.ov, &bytes, TRUE));
        EXPECT_EQ(GetLastError(), error);
    }
}

TEST_F(Stream, WritesAreCheckedAsAKsPinChecksThem) {
    dac().setClock(Clock::Manual);
    // The pin has not been set to run yet, so even a well-formed packet is refused.
    Packet stopped(8);
    EXPECT_EQ(submit(p.pin, stopped), static_cast<DWORD>(ERROR_BAD_COMMAND));
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    // Each case spoils one field of a valid packet of 16 frames, which is 128 bytes: DataUsed
    // becomes 136 against an extent of 128, or 124, which is not a multiple of the 8-byte frame.
    struct Case {
        const char* what;
        void (*edit)(Packet&);
        DWORD error;
    } cases[] = {
        {"header size", [](Packet& k) { k.header.Size = 40; }, ERROR_INVALID_USER_BUFFER},
        {"DataUsed past FrameExtent", [](Packet& k) { k.header.DataUsed = k.header.FrameExtent + 8; }, ERROR_INVALID_PARAMETER},
        {"part of a frame", [](Packet& k) { k.header.DataUsed -= 4; }, ERROR_INVALID_PARAMETER},
        {"no data", [](Packet& k) { k.header.Data = nullptr; }, ERROR_NOACCESS},
    };
    for (const Case& c : cases) {
        Packet k(16);
        c.edit(k);
        DWORD count;
        // submit passes header.Size as the buffer length, so it cannot serve the first case. There
        // the length stays right and only the Size field inside the header is wrong; the other
        // cases leave Size alone.
        const DWORD size = c.error == ERROR_INVALID_USER_BUFFER ? sizeof(KSSTREAM_HEADER) : k.header.Size;
        const DWORD error = devio::DeviceIoControl(p.pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &k.header, size, &count, &k.ov)
                                ? 0
                                : GetLastError();
        EXPECT_EQ(error, c.error) << c.what;
    }
    // A refused write must not stay in the queue, or the device would go on using a packet that
    // has been destroyed.
    EXPECT_EQ(dac().pendingWrites(), 0u);
}

TEST_F(Stream, StopAndCloseCancelWhatIsPending) {
    dac().setClock(Clock::Manual);
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    Packet a(8), b(8);
    ASSERT_EQ(submit(p.pin, a), static_cast<DWORD>(ERROR_IO_PENDING));
    // The stop itself completes the packet, with no call to completeNextWrite.
    ASSERT_EQ(setState(p.pin, KSSTATE_STOP), 0u);
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(p.pin, &a.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The offset reads zero after the stop, so the 8 frames of the cancelled packet are not
    // counted.
    EXPECT_EQ(dac().position().writeOffset, 0u);

    // The same pin can run again after a stop, and this time the close does the cancelling.
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    ASSERT_EQ(submit(p.pin, b), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(devio::CloseHandle(p.pin));
    // TearDown closes p again, so the handle closed here must be marked as gone.
    p.pin = INVALID_HANDLE_VALUE;
    // A zero timeout shows that the write had already completed when CloseHandle returned.
    EXPECT_EQ(WaitForSingleObject(b.event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // The pin handle is no longer there to pass to GetOverlappedResult, so the status is read
    // straight from the OVERLAPPED.
    EXPECT_EQ(b.ov.Internal, static_cast<ULONG_PTR>(0xC0000120));  // STATUS_CANCELLED
}

TEST_F(Stream, ImmediateClockCountsPositionInFrames) {
    dac().setClock(Clock::Immediate);
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    Packet a(100), b(28);
    // The call reports a pending write even with the immediate clock, so callers follow one
    // protocol whatever the clock.
    ASSERT_EQ(submit(p.pin, a), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(submit(p.pin, b), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(dac().waitForWrites(2, 1000));
    // Only two writes were made, so waiting for a third has to run into its 10 ms limit.
    EXPECT_FALSE(dac().waitForWrites(3, 10));
    DWORD bytes;
    EXPECT_TRUE(GetOverlappedResult(p.pin, &b.ov, &bytes, TRUE));
    // Only the second packet was waited for. Writes complete in order, so the first one's event
    // must be set already.
    EXPECT_EQ(WaitForSingleObject(a.event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    KSAUDIO_POSITION pos{};
    EXPECT_EQ(property(p.pin, ks::kPropsetAudio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, nullptr, 0, &pos,
                       sizeof(pos)),
              0u);
    // 100 + 28 = 128 frames; a position in bytes would read 1024.
    EXPECT_EQ(pos.WriteOffset, 128u);
    EXPECT_EQ(pos.PlayOffset, 128u);
}

TEST_F(Stream, DsdControlWordDoublesTheFrameRate) {
    EXPECT_EQ(dac().frameRate(), 44100u);
    EXPECT_EQ(dacControl(p.pin, ks::kDacControlDsd), 0u);
    EXPECT_EQ(dac().frameRate(), 88200u);
    // The end word leaves the rate as it is; only the PCM word takes it back to 44100.
    EXPECT_EQ(dacControl(p.pin, ks::kDacControlEnd), 0u);
    EXPECT_EQ(dac().frameRate(), 88200u);
    EXPECT_EQ(dacControl(p.pin, ks::kDacControlPcm), 0u);
    EXPECT_EQ(dac().frameRate(), 44100u);
    // The unknown word is refused but still logged, as the last entry of the list below shows.
    EXPECT_EQ(dacControl(p.pin, 0x1234), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    BYTE short_[100] = {};
    DWORD count;
    // This request fails with the same error but leaves no entry: five requests were made and four
    // words are logged.
    EXPECT_FALSE(devio::DeviceIoControl(p.pin, ks::kIoctlDacControl, short_, sizeof(short_), nullptr, 0, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(dac().dacControls(), (std::vector<DWORD>{ks::kDacControlDsd, ks::kDacControlEnd, ks::kDacControlPcm, 0x1234}));
}

// The real-time clock is drift-free: one packet reported 100 ms late does not push the ones
// after it, and no packet completes before its frames have played. The packets queue while the
// pin pauses, so that the clock starts with all of them in hand: each one's due time is then
// exact, and only how late after it the completion came depends on the machine.
TEST_F(Stream, RealTimeClockIsDriftFree) {
    dac().setClock(Clock::RealTime);
    ASSERT_EQ(setState(p.pin, KSSTATE_PAUSE), 0u);
    constexpr int kPackets = 20;
    constexpr DWORD kFrames = 441;  // 10 ms at 44100 Hz
    constexpr DWORD kLateMs = 100;
    qavsim::Fault late;
    // nth counts from 1, so the late packet is the one with index 4 in the loops below.
    late.nth = 5;
    late.completeLateMs = kLateMs;
    dac().setFault(qavsim::Req::WriteStream, late);
    // The device keeps pointers into each packet while its write is pending, so growing the vector
    // may move only the unique_ptrs and not the packets.
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < kPackets; ++i) {
        packets.push_back(std::make_unique<Packet>(kFrames));
        ASSERT_EQ(submit(p.pin, *packets.back()), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    LARGE_INTEGER freq, start, running;
    QueryPerformanceFrequency(&freq);
    // The two counter readings enclose the change to RUN, so the start of the device's clock must
    // lie between them.
    QueryPerformanceCounter(&start);
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    QueryPerformanceCounter(&running);
    // All 20 packets play in 20 x 441 = 8820 frames, or 200 ms, so 5 seconds is only a guard
    // against a hang.
    for (auto& k : packets) ASSERT_EQ(WaitForSingleObject(k->event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    std::vector<qavsim::CapturedWrite> w = dac().writes();
    ASSERT_EQ(w.size(), static_cast<size_t>(kPackets));
    // Multiplying before dividing keeps the precision of the integer arithmetic. At a 10 MHz
    // counter, 441 frames are 10000000 x 441 / 44100 = 100000 ticks.
    auto ticks = [&](LONGLONG frames) { return freq.QuadPart * frames / 44100; };
    const LONGLONG lateTicks = freq.QuadPart * kLateMs / 1000;
    // The clock started when the pin began to run.
    const LONGLONG epoch = w[0].dueQpc - ticks(kFrames);
    EXPECT_GE(epoch, start.QuadPart);
    EXPECT_LE(epoch, running.QuadPart);
    // Counted from the epoch, the fifth packet is due at 50 + 100 = 150 ms, while the sixth is
    // still due at 60 ms and the last at 200 ms.
    for (int i = 0; i < kPackets; ++i) {
        // Due when its frames have played from the epoch, not a period after the previous
        // completion: the late fifth packet moves only its own due time.
        const LONGLONG due = epoch + ticks((i + 1) * static_cast<LONGLONG>(kFrames)) + (i == 4 ? lateTicks : 0);
        // One tick of slack covers the rounding, as each conversion from frames to ticks drops its
        // fraction separately.
        EXPECT_NEAR(static_cast<double>(w[i].dueQpc), static_cast<double>(due), 1.0) << "packet " << i;
        EXPECT_GE(w[i].completeQpc, w[i].dueQpc) << "packet " << i << " completed before it was due";
        // This bound rests on the test's own reading of the counter, so it would catch a due time
        // that the device had worked out too early.
        EXPECT_GE(w[i].completeQpc, start.QuadPart + ticks((i + 1) * static_cast<LONGLONG>(kFrames)))
            << "packet " << i << " completed before its frames played";
    }
    auto ms = [&](LONGLONG t) { return 1000.0 * static_cast<double>(t) / static_cast<double>(freq.QuadPart); };
    // A clock paced from the previous completion would have ended at least 100 ms late.
    std::printf("drift-free clock: last packet completed %.3f ms after its frames played, the late one %.3f ms "
                "after (asked: %lu ms)\n",
                ms(w.back().completeQpc - (epoch + ticks(kPackets * static_cast<LONGLONG>(kFrames)))),
                ms(w[4].completeQpc - (epoch + ticks(5 * static_cast<LONGLONG>(kFrames)))),
                static_cast<unsigned long>(kLateMs));
    EXPECT_GE(w[4].completeQpc, epoch + ticks(5 * static_cast<LONGLONG>(kFrames)) + lateTicks);
    // The late packet counts in full: 20 x 441 = 8820 frames written and played.
    EXPECT_EQ(dac().position().writeOffset, kPackets * kFrames);
    EXPECT_EQ(dac().position().playOffset, kPackets * kFrames);
}

}  // namespace
}  // namespace simtest
