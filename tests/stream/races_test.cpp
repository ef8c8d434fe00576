// Calls that race on one driver object: two starts at once, two disposes at once, the last
// Release from inside the callback while the device holds a write, and host threads that read
// the position while the stream ends.
#include <gtest/gtest.h>

#include "ks/ks_types.h"

#include <objbase.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "stream/stream_fixture.h"
#include "support/driver_access.h"

using qavsim::Clock;
using qavsim::Req;
using namespace qavtest;

namespace {

// Runs `a` and `b` on two threads released at the same moment, and joins both.
void AtOnce(const std::function<void()>& a, const std::function<void()>& b) {
    std::atomic<int> ready{0};
    auto run = [&](const std::function<void()>& f) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        f();
    };
    std::thread ta(run, a), tb(run, b);
    ta.join();
    tb.join();
}

size_t CountKind(Req kind) {
    size_t n = 0;
    for (const qavsim::LoggedRequest& r : qavsim::Dac::instance().requests()) n += r.kind == kind;
    return n;
}

// On a new object each time, as the defect needs: two starts at once make one stream, which
// the one stop ends, and the device receives exactly that stream.
TEST(Races, TwoStartsAtOnceOnANewObjectMakeOneStream) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        qavsim::Dac& dac = FreshDac(Clock::Immediate);
        HostWithDriver host;
        ASSERT_TRUE(host.initAndCreateBuffers());
        ASIOError a = -1, b = -1;
        AtOnce([&] { a = host.drv->start(); }, [&] { b = host.drv->start(); });
        EXPECT_TRUE((a == ASE_OK && b == ASE_InvalidMode) || (a == ASE_InvalidMode && b == ASE_OK))
            << a << " and " << b;
        ASSERT_TRUE(host.waitForSwitches(3, 2000));
        EXPECT_EQ(host.drv->stop(), ASE_OK);
        const int switches = host.switchCount();
        EXPECT_FALSE(DriverTestAccess::streamThreadAlive(host.drv.get())) << "the stop reached the one thread";
        EXPECT_EQ(host.drv->disposeBuffers(), ASE_OK);
        Sleep(5);
        EXPECT_EQ(host.switchCount(), switches) << "a switch after stop returned";
        EXPECT_EQ(CountKind(Req::CreatePin), 1u);
        EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host));
        host.drv.release();
        EXPECT_EQ(dac.openHandleCount(), 0u);
    }
    EXPECT_TRUE(HeapsValid());
}

// Two disposes at once, with buffers only and with a stream running: each buffer is freed
// once and both calls succeed.
TEST(Races, TwoDisposesAtOnceFreeEachBufferOnce) {
    for (bool streaming : {false, true}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << (streaming ? "streaming, round " : "buffers only, round ") << round);
            FreshDac(Clock::Immediate);
            HostOptions o;
            o.outputs = {0, 1, 1, 0, 1, 0};  // the device's two channels, each named more than once
            HostWithDriver host(o);
            ASSERT_TRUE(host.initAndCreateBuffers());
            if (streaming) {
                ASSERT_EQ(host.drv->start(), ASE_OK);
                ASSERT_TRUE(host.waitForSwitches(2, 2000));
            }
            ASIOError a = -1, b = -1;
            AtOnce([&] { a = host.drv->disposeBuffers(); }, [&] { b = host.drv->disposeBuffers(); });
            EXPECT_EQ(a, ASE_OK);
            EXPECT_EQ(b, ASE_OK);
            EXPECT_EQ(DriverTestAccess::numOutputBuffers(host.drv.get()), 0);
            EXPECT_EQ(DriverTestAccess::numInputBuffers(host.drv.get()), 0);
            EXPECT_FALSE(DriverTestAccess::streamThreadAlive(host.drv.get()));
        }
        EXPECT_TRUE(HeapsValid());
    }
}

// The device never completes a write, and the host's last Release comes from inside the
// callback that follows it: nobody is left to stop the stream from a host thread. The thread
// gives the write up within the stop's bound, closes the pin and ends, so the device is free
// for a new object and the module can be unloaded.
TEST(Races, StuckWriteAndLastReleaseInsideTheCallbackFreeTheDevice) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    {
        Driver warm;  // what is created once per process is not counted
        warm->init(nullptr);
    }
    const size_t handlesBefore = ProcessHandleCount();
    qavsim::Fault stuck;
    stuck.pendForever = true;
    stuck.nth = 5;
    dac.setFault(Req::WriteStream, stuck);

    HostWithDriver host;
    IASIO* p = host.drv.detach();
    std::atomic<bool> released{false};
    std::chrono::steady_clock::time_point releasedAt;
    host.onSwitch = [&](int n) {
        if (n != 5) return;  // write 5, submitted just before this switch, never completes
        releasedAt = std::chrono::steady_clock::now();
        p->Release();
        released = true;
    };
    ASSERT_TRUE(host.initAndCreateBuffers());
    ASSERT_EQ(p->start(), ASE_OK);
    ASSERT_TRUE(WaitUntil([&] { return released.load(); }, 2000));
    const bool ended = WaitUntil([] { return !qav::stream::StreamThreadsAlive(); }, static_cast<DWORD>(kHangMs));
    const double ms = MsSince(releasedAt);
    std::printf("stuck write, last Release inside the callback: thread ended %.1f ms after the Release "
                "(stop wait %lu ms)\n",
                ms, static_cast<unsigned long>(qav::stream::kStopWaitMs));
    ASSERT_TRUE(ended) << "the streaming thread never ended";
    EXPECT_EQ(host.switchCount(), 5) << "no switch after the last Release";
    EXPECT_EQ(dac.openHandleCount(), 0u) << "pin and filter closed";
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    dac.clearFaults();
    {
        Driver next;
        EXPECT_EQ(next->init(nullptr), ASIOTrue) << "the device is free again";
    }
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    EXPECT_LE(ProcessHandleCountSettled(handlesBefore), handlesBefore + kWineOnDemandHandles);
    EXPECT_TRUE(HeapsValid());
}

// Requests that went to `pin` after the device logged its ClosePin (none, unless a host thread
// used a closed pin).
size_t RequestsAfterClose(const std::vector<qavsim::LoggedRequest>& log, HANDLE pin) {
    size_t n = 0;
    bool closed = false;
    for (const qavsim::LoggedRequest& r : log) {
        if (r.handle != pin) continue;
        if (closed) ++n;
        if (r.kind == Req::ClosePin) closed = true;
    }
    return n;
}

// A host thread's position request that the device holds back while the stream ends: the
// thread closes the pin only once the request has come back, which is then the device's answer
// (frames accepted so far), and nothing goes to the pin after its close.
TEST(Races, PositionRequestHeldByTheDeviceAsTheStreamEndsCompletesBeforeTheClose) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    dac.setRetireClosedHandles(true);
    HostOptions o;
    o.timeInfo = false;  // the host thread's request is then the stream's only position request
    HostWithDriver host(o);
    ASSERT_TRUE(host.initAndStart());
    ASSERT_TRUE(host.waitForSwitches(3, 2000));
    qavsim::Fault late;
    late.completeLateMs = 300;  // well within the stop's wait, far beyond the drain
    late.nth = 1;
    dac.setFault(Req::GetPosition, late);
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    ASIOError result = -1;
    LARGE_INTEGER returned{};
    std::thread reader([&] {
        result = host.drv->getSamplePosition(&pos, &stamp);
        QueryPerformanceCounter(&returned);
    });
    const bool sent = WaitUntil([] { return CountKind(Req::GetPosition) == 1; }, 2000);
    EXPECT_EQ(host.drv->stop(), ASE_OK);
    reader.join();
    ASSERT_TRUE(sent) << "the position request never reached the device";
    EXPECT_FALSE(DriverTestAccess::streamThreadAlive(host.drv.get()));

    const std::vector<qavsim::LoggedRequest> log = dac.requests();
    const qavsim::LoggedRequest* close = nullptr;
    for (const qavsim::LoggedRequest& r : log)
        if (r.kind == Req::ClosePin) close = &r;
    ASSERT_NE(close, nullptr);
    EXPECT_LT(returned.QuadPart, close->qpc) << "the pin was closed under the host thread's request";
    EXPECT_EQ(result, ASE_OK);
    const ULONGLONG frames = static_cast<ULONGLONG>(o.frames);
    const ULONGLONG position = (static_cast<ULONGLONG>(pos.hi) << 32) | pos.lo;
    EXPECT_GT(position, 0u) << "the request failed";
    EXPECT_EQ(position % frames, 0u) << position;
    EXPECT_LE(position, dac.writes().size() * frames);
    EXPECT_EQ(RequestsAfterClose(log, close->handle), 0u);
    EXPECT_EQ(dac.strayRequests(), 0u);
    EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host)) << "the stream ended as always";
}

// One host thread reads the position without a pause across many starts and stops, its
// requests held a little by the device so that some are in flight as the stream ends: none of
// them goes to a pin that is closed, or to a handle the device does not know.
TEST(Races, PositionReadsAcrossStartsAndStopsNeverReachAClosedPin) {
    qavsim::Dac& dac = FreshDac(Clock::Immediate);
    dac.setRetireClosedHandles(true);
    qavsim::Fault late;
    late.completeLateMs = 2;
    dac.setFault(Req::GetPosition, late);
    HostOptions o;
    o.timeInfo = false;
    HostWithDriver host(o);
    ASSERT_TRUE(host.initAndCreateBuffers());
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        ASIOSamples pos;
        ASIOTimeStamp stamp;
        while (!done.load()) {
            host.drv->getSamplePosition(&pos, &stamp);
            reads.fetch_add(1);
        }
    });
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) {
        const int switches = host.switchCount();
        ASSERT_EQ(host.drv->start(), ASE_OK) << i;
        EXPECT_TRUE(host.waitForSwitches(switches + 3, 2000)) << i;
        EXPECT_EQ(host.drv->stop(), ASE_OK) << i;
    }
    done = true;
    reader.join();
    dac.clearFaults();

    const std::vector<qavsim::LoggedRequest> log = dac.requests();
    std::vector<HANDLE> pins;
    size_t positions = 0;
    for (const qavsim::LoggedRequest& r : log) {
        if (r.kind == Req::ClosePin) pins.push_back(r.handle);
        positions += r.kind == Req::GetPosition;
    }
    std::printf("position reads across %d streams: %ld calls, %zu requests\n", kCycles, reads.load(), positions);
    EXPECT_EQ(pins.size(), static_cast<size_t>(kCycles));
    EXPECT_GT(positions, static_cast<size_t>(kCycles)) << "the reads overlapped the streams";
    for (HANDLE pin : pins) EXPECT_EQ(RequestsAfterClose(log, pin), 0u);
    EXPECT_EQ(dac.strayRequests(), 0u);
}

}  // namespace
