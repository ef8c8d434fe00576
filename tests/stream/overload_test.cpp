// Dropouts reported: a host that supports kAsioOverload hears once of every write the device had
// to wait for, from the streaming thread; a host that does not is never told.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/driver_access.h"
#include "stream/stream_fixture.h"

using qavsim::Clock;
using namespace qavtest;

namespace {

TEST(Overload, TheDriverSaysItReportsOverloads) {
    FreshDac(Clock::Manual);
    Driver drv;
    EXPECT_EQ(drv->future(kAsioCanReportOverload, nullptr), ASE_SUCCESS);
}

// Manual clock: the test completes the write in flight from inside chosen callbacks, so that the
// device has finished it before the host returns: the next write is one the device waited for.
TEST(Overload, EachWriteTheDeviceWaitedForIsReportedOnceAfterItsSubmission) {
    for (bool supported : {true, false}) {
        SCOPED_TRACE(supported ? "host supports kAsioOverload" : "host does not");
        qavsim::Dac& dac = FreshDac(Clock::Manual);
        HostOptions o;
        o.supportsOverload = supported;
        HostWithDriver host(o);
        const std::set<int> late = {2, 3, 5};
        DWORD streamThread = 0;
        host.onSwitch = [&](int n) {
            streamThread = GetCurrentThreadId();
            if (late.count(n)) dac.completeNextWrite();
        };
        ASSERT_TRUE(host.initAndCreateBuffers());
        EXPECT_EQ(host.messages.back(), (HostMessage{kAsioSelectorSupported, kAsioOverload, nullptr, nullptr}));
        ASSERT_EQ(host.drv->start(), ASE_OK);
        // Writes 2, 3 and 4 are completed by the callbacks of switches 2, 3 and 5; the others by
        // this thread, only once the switch after them has returned and the thread waits.
        for (int n = 1; n <= 6; ++n) {
            ASSERT_TRUE(host.waitForSwitches(n, 2000)) << n;
            ASSERT_TRUE(dac.waitForWrites(static_cast<size_t>(n), 2000)) << n;
            if (late.count(n)) continue;
            Sleep(20);  // the callback returns in microseconds; the thread is waiting by now
            if (n < 6) {
                ASSERT_TRUE(dac.completeNextWrite()) << n;
            }
        }
        EXPECT_LT(StopWhilePumping(host.drv.get()), kHangMs);
        EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host)) << "an overload loses nothing";
        if (supported) {
            // Told after the late write was submitted, before the switch that follows it.
            EXPECT_EQ(host.overloadsAfter(), (std::vector<int>{2, 3, 5}));
            EXPECT_NE(streamThread, GetCurrentThreadId());
        } else {
            EXPECT_EQ(host.overloads(), 0);
        }
    }
}

struct StallCase {
    const char* name;
    bool supported;
    std::set<int> stalls;  // switches whose callback takes three periods
};

class OverloadsAgainstTheDevice : public testing::TestWithParam<StallCase> {};

// Real-time clock: a callback that takes three periods makes the device run dry, which the
// simulated DAC counts as an underrun; the host hears of exactly those.
TEST_P(OverloadsAgainstTheDevice, TheHostCountsTheDevicesUnderruns) {
    const StallCase& c = GetParam();
    const long frames = 1024;  // 23.2 ms at 44100 Hz: ordinary switches are never late
    qavsim::Dac& dac = FreshDac(Clock::RealTime);
    HostOptions o;
    o.frames = frames;
    o.supportsOverload = c.supported;
    HostWithDriver host(o);
    const DWORD stallMs = static_cast<DWORD>(3 * 1000 * frames / 44100);
    host.onSwitch = [&](int n) {
        if (c.stalls.count(n)) Sleep(stallMs);
    };
    ASSERT_TRUE(host.initAndStart());
    ASSERT_TRUE(host.waitForSwitches(24, 5000));
    host.drv->stop();
    const size_t underruns = dac.underruns();
    std::printf("%s: %zu stalls, %zu device underruns, %d overloads reported\n", c.name, c.stalls.size(), underruns,
                host.overloads());
    // Every stall ran the device dry. On this shared machine the thread's own wake-up after a
    // completion can now and then come later than the device's buffer lasts: the device counts
    // that too, while the driver, which was waiting, cannot tell it from the ordinary gap. So the
    // device may count more than the stalls, never fewer, and the host hears of each stall once.
    EXPECT_GE(underruns, c.stalls.size());
    if (c.supported) {
        EXPECT_EQ(host.overloadsAfter(), std::vector<int>(c.stalls.begin(), c.stalls.end()));
        EXPECT_LE(static_cast<size_t>(host.overloads()), underruns);
    } else {
        EXPECT_EQ(host.overloads(), 0);
    }
    EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host));
}

INSTANTIATE_TEST_SUITE_P(Stalls, OverloadsAgainstTheDevice,
                         testing::Values(StallCase{"NoStall", true, {}},
                                         StallCase{"ThreeStalls", true, {4, 9, 15}},
                                         StallCase{"ThreeStallsHostWithoutSupport", false, {4, 9, 15}}),
                         [](const testing::TestParamInfo<StallCase>& i) { return std::string(i.param.name); });

}  // namespace
