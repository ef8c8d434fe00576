// Ten seconds of real-time streaming, PCM and DSD: every period reaches the device once, in
// order, while another host thread keeps reading the sample position.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/driver_access.h"
#include "stream/stream_fixture.h"

using qavsim::Clock;
using qavsim::Req;
using namespace qavtest;

namespace {

struct RealTimeCase {
    const char* name;
    bool dsd;
    double rate;
    double framesPerSecond;  // the device's frames of two words: in DSD 32 samples of each channel
};

class RealTimeStream : public testing::TestWithParam<RealTimeCase> {};

TEST_P(RealTimeStream, TenSecondsDeliverEveryPeriodOnceInOrder) {
    const RealTimeCase& c = GetParam();
    const long frames = 1024;
    const double seconds = 10.0;
    qavsim::Dac& dac = FreshDac(Clock::RealTime);
    HostOptions o;
    o.dsd = c.dsd;
    o.frames = frames;
    HostWithDriver host(o);
    ASSERT_TRUE(host.initAndCreateBuffers());
    // After the I/O format is chosen (createBuffers does it): the device's rates depend on it.
    ASSERT_EQ(host.drv->setSampleRate(c.rate), ASE_OK);

    std::atomic<bool> done{false};
    bool decreased = false;
    size_t reads = 0;
    double slowestReadMs = 0;
    IASIO* p = host.drv.get();
    ASSERT_EQ(host.drv->start(), ASE_OK);
    std::thread reader([&] {  // a host thread that polls the position throughout
        unsigned long long last = 0;
        while (!done) {
            ASIOSamples pos;
            ASIOTimeStamp stamp;
            auto t0 = std::chrono::steady_clock::now();
            p->getSamplePosition(&pos, &stamp);
            slowestReadMs = std::max(slowestReadMs, MsSince(t0));
            unsigned long long v = (static_cast<unsigned long long>(pos.hi) << 32) | pos.lo;
            if (v < last) decreased = true;
            last = v;
            ++reads;
            Sleep(2);
        }
    });
    Sleep(static_cast<DWORD>(seconds * 1000));
    done = true;  // before the stop: once the pin is closed the position reads 0 again
    reader.join();
    // The stream ran until the host stopped it: it did not end on its own.
    EXPECT_NE(DriverTestAccess::pin(host.drv.get()), nullptr);
    EXPECT_EQ(host.resetRequests(), 0);
    auto s0 = std::chrono::steady_clock::now();
    host.drv->stop();
    double stopMs = MsSince(s0);

    std::vector<qavsim::CapturedWrite> writes = dac.writes();
    ASSERT_GT(writes.size(), 16u);
    const size_t dataWrites = writes.size() - 16;
    const int switches = host.switchCount();
    const double period = frames / c.framesPerSecond;
    const double expected = seconds / period;

    // Every switch's half went out exactly once, in order from the first, then the drain.
    testing::AssertionResult exact = ReceivedEverySwitch(writes, host);
    EXPECT_TRUE(exact);
    const bool wrong = !exact;

    // With one write in flight the device runs dry from each completion to the next
    // submission: those gaps are the stream's only loss of time.
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    double tick = 1000.0 / static_cast<double>(f.QuadPart);
    std::vector<double> gaps;
    double dry = 0;
    size_t overOneMs = 0;
    for (size_t k = 1; k < dataWrites; ++k) {
        double gap = (writes[k].submitQpc - writes[k - 1].completeQpc) * tick;
        gaps.push_back(gap);
        dry += gap;
        overOneMs += gap > 1.0;
    }
    std::sort(gaps.begin(), gaps.end());
    double p50 = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    double p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
    double worst = gaps.empty() ? 0 : gaps.back();
    std::printf("%s: %zu periods written in %.0f s (%.0f without gaps, %.3f of it), %zu switches, "
                "none missing or repeated: %s; "
                "resubmission gap p50 %.3f ms p99 %.3f ms max %.3f ms, %zu over 1 ms, %.0f ms dry in all "
                "(%.0f ms short of the wall clock with start-up and the device clock's own lateness); "
                "stop %.0f ms; %zu position reads from another thread, slowest %.3f ms\n",
                c.name, dataWrites, seconds, expected, static_cast<double>(dataWrites) / expected,
                static_cast<size_t>(switches), wrong ? "no" : "yes", p50,
                p99, worst, overOneMs, dry, (seconds - static_cast<double>(dataWrites) * period) * 1000.0, stopMs, reads,
                slowestReadMs);
    // How many periods fit in the ten seconds, and how long the stop took, depend on this shared
    // machine: they are the figures above, not asserts. A stop that has not returned in ten times
    // its wait has hung.
    RecordProperty("periods_written", static_cast<int>(dataWrites));
    RecordProperty("periods_expected", static_cast<int>(expected));
    RecordProperty("stop_ms", static_cast<int>(stopMs));
    EXPECT_FALSE(decreased) << "positions never go back";
    EXPECT_GT(reads, 100u) << "the position reads never block: thousands fit in ten seconds";
    EXPECT_LT(stopMs, kHangMs);
    EXPECT_EQ(DriverTestAccess::pin(host.drv.get()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, RealTimeStream,
                         testing::Values(RealTimeCase{"Pcm44100", false, 44100.0, 44100.0},
                                         RealTimeCase{"Dsd64", true, 2822400.0, 2822400.0 / 32}),
                         [](const testing::TestParamInfo<RealTimeCase>& i) { return std::string(i.param.name); });

}  // namespace
