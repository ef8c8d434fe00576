// A host that opens the device as DAW frameworks do: probe buffers, the rate set while they
// exist, a short start and stop, then the real buffers and start. A rate-change notice would
// make it reset the device (a new driver object) and adopt the rate that object reports; either
// way it must play at the rate it asked for, to the end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/driver_access.h"
#include "stream/stream_fixture.h"

using qavsim::Clock;
using namespace qavtest;

namespace {

struct OpenCase {
    const char* name;
    double rate;
};

class FrameworkOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(FrameworkOpen, PlaysAtTheRateItAskedForToTheEnd) {
    const double asked = GetParam().rate;
    qavsim::Dac& dac = FreshDac(Clock::RealTime);
    HostOptions o;
    o.frames = 512;
    o.supportsOverload = true;

    auto drv = std::make_unique<Driver>();
    ASSERT_EQ((*drv)->init(nullptr), ASIOTrue);
    bool noticed = false;
    {
        FakeHost probe((*drv).get(), o);
        ASSERT_EQ(probe.createBuffers(), ASE_OK);
        ASIOSampleRate current = 0;
        (*drv)->getSampleRate(&current);
        if (current != asked) {
            ASSERT_EQ((*drv)->setSampleRate(asked), ASE_OK);
        }
        ASSERT_EQ((*drv)->start(), ASE_OK);
        Sleep(80);
        (*drv)->stop();
        ASSERT_EQ((*drv)->disposeBuffers(), ASE_OK);
        noticed = !probe.rateChanges.empty();
    }
    EXPECT_FALSE(noticed) << "the host's own setSampleRate was announced to it as the device's change";
    if (noticed) {
        // What the framework does about 500 ms later: a new object, whatever rate it reports.
        drv = std::make_unique<Driver>();
        ASSERT_EQ((*drv)->init(nullptr), ASIOTrue);
    }
    ASIOSampleRate adopted = 0;
    (*drv)->getSampleRate(&adopted);
    EXPECT_EQ(adopted, asked);

    FakeHost host((*drv).get(), o);
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    const size_t before = dac.writes().size();
    ASSERT_EQ((*drv)->start(), ASE_OK);
    const std::vector<BYTE> record = dac.lastPinCreateRecord();
    WAVEFORMATEXTENSIBLE x;
    ASSERT_GE(record.size(), sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) + sizeof x);
    std::memcpy(&x, record.data() + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT), sizeof x);
    EXPECT_EQ(x.Format.nSamplesPerSec, static_cast<DWORD>(asked));
    EXPECT_EQ(dac.frameRate(), static_cast<ULONG>(asked));
    ASSERT_TRUE(host.waitForSwitches(40, 5000));
    (*drv)->stop();
    EXPECT_EQ(host.resetRequests(), 0);
    EXPECT_TRUE(host.rateChanges.empty());
    EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host, before, 1, host.switchCount()));

    // The device keeps the rate for the next object too.
    drv.reset();
    Driver next;
    ASSERT_EQ(next->init(nullptr), ASIOTrue);
    ASIOSampleRate reported = 0;
    next->getSampleRate(&reported);
    EXPECT_EQ(reported, asked);
}

INSTANTIATE_TEST_SUITE_P(Rates, FrameworkOpen,
                         testing::Values(OpenCase{"At96000", 96000.0}, OpenCase{"At48000", 48000.0},
                                         OpenCase{"At44100", 44100.0}),
                         [](const testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

}  // namespace
