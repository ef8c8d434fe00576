// Starting, stopping and releasing in the orders hosts use, and what is left afterwards.
#include <gtest/gtest.h>

#include "ks/ks_types.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_access.h"
#include "stream/stream_fixture.h"
#include "stream/stream.h"

using qavsim::Clock;
using qavsim::Req;
using namespace qavtest;

namespace {

size_t CountRequests(Req kind, DWORD value) {
    size_t n = 0;
    for (const qavsim::LoggedRequest& r : qavsim::Dac::instance().requests())
        if (r.kind == kind && r.value == value) ++n;
    return n;
}

size_t CountKind(Req kind) {
    size_t n = 0;
    for (const qavsim::LoggedRequest& r : qavsim::Dac::instance().requests()) n += r.kind == kind;
    return n;
}

// A second object needs callbacks of its own; it never gets to stream.
void IdleSwitch(long, ASIOBool) {}
void IdleRate(ASIOSampleRate) {}
long IdleMessage(long, long, void*, double*) { return 0; }
ASIOCallbacks g_idleCallbacks = {IdleSwitch, IdleRate, IdleMessage, nullptr};

TEST(StreamLifecycle, StopWithoutStartSendsNothing) {
    FreshDac(Clock::Manual);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    EXPECT_FALSE(DriverTestAccess::streamThreadAlive(host.drv.get())) << "no thread for the stops to wait for";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.drv->stop(), ASE_OK);
    EXPECT_EQ(host.drv->stop(), ASE_OK);
    double ms = MsSince(t0);
    std::printf("two stops without a start: %.1f ms\n", ms);
    EXPECT_LT(ms, kHangMs);
    EXPECT_TRUE(StreamRequests().empty());
}

TEST(StreamLifecycle, StartWithoutOpenedFilterIsNotPresent) {
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    dac.setDevices({});
    Driver drv;
    ASSERT_EQ(drv->init(nullptr), ASIOFalse);
    FakeHost host(drv.get(), {});
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    EXPECT_EQ(drv->start(), ASE_NotPresent);
    EXPECT_EQ(DriverTestAccess::stream(drv.get()), nullptr) << "a refused start makes no stream";
}

// A host whose callback record was on a stack frame that has returned and been overwritten
// before start: the driver calls its own copy, with and without time information.
TEST(StreamLifecycle, CallbackRecordNeedNotOutliveCreateBuffers) {
    for (bool timeInfo : {true, false}) {
        SCOPED_TRACE(timeInfo ? "time info" : "plain switch");
        qavsim::Dac& dac = FreshDac(Clock::Manual);
        HostOptions o;
        o.recordOnStack = true;
        o.timeInfo = timeInfo;
        HostWithDriver host(o);
        ASSERT_TRUE(host.initAndCreateBuffers());
        EXPECT_TRUE(StreamAndStop(dac, host, 4));
        for (const SwitchRecord& r : host.records()) EXPECT_EQ(r.timeInfo, timeInfo) << r.number;
        EXPECT_EQ(host.drv->disposeBuffers(), ASE_OK);
    }
}

TEST(StreamLifecycle, SecondStartIsRefusedAndTheStreamGoesOn) {
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndStart());
    ASSERT_TRUE(dac.waitForWrites(1, 2000));
    ASSERT_TRUE(host.waitForSwitches(1, 2000));
    EXPECT_EQ(host.drv->start(), ASE_InvalidMode);
    EXPECT_TRUE(DriverTestAccess::running(host.drv.get()));
    for (size_t k = 1; k < 6; ++k) {
        ASSERT_TRUE(dac.completeNextWrite());
        ASSERT_TRUE(dac.waitForWrites(k + 1, 2000));
    }
    StopWhilePumping(host.drv.get());
    EXPECT_EQ(CountKind(Req::CreatePin), 1u);
    std::vector<SwitchRecord> r = host.records();
    ASSERT_GE(r.size(), 6u);
    for (const SwitchRecord& s : r) EXPECT_EQ(s.threadId, r[0].threadId) << "one streaming thread";
    EXPECT_EQ(CountRequests(Req::DacControl, 0x8002), 1u);
    EXPECT_EQ(CountRequests(Req::DacControl, 0x10000), 1u);
}

TEST(StreamLifecycle, SecondObjectCannotTakeOverTheStream) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    Driver first;
    ASSERT_EQ(first->init(nullptr), ASIOTrue);
    FakeHost host(first.get(), {});
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    ASSERT_EQ(first->start(), ASE_OK);
    ASSERT_TRUE(host.waitForSwitches(5, 2000));
    {
        Driver second;
        // The filter is opened without sharing: the device belongs to the first object.
        EXPECT_EQ(second->init(nullptr), ASIOFalse);
        ASIOBufferInfo out[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(second->createBuffers(out, 2, 64, &g_idleCallbacks), ASE_OK);
        EXPECT_EQ(second->start(), ASE_NotPresent);
        // Even an object that had a device of its own could not claim the process's stream.
        qav::stream::Stream* other = qav::stream::Stream::Create();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->Claim(), ASE_InvalidMode);
        other->Stop();
        other->Release();
        EXPECT_EQ(second->stop(), ASE_OK);
        EXPECT_EQ(second->disposeBuffers(), ASE_OK);
    }  // released
    int switches = host.switchCount();
    EXPECT_TRUE(host.waitForSwitches(switches + 20, 2000)) << "the first stream goes on";
    EXPECT_EQ(CountRequests(Req::DacControl, 0x8002), 0u);
    EXPECT_NE(DriverTestAccess::pin(first.get()), nullptr);
    first->stop();
    EXPECT_EQ(CountRequests(Req::DacControl, 0x8002), 1u);
    EXPECT_EQ(CountKind(Req::CreatePin), 1u);
    EXPECT_EQ(dac.openHandleCount(), 1u);
}

TEST(StreamLifecycle, LastReleaseWhileStreamingStopsDrainsAndClosesEverything) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    {
        HostWithDriver host;
        ASSERT_TRUE(host.initAndStart());
        ASSERT_TRUE(host.waitForSwitches(10, 2000));
        host.drv.release();
        EXPECT_TRUE(WaitUntil([] { return !qav::stream::StreamThreadsAlive(); }, 2000));
    }
    std::vector<qavsim::LoggedRequest> reqs = qavsim::Dac::instance().requests();
    size_t end = 0;
    for (size_t i = 0; i < reqs.size(); ++i)
        if (reqs[i].kind == Req::DacControl && reqs[i].value == 0x8002) end = i;
    ASSERT_NE(end, 0u);
    size_t silent = 0;
    for (size_t i = end + 1; i < reqs.size(); ++i) silent += reqs[i].kind == Req::WriteStream;
    EXPECT_EQ(silent, 16u);
    EXPECT_EQ(reqs.back().kind, Req::CloseFilter);
    EXPECT_EQ(dac.openHandleCount(), 0u);
}

TEST(StreamLifecycle, StopAndReleaseFromAnotherThreadWhileInsideTheCallback) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    host.positionInCallback = true;
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    host.onSwitch = [&](int n) {
        if (n == 8) {
            SetEvent(inside);
            Sleep(100);  // the host's processing, while another thread stops and releases
        }
    };
    ASSERT_TRUE(host.initAndStart());
    ASSERT_EQ(WaitForSingleObject(inside, 2000), WAIT_OBJECT_0);
    IASIO* p = host.drv.get();
    std::atomic<bool> stopReading{false}, readerDone{false};
    std::thread reader([&] {  // a host thread polling the position during stop and dispose
        ASIOSamples pos;
        ASIOTimeStamp stamp;
        while (!stopReading) p->getSamplePosition(&pos, &stamp);
        readerDone = true;
    });
    host.drv.detach();  // the other thread releases it
    std::thread other([&] {
        p->stop();
        p->disposeBuffers();
        stopReading = true;
        while (!readerDone) Sleep(1);
        p->Release();
    });
    other.join();
    reader.join();
    CloseHandle(inside);
    EXPECT_EQ(dac.openHandleCount(), 0u);
    EXPECT_TRUE(WaitUntil([] { return !qav::stream::StreamThreadsAlive(); }, 2000));
}

// A host that stops and starts again from inside its callback: the start cannot wait for the
// thread it runs on, so it is refused at once and the stream ends as stopped.
TEST(StreamLifecycle, StartFromInsideTheCallbackIsRefusedAtOnce) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    IASIO* p = host.drv.get();
    std::atomic<ASIOError> restarted{0};
    std::atomic<double> startMs{-1};
    host.onSwitch = [&](int n) {
        if (n != 3) return;
        p->stop();
        auto t0 = std::chrono::steady_clock::now();
        restarted = p->start();
        startMs = MsSince(t0);
    };
    ASSERT_TRUE(host.initAndStart());
    ASSERT_TRUE(WaitForStreamThreadEnd(p, 5000));
    EXPECT_EQ(restarted.load(), ASE_InvalidMode);
    EXPECT_LT(startMs.load(), static_cast<double>(qav::stream::kStopWaitMs)) << "no wait for its own thread";
    EXPECT_EQ(host.switchCount(), 3);
    EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host));
    EXPECT_EQ(CountKind(Req::CreatePin), 1u);
}

TEST(StreamLifecycle, StopFromInsideTheCallbackEndsTheStream) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    IASIO* p = host.drv.get();
    host.onSwitch = [p](int n) {
        if (n == 6) p->stop();  // on the driver's own thread
    };
    ASSERT_TRUE(host.initAndStart());
    WaitForPinClosed(p, 2000);
    EXPECT_EQ(DriverTestAccess::pin(p), nullptr);
    EXPECT_EQ(host.switchCount(), 6);
    EXPECT_EQ(CountRequests(Req::DacControl, 0x8002), 1u);
    EXPECT_EQ(CountRequests(Req::SetState, KSSTATE_STOP), 1u) << "only the thread's own close";
    EXPECT_EQ(host.resetRequests(), 0);
    host.drv->stop();
    EXPECT_FALSE(DriverTestAccess::streamThreadAlive(p));
    EXPECT_EQ(dac.openHandleCount(), 1u);
}

// A host whose callback does not return within the stop's wait: stop gives the thread up in
// time, the buffers can be freed under it, and the next start waits for it rather than running
// a second thread beside it.
TEST(StreamLifecycle, StopThatGivesUpLeavesNothingOnFreedBuffers) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    host.onSwitch = [&](int n) {
        if (n == 5) {
            SetEvent(inside);
            Sleep(1500);
        }
    };
    ASSERT_TRUE(host.initAndStart());
    ASSERT_EQ(WaitForSingleObject(inside, 2000), WAIT_OBJECT_0);
    // Past the wait, only the cancel's grace: a figure to read (a second wait would show).
    double ms = TimedStop(host.drv.get(), "stop that gives up");
    EXPECT_GE(ms, 1000.0);
    EXPECT_LT(ms, kHangMs);
    EXPECT_TRUE(DriverTestAccess::streamThreadAlive(host.drv.get())) << "still inside the host";
    size_t writesAtStop = dac.writes().size();
    EXPECT_EQ(host.drv->disposeBuffers(), ASE_OK);  // frees what the thread would copy from

    host.onSwitch = nullptr;
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    ASSERT_EQ(host.drv->start(), ASE_OK);  // waits for the old thread to end first
    int switches = host.switchCount();
    EXPECT_TRUE(host.waitForSwitches(switches + 10, 2000));
    host.drv->stop();
    std::vector<SwitchRecord> r = host.records();
    for (size_t i = 5; i < r.size(); ++i) EXPECT_NE(r[i].threadId, r[0].threadId) << "a new thread";
    // The old thread sent its end word and closed its pin without another data write.
    std::vector<qavsim::LoggedRequest> reqs = qavsim::Dac::instance().requests();
    size_t writes = 0, ends = 0;
    bool firstStreamClosed = false;
    for (const qavsim::LoggedRequest& q : reqs) {
        if (q.kind == Req::WriteStream && !firstStreamClosed) ++writes;
        if (q.kind == Req::DacControl && q.value == 0x8002) ++ends;
        if (q.kind == Req::ClosePin) firstStreamClosed = true;
    }
    EXPECT_EQ(writes, writesAtStop);
    EXPECT_EQ(ends, 2u);
    CloseHandle(inside);
}

// Switches of the host's streams, split by the thread that ran them (one per stream).
std::vector<int> SwitchesPerStream(const FakeHost& host) {
    std::vector<int> counts;
    DWORD thread = 0;
    for (const SwitchRecord& r : host.records()) {
        if (counts.empty() || r.threadId != thread) counts.push_back(0);
        thread = r.threadId;
        ++counts.back();
    }
    return counts;
}

enum class Stopper { HelperThread, ThreadTheCallbackStarted };

class StartDuringStop : public testing::TestWithParam<Stopper> {};

// A host stops on one thread and starts again on another while the stop still drains (as
// RtAudio does after a callback asks to stop): start waits for the ending stream, then plays a
// new one on a pin of its own, and the earlier stop returns without touching it.
TEST_P(StartDuringStop, WaitsForTheEndingStreamAndPlaysANewOneBitExact) {
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    HostWithDriver host;
    IASIO* p = host.drv.get();
    std::atomic<ASIOError> stopResult{-1};
    std::atomic<bool> stopDone{false}, stopperMade{false};
    std::thread stopper;
    auto stopNow = [&] {
        stopResult = p->stop();
        stopDone = true;
    };
    if (GetParam() == Stopper::ThreadTheCallbackStarted)
        host.onSwitch = [&](int n) {
            if (n != 4) return;
            stopper = std::thread(stopNow);  // and the callback returns at once
            stopperMade = true;
        };
    ASSERT_TRUE(host.initAndStart());
    ASSERT_TRUE(CompleteWritesInTurn(dac, 4));
    ASSERT_TRUE(host.waitForSwitches(4, 2000));
    if (GetParam() == Stopper::HelperThread) {
        stopper = std::thread(stopNow);
        stopperMade = true;
    }
    ASSERT_TRUE(WaitUntil([&] { return stopperMade.load() && !DriverTestAccess::running(p); }, 2000));
    ASSERT_FALSE(stopDone.load()) << "the drain waits for the device";

    // The device completes writes only from here on: the stop drains while start waits.
    std::atomic<bool> startDone{false};
    std::thread pump([&] { PumpUntil([&] { return startDone.load() && stopDone.load(); }, 10000); });
    auto t0 = std::chrono::steady_clock::now();
    const ASIOError started = host.drv->start();
    const double startMs = MsSince(t0);
    startDone = true;
    pump.join();
    stopper.join();
    std::printf("start during a draining stop: start took %.1f ms\n", startMs);
    EXPECT_EQ(started, ASE_OK);
    EXPECT_EQ(stopResult.load(), ASE_OK);
    EXPECT_LT(startMs, kHangMs);

    // The earlier stop left the new stream alone: it plays on.
    EXPECT_TRUE(DriverTestAccess::running(p));
    const size_t before = dac.writes().size();
    ASSERT_TRUE(PumpUntil([&] { return dac.writes().size() >= before + 5; }, 2000));
    EXPECT_LT(StopWhilePumping(p), kHangMs);

    std::vector<int> streams = SwitchesPerStream(host);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], 4) << "no switch after the stop began";
    // Each stream: half 1 as it was at its start, its switches, the drain. The second starts
    // with the half 1 the first stream's last switch of that half left.
    const size_t firstWrites = 1 + static_cast<size_t>(streams[0]) + qav::stream::kDrainPackets;
    EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host, 0, 1, streams[0]));
    EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host, firstWrites, streams[0] + 1, streams[1]));
    EXPECT_EQ(dac.writes().size(), firstWrites + 1 + streams[1] + qav::stream::kDrainPackets);
    EXPECT_EQ(CountKind(Req::CreatePin), 2u);
    EXPECT_EQ(CountRequests(Req::DacControl, 0x8002), 2u);
    EXPECT_EQ(dac.openHandleCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stoppers, StartDuringStop,
                         testing::Values(Stopper::HelperThread, Stopper::ThreadTheCallbackStarted),
                         [](const testing::TestParamInfo<Stopper>& i) {
                             return std::string(i.param == Stopper::HelperThread ? "HelperThread"
                                                                                 : "ThreadTheCallbackStarted");
                         });

// The host's last Release comes from inside its callback, on the driver's own thread: it
// returns at once, no switch follows, and the stream still writes what the host filled, drains
// and closes everything.
TEST(StreamLifecycle, LastReleaseInsideTheCallback) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    IASIO* p = host.drv.detach();
    std::atomic<double> releaseMs{-1};
    host.onSwitch = [&](int n) {
        if (n != 6) return;
        auto t0 = std::chrono::steady_clock::now();
        p->Release();
        releaseMs = MsSince(t0);
    };
    ASSERT_TRUE(host.initAndCreateBuffers());
    ASSERT_EQ(p->start(), ASE_OK);
    ASSERT_TRUE(WaitUntil([] { return !qav::stream::StreamThreadsAlive(); }, 5000));
    std::printf("last Release inside the callback took %.3f ms\n", releaseMs.load());
    EXPECT_GE(releaseMs.load(), 0.0);
    EXPECT_LT(releaseMs.load(), 2000.0);
    Sleep(20);
    EXPECT_EQ(host.switchCount(), 6) << "no switch after the last Release";
    EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host));
    EXPECT_EQ(dac.openHandleCount(), 0u) << "pin and filter closed";
    EXPECT_NE(HeapValidate(GetProcessHeap(), 0, nullptr), FALSE);
}

TEST(StreamLifecycle, TwoHundredStartStopCyclesLeaveNoHandle) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    // One cycle first, so that what is created once per process is not counted. A thread
    // exits just after the stop that waited for it: counts are taken once none is left.
    auto threadsGone = [] {
        bool gone = WaitUntil([] { return !qav::stream::StreamThreadsAlive(); }, 2000);
        Sleep(20);
        return gone;
    };
    ASSERT_EQ(host.drv->start(), ASE_OK);
    host.drv->stop();
    ASSERT_TRUE(threadsGone());
    size_t handlesBefore = ProcessHandleCount();
    size_t deviceBefore = dac.openHandleCount();
    for (int i = 0; i < 200; ++i) {
        int switches = host.switchCount();
        ASSERT_EQ(host.drv->start(), ASE_OK) << i;
        ASSERT_TRUE(host.waitForSwitches(switches + 4, 2000)) << i;
        host.drv->stop();
        ASSERT_EQ(DriverTestAccess::pin(host.drv.get()), nullptr) << i;
    }
    ASSERT_TRUE(threadsGone());
    size_t handlesAfter = ProcessHandleCountSettled(handlesBefore);
    RecordProperty("process_handles_before", static_cast<int>(handlesBefore));
    RecordProperty("process_handles_after", static_cast<int>(handlesAfter));
    std::printf("start/stop x200: process handles %zu -> %zu, device handles %zu -> %zu\n", handlesBefore,
                handlesAfter, deviceBefore, dac.openHandleCount());
    EXPECT_GT(handlesBefore, 0u);
    EXPECT_LE(handlesAfter, handlesBefore + kWineOnDemandHandles);
    EXPECT_EQ(dac.openHandleCount(), deviceBefore);
}

TEST(StreamLifecycle, ThousandCreateInitReleaseCyclesLeaveNoHandle) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    { Driver warm; warm->init(nullptr); }
    size_t handlesBefore = ProcessHandleCount();
    for (int i = 0; i < 1000; ++i) {
        Driver drv;
        ASSERT_EQ(drv->init(nullptr), ASIOTrue) << i;
        if (i % 100 == 0) {
            ASSERT_EQ(drv->init(nullptr), ASIOTrue) << "a second init releases the first";
        }
    }
    size_t handlesAfter = ProcessHandleCountSettled(handlesBefore);
    std::printf("create/init/release x1000: process handles %zu -> %zu, device handles %zu\n", handlesBefore,
                handlesAfter, dac.openHandleCount());
    EXPECT_GT(handlesBefore, 0u);
    EXPECT_LE(handlesAfter, handlesBefore + kWineOnDemandHandles);
    EXPECT_EQ(dac.openHandleCount(), 0u);
}

}  // namespace
