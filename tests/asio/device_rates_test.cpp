// canSampleRate and setSampleRate once init has opened the device: the rates the render pin's
// data ranges admit, as start would put them in the render format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dac.h"
#include "ks/ks_guids.h"
#include "support/driver_access.h"
#include "support/fake_host.h"

using qavtest::Driver;
using qavtest::FakeHost;

namespace {

constexpr double kDsd64 = 2822400.0;  // 64 x 44100

qavsim::DataRangeDesc PcmRange(ULONG minHz, ULONG maxHz) {
    qavsim::DataRangeDesc r;
    r.majorFormat = qav::ks::kFormatTypeAudio;
    r.subFormat = qav::ks::kSubtypePcm;
    r.specifier = qav::ks::kSpecifierWaveFormatEx;
    r.minimumSampleFrequency = minHz;
    r.maximumSampleFrequency = maxHz;
    return r;
}

// The default device's render pin takes 44100 to 384000 Hz; `ranges` replaces its data ranges.
void PresentDevice(const std::vector<qavsim::DataRangeDesc>& ranges = {}) {
    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.reset();
    qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
    if (!ranges.empty()) device.pins[0].dataRanges = ranges;
    dac.setDevices({device});
}

void SetIoFormat(IASIO* driver, long format) {
    ASIOIoFormat record{};
    record.FormatType = format;
    ASSERT_EQ(driver->future(kAsioSetIoFormat, &record), ASE_SUCCESS);
}

struct RateCase {
    double rate;
    bool dsd;
    bool taken;
};

std::string Name(const RateCase& c) { return (c.dsd ? "DSD " : "PCM ") + std::to_string(c.rate); }

// Each rate alone: the answer of canSampleRate, and what setSampleRate then does to the rate,
// the time record and the host.
void ExpectRates(const std::vector<RateCase>& cases) {
    for (const RateCase& c : cases) {
        SCOPED_TRACE(Name(c));
        Driver driver;
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        if (c.dsd) SetIoFormat(driver.get(), kASIODSDFormat);
        FakeHost host;
        ASIOBufferInfo record{ASIOFalse, 0, {}};
        ASSERT_EQ(driver->createBuffers(&record, 1, 1024, &host.callbacks), ASE_OK);
        ASIOSampleRate before = 0;
        driver->getSampleRate(&before);
        DriverTestAccess::clearTimeFlags(driver.get());

        const ASIOError expected = c.taken ? ASE_OK : ASE_NoClock;
        EXPECT_EQ(driver->canSampleRate(c.rate), expected);
        EXPECT_EQ(driver->setSampleRate(c.rate), expected);
        ASIOSampleRate after = 0;
        driver->getSampleRate(&after);
        const ASIOTime& time = DriverTestAccess::timeRecord(driver.get());
        if (c.taken) {
            EXPECT_EQ(after, c.rate);
        } else {
            EXPECT_EQ(after, before) << "a refused rate leaves the rate as it was";
            EXPECT_EQ(time.timeInfo.flags, 0u);
            EXPECT_TRUE(host.rateChanges.empty());
        }
    }
}

class DeviceRates : public testing::Test {
protected:
    void TearDown() override { qavsim::Dac::instance().reset(); }
};

}  // namespace

TEST_F(DeviceRates, FromTheDefaultDevice) {
    PresentDevice();
    ExpectRates({
        {8000.0, false, false},    {22050.0, false, false},   {44099.0, false, false},
        {44100.0, false, true},    {44100.9, false, true},    {48000.0, false, true},
        {88200.0, false, true},    {96000.0, false, true},    {176400.0, false, true},
        {192000.0, false, true},   {352800.0, false, true},   {384000.0, false, true},
        {384001.0, false, false},  {768000.0, false, false},
        // DSD: the render format carries one sixty-fourth of the rate.
        {kDsd64 / 2, true, false}, {kDsd64, true, true},      {3072000.0, true, true},
        {kDsd64 * 2, true, true},  {kDsd64 * 4, true, true},  {kDsd64 * 8, true, true},
        {kDsd64 * 16, true, false}, {44100.0, true, false},
    });
}

TEST_F(DeviceRates, FromADeviceWithTwoNarrowRanges) {
    PresentDevice({PcmRange(44100, 96000), PcmRange(176400, 192000)});
    ExpectRates({
        {32000.0, false, false},  {44100.0, false, true},  {96000.0, false, true},
        {128000.0, false, false}, {176400.0, false, true}, {192000.0, false, true},
        {352800.0, false, false}, {384000.0, false, false},
        {kDsd64, true, true},     {kDsd64 * 2, true, true}, {kDsd64 * 4, true, true},
        {kDsd64 * 8, true, false},
    });
}

// With no device opened nothing is known of it: every usable rate, as always.
TEST_F(DeviceRates, BeforeInitAndAfterAFailedOneEveryUsableRate) {
    PresentDevice({PcmRange(48000, 48000)});
    {
        Driver driver;
        for (double rate : {22050.0, 768000.0, 48000.0}) EXPECT_EQ(driver->canSampleRate(rate), ASE_OK) << rate;
        EXPECT_EQ(driver->setSampleRate(22050.0), ASE_OK);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        EXPECT_EQ(driver->canSampleRate(22050.0), ASE_NoClock);
        EXPECT_EQ(driver->canSampleRate(48000.0), ASE_OK);

        // The device is gone at the next init: the driver knows nothing of it any more.
        qavsim::Dac::instance().setDevices({});
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        EXPECT_EQ(driver->canSampleRate(22050.0), ASE_OK);
        EXPECT_EQ(driver->setSampleRate(96000.0), ASE_OK);
    }
    qavsim::Dac::instance().setDevices({});
    Driver driver;
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(driver->canSampleRate(768000.0), ASE_OK);
}

// What canSampleRate accepts, start accepts: the device is asked the same question.
TEST_F(DeviceRates, AnAcceptedRateStarts) {
    PresentDevice({PcmRange(88200, 88200)});
    qavsim::Dac::instance().setClock(qavsim::Clock::Immediate);
    Driver driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    FakeHost host;
    ASIOBufferInfo records[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(driver->createBuffers(records, 2, 256, &host.callbacks), ASE_OK);
    EXPECT_EQ(driver->setSampleRate(44100.0), ASE_NoClock);
    ASSERT_EQ(driver->setSampleRate(88200.0), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_OK);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}
