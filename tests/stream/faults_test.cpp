// Device faults: each ends in a clean state, never keeps the host's thread longer than the
// stop wait, and a later start works again once the device is back.
#include <gtest/gtest.h>

#include "ks/ks_types.h"

#include <objbase.h>

#include "support/driver_access.h"
#include "stream/stream_fixture.h"
#include "stream/stream.h"

using qavsim::Clock;
using qavsim::Fault;
using qavsim::Req;
using namespace qavtest;

namespace {

// A stop of a stream whose thread has already ended has nothing to wait for: that is what makes
// it return at once. How long it took is a figure to read on this shared machine.
void ExpectStopHasNothingToWaitFor(IASIO* drv, const char* what) {
    EXPECT_TRUE(WaitForStreamThreadEnd(drv, 2000)) << what << ": the stream's thread is still alive";
    EXPECT_LT(TimedStop(drv, what), kHangMs);
}

Fault FirstWriteRejected() {
    Fault f;
    f.error = ERROR_GEN_FAILURE;
    f.nth = 1;
    return f;
}

// After a fault: the stream can be played again on the same object.
void ExpectStreamPlaysAgain(qavsim::Dac& dac, IASIO* drv, FakeHost& host) {
    size_t before = dac.writes().size();
    int switches = host.switchCount();
    ASSERT_EQ(drv->start(), ASE_OK);
    EXPECT_TRUE(dac.waitForWrites(before + 5, 2000));
    EXPECT_TRUE(host.waitForSwitches(switches + 5, 2000));
    drv->stop();
    EXPECT_EQ(DriverTestAccess::pin(drv), nullptr);
}

TEST(StreamFaults, NoDeviceFailsInitAndStart) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    dac.setDevices({});
    Driver drv;
    EXPECT_EQ(drv->init(nullptr), ASIOFalse);
    char text[128] = {};
    drv->getErrorMessage(text);
    EXPECT_STREQ(text, "ASIO QAV_DAC Driver Enum Failure!");
    FakeHost host(drv.get(), {});
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    EXPECT_EQ(drv->start(), ASE_NotPresent);
    EXPECT_TRUE(StreamRequests().empty());
    EXPECT_EQ(host.switchCount(), 0);
}

TEST(StreamFaults, NoPinAcceptsTheFormat) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    qavsim::DeviceDesc dev = qavsim::Dac::defaultDevice();
    for (qavsim::PinDesc& pin : dev.pins)
        for (qavsim::DataRangeDesc& range : pin.dataRanges) range.maximumBitsPerSample = 24;
    dac.setDevices({dev});
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    EXPECT_EQ(host.drv->start(), ASE_NotPresent);
    char text[128] = {};
    host.drv->getErrorMessage(text);
    EXPECT_STREQ(text, "ASIO QAV_DAC No pins available for rendering");
    EXPECT_EQ(DriverTestAccess::pin(host.drv.get()), nullptr);
    EXPECT_FALSE(DriverTestAccess::streamThreadAlive(host.drv.get()));
    // Nothing after a failed creation: no control word, no state, no write.
    for (const qavsim::LoggedRequest& r : StreamRequests()) EXPECT_EQ(r.kind, Req::CreatePin);
    EXPECT_EQ(host.switchCount(), 0);
    ExpectStopHasNothingToWaitFor(host.drv.get(), "no pin accepts the format");
}

TEST(StreamFaults, RejectedFirstWriteEndsTheStreamAndAsksForReset) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    dac.setFault(Req::WriteStream, FirstWriteRejected());
    ASSERT_EQ(host.drv->start(), ASE_OK);
    ASSERT_TRUE(WaitForPinClosed(host.drv.get(), 2000));
    EXPECT_TRUE(WaitUntil([&] { return host.resetRequests() == 1; }, 2000));

    std::vector<qavsim::LoggedRequest> reqs = StreamRequests();
    std::vector<Req> kinds;
    for (const auto& r : reqs) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, (std::vector<Req>{Req::CreatePin, Req::DacControl, Req::SetState, Req::WriteStream,
                                       Req::DacControl, Req::SetState, Req::ClosePin}));
    ExpectStopHasNothingToWaitFor(host.drv.get(), "first write rejected");
    ExpectStreamPlaysAgain(dac, host.drv.get(), host);
}

// A write the device took and then failed (a KS driver may report a refusal that way, and Wine's
// I/O manager reports every refusal that way): the stream ends as for a write refused at once,
// instead of writing on into a device that fails every write.
TEST(StreamFaults, WriteFailedAfterItPendedEndsTheStreamAndAsksForReset) {
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndStart());
    ASSERT_TRUE(CompleteWritesInTurn(dac, 5));
    ASSERT_TRUE(dac.completeNextWrite(ERROR_DEVICE_REMOVED));
    ASSERT_TRUE(WaitForPinClosed(host.drv.get(), 2000));
    EXPECT_TRUE(WaitUntil([&] { return host.resetRequests() == 1; }, 2000));
    EXPECT_EQ(dac.writes().size(), 5u) << "nothing is written after the failed write";
    ExpectStopHasNothingToWaitFor(host.drv.get(), "write failed after it pended");
    dac.setClock(Clock::Immediate);
    ExpectStreamPlaysAgain(dac, host.drv.get(), host);
}

TEST(StreamFaults, HostWithoutResetSupportIsNotAsked) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostOptions o;
    o.supportsReset = false;
    HostWithDriver host(o);
    ASSERT_TRUE(host.initAndCreateBuffers());
    dac.setFault(Req::WriteStream, FirstWriteRejected());
    ASSERT_EQ(host.drv->start(), ASE_OK);
    ASSERT_TRUE(WaitForPinClosed(host.drv.get(), 2000));
    EXPECT_EQ(host.resetRequests(), 0);
}

TEST(StreamFaults, WriteThatNeverCompletesIsCancelledAtStop) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    Fault f;
    f.pendForever = true;
    f.nth = 5;
    dac.setFault(Req::WriteStream, f);
    ASSERT_EQ(host.drv->start(), ASE_OK);
    ASSERT_TRUE(dac.waitForWrites(5, 2000));
    // Stop waited for the drain that could not finish; how much longer than its wait it took is
    // a figure (a second wait would show here), not an assert on a shared machine.
    double ms = TimedStop(host.drv.get(), "write that never completes");
    EXPECT_GE(ms, 900.0);
    EXPECT_LT(ms, kHangMs);
    // Cancelled, the thread has ended: nothing of the stream is left to touch the buffers.
    EXPECT_FALSE(DriverTestAccess::streamThreadAlive(host.drv.get()));
    EXPECT_EQ(DriverTestAccess::pin(host.drv.get()), nullptr);
    EXPECT_EQ(host.resetRequests(), 0) << "the host stopped the stream itself";
    EXPECT_EQ(host.drv->disposeBuffers(), ASE_OK);
    EXPECT_EQ(dac.openHandleCount(), 1u);
    dac.clearFaults();
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    ExpectStreamPlaysAgain(dac, host.drv.get(), host);
}

// A device that does not give a cancelled write back, whether the stop found the thread waiting
// for that write or inside a host callback that does not return past the stop's wait: the stop
// still ends within its bound, the pin closes, and the object plays again. The write's header,
// OVERLAPPED and slot stay the device's: when the device completes the write at last, after the
// driver object is gone, the completion lands in memory kept for it, which no later stream
// shares, and the device is free for a new object.
TEST(StreamFaults, WriteTheDeviceKeepsPastTheStopCompletesIntoMemoryKeptForIt) {
    struct Case {
        const char* what;
        DWORD callbackMs;  // how long the host's switch 5 takes, with write 5 in flight
    };
    const Case cases[] = {
        {"the stop's wait for the write runs out", 0},
        {"the stop gives up on a callback that does not return", 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qavsim::Dac& dac = FreshDac(Clock::Immediate);
        Fault kept;
        kept.keepsCancelledWrite = true;
        kept.nth = 5;
        dac.setFault(Req::WriteStream, kept);
        qav::EventHandle inside(CreateEventW(nullptr, TRUE, FALSE, nullptr));  // switch 5 began
        {
            Driver drv;
            ASSERT_EQ(drv->init(nullptr), ASIOTrue);
            FakeHost host(drv.get(), {});
            host.onSwitch = [&](int n) {
                if (n != 5) return;
                SetEvent(inside.get());
                Sleep(c.callbackMs);
            };
            ASSERT_EQ(host.createBuffers(), ASE_OK);
            ASSERT_EQ(drv->start(), ASE_OK);
            ASSERT_EQ(WaitForSingleObject(inside.get(), 2000), WAIT_OBJECT_0);
            EXPECT_LT(TimedStop(drv.get(), c.what), kHangMs);
            ASSERT_TRUE(WaitForStreamThreadEnd(drv.get(), static_cast<DWORD>(kHangMs)));
            EXPECT_EQ(DriverTestAccess::pin(drv.get()), nullptr);
            EXPECT_EQ(dac.openHandleCount(), 1u) << "the pin is closed, the filter still open";

            dac.clearFaults();
            host.onSwitch = nullptr;
            ExpectStreamPlaysAgain(dac, drv.get(), host);
            EXPECT_EQ(drv->disposeBuffers(), ASE_OK);
        }
        EXPECT_TRUE(WaitUntil([] { return !qav::stream::StreamThreadsAlive(); }, static_cast<DWORD>(kHangMs)));
        EXPECT_EQ(dac.openHandleCount(), 0u) << "pin and filter closed";
        EXPECT_EQ(DllCanUnloadNow(), S_OK) << "the memory kept for the device holds no module";

        EXPECT_EQ(dac.completeKeptWrites(), 1u);
        EXPECT_TRUE(HeapsValid()) << "the completion wrote into freed memory";
        size_t reused = 0;
        for (const qavsim::LoggedRequest& r : dac.requests()) reused += r.overlappedInFlight;
        EXPECT_EQ(reused, 0u) << "writes of a later stream on the OVERLAPPED the device held";

        Driver next;
        ASSERT_EQ(next->init(nullptr), ASIOTrue) << "the device is free again";
        FakeHost host(next.get(), {});
        ASSERT_EQ(host.createBuffers(), ASE_OK);
        ExpectStreamPlaysAgain(dac, next.get(), host);
    }
}

TEST(StreamFaults, DeviceRemovedMidStream) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndStart());
    ASSERT_TRUE(host.waitForSwitches(10, 2000));
    dac.removeDevice();
    ASSERT_TRUE(WaitForPinClosed(host.drv.get(), 2000));
    EXPECT_TRUE(WaitUntil([&] { return host.resetRequests() == 1; }, 2000));
    ExpectStopHasNothingToWaitFor(host.drv.get(), "device removed");
    EXPECT_EQ(host.drv->start(), ASE_NotPresent) << "the removed device has no pin to create";

    // The device comes back: a new init finds it and the stream plays again.
    dac.setDevices({qavsim::Dac::defaultDevice()});
    ASSERT_EQ(host.drv->init(nullptr), ASIOTrue);
    ExpectStreamPlaysAgain(dac, host.drv.get(), host);
}

TEST(StreamFaults, FailingPositionRequestReadsZero) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    Fault f;
    f.error = ERROR_GEN_FAILURE;
    dac.setFault(Req::GetPosition, f);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndStart());
    ASSERT_TRUE(host.waitForSwitches(10, 2000));
    ASIOSamples pos{1, 1};
    ASIOTimeStamp stamp;
    host.drv->getSamplePosition(&pos, &stamp);
    host.drv->stop();
    EXPECT_EQ(pos.hi, 0u);
    EXPECT_EQ(pos.lo, 0u);
    for (const SwitchRecord& s : host.records()) {
        EXPECT_EQ(s.time.timeInfo.samplePosition.hi, 0u);
        EXPECT_EQ(s.time.timeInfo.samplePosition.lo, 0u);
    }
    EXPECT_EQ(host.resetRequests(), 0) << "the stream itself went on";
}

}  // namespace
