// The rate a host sets is the device's until a host sets another: it is kept in the owner's
// settings beside the buffer size, read when a driver object is made and checked against the
// device by init.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com/registry_names.h"
#include "dac.h"
#include "support/driver_access.h"
#include "support/fake_host.h"

using qavtest::Driver;
using qavtest::FakeHost;

namespace {

double RateOf(IASIO* driver) {
    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    return rate;
}

// The stored value as a REG_DWORD, or -1 when there is none of that type.
long long StoredValue() {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, qav::kUserSettingsKey, qav::kSampleRateValue, RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS)
        return -1;
    return value;
}

class StoredRate : public testing::Test {
protected:
    void SetUp() override { qavsim::Dac::instance().reset(); }
    void TearDown() override { qavsim::Dac::instance().reset(); }
};

TEST_F(StoredRate, ALaterObjectReportsAndUsesTheRateLastSet) {
    {
        Driver first;
        ASSERT_EQ(first->init(nullptr), ASIOTrue);
        EXPECT_EQ(RateOf(first.get()), 44100.0) << "nothing stored yet";
        ASSERT_EQ(first->setSampleRate(96000.0), ASE_OK);
        EXPECT_EQ(first->setSampleRate(22050.0), ASE_NoClock) << "the default device starts at 44100";
    }
    EXPECT_EQ(StoredValue(), 96000) << "a refused rate is not stored";

    Driver later;
    EXPECT_EQ(RateOf(later.get()), 96000.0) << "before init";
    ASSERT_EQ(later->init(nullptr), ASIOTrue);
    EXPECT_EQ(RateOf(later.get()), 96000.0);
    FakeHost host;
    ASIOBufferInfo records[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(later->createBuffers(records, 2, 256, &host.callbacks), ASE_OK);
    EXPECT_EQ(double(DriverTestAccess::timeRecord(later.get()).timeInfo.sampleRate), 96000.0);
    qavsim::Dac::instance().setClock(qavsim::Clock::Immediate);
    ASSERT_EQ(later->start(), ASE_OK);
    EXPECT_EQ(qavsim::Dac::instance().frameRate(), 96000u) << "the device plays at it";
    later->stop();

    // The same rate set again is still the rate last set; a fraction of a hertz is not kept (the
    // render format carries whole hertz, and that is what the device plays).
    ASSERT_EQ(later->setSampleRate(48000.0), ASE_OK);
    ASSERT_EQ(later->setSampleRate(44100.9), ASE_OK);
    EXPECT_EQ(StoredValue(), 44100);
    EXPECT_TRUE(host.rateChanges.empty()) << "the host is not told of its own changes";
}

struct StoredCase {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;  // empty with REG_NONE: no value at all
    double beforeInit;       // what a new object reports
    double afterInit;        // once init has asked the default device (44100 to 384000 Hz, PCM)
};

std::vector<BYTE> Dword(DWORD v) {
    std::vector<BYTE> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

class StoredValues : public StoredRate, public testing::WithParamInterface<StoredCase> {};

// A value the device cannot play, or one that is damaged, gives 44100.
TEST_P(StoredValues, GiveTheRateOrTheDefault) {
    const StoredCase& c = GetParam();
    if (c.type != REG_NONE) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, qav::kUserSettingsKey, qav::kSampleRateValue, c.type, c.data.data(),
                                  static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
    }
    Driver driver;
    EXPECT_EQ(RateOf(driver.get()), c.beforeInit);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(RateOf(driver.get()), c.afterInit);
    EXPECT_EQ(driver->canSampleRate(c.afterInit), ASE_OK);
}

const std::vector<BYTE> kText = {'9', 0, '6', 0, '0', 0, '0', 0, '0', 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, StoredValues,
    testing::Values(StoredCase{"Missing", REG_NONE, {}, 44100.0, 44100.0},
                    StoredCase{"Rate48000", REG_DWORD, Dword(48000), 48000.0, 48000.0},
                    StoredCase{"Rate384000", REG_DWORD, Dword(384000), 384000.0, 384000.0},
                    StoredCase{"BelowTheDevice", REG_DWORD, Dword(22050), 22050.0, 44100.0},
                    StoredCase{"DsdRateInPcmMode", REG_DWORD, Dword(2822400), 2822400.0, 44100.0},
                    StoredCase{"Zero", REG_DWORD, Dword(0), 44100.0, 44100.0},
                    StoredCase{"Largest", REG_DWORD, Dword(0xFFFFFFFFu), 4294967295.0, 44100.0},
                    StoredCase{"Text", REG_SZ, kText, 44100.0, 44100.0},
                    StoredCase{"TwoBytes", REG_DWORD, {0x80, 0xBB}, 44100.0, 44100.0},
                    StoredCase{"Binary", REG_BINARY, Dword(96000), 44100.0, 44100.0},
                    StoredCase{"Qword", REG_QWORD, {0x00, 0x77, 0x01, 0, 0, 0, 0, 0}, 44100.0, 44100.0}),
    [](const testing::TestParamInfo<StoredCase>& i) { return std::string(i.param.name); });

}  // namespace
