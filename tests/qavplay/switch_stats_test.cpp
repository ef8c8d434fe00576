/*
 * Feeds made-up microsecond timestamps to the switch statistics, so that each interval is known
 * exactly and no real clock is involved. The median and 99th percentile are compared to within one
 * histogram bin, while maximum and late count must be exact.
 */
#include "switch_stats.h"

#include <gtest/gtest.h>

using namespace qavplay;

namespace {

TEST(SwitchStats, MedianP99MaxAndLateSwitches) {
    SwitchStats stats(10000);  // 10 ms nominal
    uint64_t t = 1000000;
    stats.record(t);
    // 200 intervals: 197 of 10 ms, one of 14.9 ms (not late), two late ones of 16 and 40 ms.
    for (int i = 0; i < 197; ++i) stats.record(t += 10000);
    // The late limit is 1.5 periods, here 15 ms, so 14.9 ms falls just under it.
    stats.record(t += 14900);
    stats.record(t += 16000);
    stats.record(t += 40000);
    const SwitchSummary s = stats.summary();
    EXPECT_EQ(s.switches, 201u);
    EXPECT_EQ(s.intervals, 200u);
    EXPECT_NEAR(s.medianUs, 10000, SwitchStats::kBinUs);
    EXPECT_NEAR(s.p99Us, 14900, SwitchStats::kBinUs);  // rank 198 of 200
    EXPECT_EQ(s.maxUs, 40000);
    EXPECT_EQ(s.late, 2u);
    EXPECT_EQ(stats.late(), 2u);
}

TEST(SwitchStats, ARestartedIntervalIsNotMeasured) {
    SwitchStats stats(1000);
    stats.record(0);
    stats.record(1000);
    // Four switches would give three intervals; the restart drops the one of 899000 us, leaving
    // two of 1000.
    stats.restartInterval();
    stats.record(900000);  // the driver resynchronised: this gap is not the host's problem
    stats.record(901000);
    const SwitchSummary s = stats.summary();
    EXPECT_EQ(s.switches, 4u);
    EXPECT_EQ(s.intervals, 2u);
    EXPECT_EQ(s.late, 0u);
    EXPECT_EQ(s.maxUs, 1000);
}

TEST(SwitchStats, AnIntervalBeyondTheHistogramStillCountsExactly) {
    SwitchStats stats(1000);
    stats.record(0);
    stats.record(5000000);
    const SwitchSummary s = stats.summary();
    EXPECT_EQ(s.maxUs, 5000000);
    // A percentile taken from bins must still not exceed the largest interval measured.
    EXPECT_LE(s.p99Us, s.maxUs);
    EXPECT_EQ(s.late, 1u);
    EXPECT_NE(formatSummary(s).find("later than 1.5 periods: 1"), std::string::npos);
}

TEST(SwitchStats, NoSwitchesGiveZeros) {
    const SwitchSummary s = SwitchStats(1000).summary();
    EXPECT_EQ(s.switches, 0u);
    EXPECT_EQ(s.medianUs, 0);
}

}  // namespace
