// The buffer switch as the host sees it: indices, time stamps, positions, flags, time code.
#include <gtest/gtest.h>

#include <windows.h>
#include <mmsystem.h>

#include "stream/buffer_switch.h"
#include "support/driver_access.h"
#include "stream/stream_fixture.h"

using qavsim::Clock;
using namespace qavtest;

namespace {

// A manual-clock stream that has made `writes` writes: write 1 carries half 1 as it was before
// start, write k+1 switch k's half, and switch k runs right after write k.
void StreamUntil(qavsim::Dac& dac, FakeHost& host, size_t writes) {
    ASSERT_EQ(host.driver()->start(), ASE_OK);
    for (size_t k = 1; k < writes; ++k) {
        ASSERT_TRUE(dac.waitForWrites(k, 2000));
        ASSERT_TRUE(host.waitForSwitches(static_cast<int>(k), 2000));
        ASSERT_TRUE(dac.completeNextWrite());
    }
    ASSERT_TRUE(dac.waitForWrites(writes, 2000));
    ASSERT_TRUE(host.waitForSwitches(static_cast<int>(writes), 2000));
}

TEST(BufferSwitch, DoesNothingWhileNotRunning) {
    FreshDac(Clock::Manual);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    DriverTestAccess::doBufferSwitch(host.drv.get());
    EXPECT_EQ(host.switchCount(), 0);
    EXPECT_EQ(DriverTestAccess::bufferIndex(host.drv.get()), 0);
    EXPECT_EQ(qavsim::Dac::instance().writes().size(), 0u);
}

TEST(BufferSwitch, IndicesStartAtZeroAndAlternate) {
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    // Twice, so that the second stream shows start resetting the index.
    for (int stream = 0; stream < 2; ++stream) {
        size_t before = host.records().size();
        size_t writesBefore = dac.writes().size();
        ASSERT_EQ(host.drv->start(), ASE_OK);
        for (size_t k = 1; k < 4; ++k) {
            ASSERT_TRUE(dac.waitForWrites(writesBefore + k, 2000));
            ASSERT_TRUE(dac.completeNextWrite());
        }
        ASSERT_TRUE(dac.waitForWrites(writesBefore + 4, 2000));
        ASSERT_TRUE(host.waitForSwitches(static_cast<int>(before) + 4, 2000));
        std::vector<SwitchRecord> r = host.records();
        ASSERT_GE(r.size(), before + 4);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r[before + i].index, static_cast<long>(i % 2)) << i;
        StopWhilePumping(host.drv.get());
    }
}

TEST(BufferSwitch, TimeInfoCarriesStampDevicePositionAndTimeCode) {
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    Driver drv;
    ASSERT_EQ(drv->init(nullptr), ASIOTrue);
    ASSERT_EQ(drv->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    FakeHost host(drv.get(), {});
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    DWORD t0 = timeGetTime();
    StreamUntil(dac, host, 6);
    DWORD t1 = timeGetTime();
    qavsim::Position device = dac.position();
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    ASSERT_EQ(drv->getSamplePosition(&pos, &stamp), ASE_OK);
    StopWhilePumping(drv.get());

    // The host's own thread reads the device's write offset and the latest switch's stamp.
    EXPECT_EQ((static_cast<ULONGLONG>(pos.hi) << 32) | pos.lo, device.writeOffset);
    // Switches 1 to 6 ran before the device's position was read; the stop may add more.
    std::vector<SwitchRecord> r = host.records();
    ASSERT_GE(r.size(), 6u);
    r.resize(6);
    for (const SwitchRecord& s : r) {
        ASSERT_TRUE(s.timeInfo) << s.number;
        const AsioTimeInfo& ti = s.time.timeInfo;
        EXPECT_EQ(ti.flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid) << s.number;
        unsigned long long ns = (static_cast<unsigned long long>(ti.systemTime.hi) << 32) | ti.systemTime.lo;
        EXPECT_GE(ns, t0 * 1000000ull) << s.number;
        EXPECT_LE(ns, t1 * 1000000ull) << s.number;
        EXPECT_EQ(ns % 1000000ull, 0u) << "a whole number of milliseconds";
        // The device's write offset: the frames of the writes submitted before this switch, the
        // half 1 of before start and one for each switch before it (at switch 1 that first
        // write alone), so the position lags what the host has filled by nothing more than the
        // write in flight.
        unsigned long long expected = static_cast<unsigned long long>(s.number) * 64;
        EXPECT_EQ(ti.samplePosition.hi, 0u) << s.number;
        EXPECT_EQ(ti.samplePosition.lo, expected) << s.number;
        ASIOSamples tc = qav::stream::TimeCodeSamples(ti.samplePosition.lo, 44100.0);
        EXPECT_EQ(s.time.timeCode.timeCodeSamples.lo, tc.lo) << s.number;
        EXPECT_EQ(s.time.timeCode.timeCodeSamples.hi, 0u) << s.number;
    }
    EXPECT_EQ(device.writeOffset, 6u * 64);
    ASIOTimeStamp latest = r.back().time.timeInfo.systemTime;
    EXPECT_EQ(stamp.hi, latest.hi);
    EXPECT_EQ(stamp.lo, latest.lo);
}

TEST(BufferSwitch, RateChangeIsFlaggedAtTheNextSwitchOnly) {
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    StreamUntil(dac, host, 4);  // four switches so far
    ASSERT_EQ(host.drv->setSampleRate(48000.0), ASE_OK);
    ASSERT_TRUE(dac.completeNextWrite());
    ASSERT_TRUE(host.waitForSwitches(5, 2000));
    ASSERT_TRUE(dac.completeNextWrite());
    ASSERT_TRUE(host.waitForSwitches(6, 2000));
    StopWhilePumping(host.drv.get());
    std::vector<SwitchRecord> r = host.records();
    ASSERT_GE(r.size(), 6u);
    const unsigned long base = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    EXPECT_EQ(r[3].time.timeInfo.flags, base);
    EXPECT_EQ(r[4].time.timeInfo.flags, base | kSampleRateChanged);
    double rate = r[4].time.timeInfo.sampleRate;  // a copy: the record's doubles are 4-byte aligned
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(r[5].time.timeInfo.flags, base);
}

TEST(BufferSwitch, HostWithoutTimeInfoGetsOnlyBufferSwitch) {
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    HostOptions o;
    o.timeInfo = false;  // bufferSwitchTimeInfo is null: calling it would crash
    HostWithDriver host(o);
    host.positionInCallback = true;
    ASSERT_TRUE(host.initAndCreateBuffers());
    StreamUntil(dac, host, 6);
    StopWhilePumping(host.drv.get());
    std::vector<SwitchRecord> r = host.records();
    ASSERT_GE(r.size(), 6u);
    for (const SwitchRecord& s : r) EXPECT_FALSE(s.timeInfo) << s.number;
}

}  // namespace
