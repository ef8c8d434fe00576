// The channels the device has: as outputs, those its render pin's data ranges admit; no inputs,
// as it has no capture pin. getChannels, getChannelInfo and createBuffers agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dac.h"
#include "support/driver_access.h"
#include "support/fake_host.h"

using qavtest::Driver;
using qavtest::FakeHost;

namespace {

// The default device with every data range of its render pin admitting `channels`; a second
// range with `alsoChannels` when that is not 0.
void PresentDevice(ULONG channels, ULONG alsoChannels = 0) {
    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.reset();
    qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
    for (qavsim::DataRangeDesc& r : device.pins[0].dataRanges) r.maximumChannels = channels;
    if (alsoChannels) {
        qavsim::DataRangeDesc more = device.pins[0].dataRanges[0];
        more.maximumChannels = alsoChannels;
        device.pins[0].dataRanges.push_back(more);
    }
    dac.setDevices({device});
}

ASIOError InfoOf(IASIO* driver, long channel, ASIOBool input, ASIOChannelInfo* info) {
    *info = {};
    info->channel = channel;
    info->isInput = input;
    return driver->getChannelInfo(info);
}

struct ChannelCase {
    const char* name;
    ULONG ranges[2];  // maximum channels of the render pin's data ranges (0: no second range)
    long outputs;     // what the driver reports
};

class DeviceChannels : public testing::TestWithParam<ChannelCase> {
protected:
    void TearDown() override { qavsim::Dac::instance().reset(); }
};

TEST_P(DeviceChannels, AreWhatGetChannelsGetChannelInfoAndCreateBuffersAgreeOn) {
    const ChannelCase& c = GetParam();
    PresentDevice(c.ranges[0], c.ranges[1]);
    Driver driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    long inputs = -1, outputs = -1;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, c.outputs);

    ASIOChannelInfo info;
    for (long ch = 0; ch < c.outputs; ++ch) {
        EXPECT_EQ(InfoOf(driver.get(), ch, ASIOFalse, &info), ASE_OK) << ch;
        EXPECT_STREQ(info.name, "Sample ");
    }
    for (long ch : {c.outputs, c.outputs + 1, 15L, 16L, -1L}) {
        if (ch >= 0 && ch < c.outputs) continue;
        EXPECT_EQ(InfoOf(driver.get(), ch, ASIOFalse, &info), ASE_InvalidParameter) << "output " << ch;
    }
    for (long ch : {0L, 1L}) EXPECT_EQ(InfoOf(driver.get(), ch, ASIOTrue, &info), ASE_InvalidParameter) << ch;

    // Every output the device has, in any order; then one it lacks, or any input, is refused
    // and leaves nothing.
    FakeHost host;
    std::vector<ASIOBufferInfo> records;
    for (long ch = c.outputs - 1; ch >= 0; --ch) records.push_back({ASIOFalse, ch, {}});
    ASSERT_EQ(driver->createBuffers(records.data(), c.outputs, 256, &host.callbacks), ASE_OK);
    EXPECT_EQ(DriverTestAccess::numOutputBuffers(driver.get()), c.outputs);
    for (long ch = 0; ch < c.outputs; ++ch) {
        ASSERT_EQ(InfoOf(driver.get(), ch, ASIOFalse, &info), ASE_OK);
        EXPECT_EQ(info.isActive, ASIOTrue) << ch;
    }
    const std::vector<std::vector<ASIOBufferInfo>> refused = {
        {{ASIOFalse, 0, {}}, {ASIOFalse, c.outputs, {}}},
        {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}},
        {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, 1, {}}},
    };
    for (std::vector<ASIOBufferInfo> r : refused) {
        EXPECT_EQ(driver->createBuffers(r.data(), static_cast<long>(r.size()), 256, &host.callbacks),
                  ASE_InvalidParameter);
        EXPECT_EQ(DriverTestAccess::numOutputBuffers(driver.get()), 0);
        EXPECT_EQ(DriverTestAccess::numInputBuffers(driver.get()), 0);
        EXPECT_EQ(DriverTestAccess::callbacks(driver.get()), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceChannels,
                         testing::Values(ChannelCase{"Stereo", {2, 0}, 2}, ChannelCase{"EightChannels", {8, 0}, 8},
                                         ChannelCase{"StereoAndEightRanges", {2, 8}, 8},
                                         ChannelCase{"MoreThanTheDriversLists", {32, 0}, 16}),
                         [](const testing::TestParamInfo<ChannelCase>& i) { return std::string(i.param.name); });

// Nothing is known of the device before init, or after one that failed: the driver's lists
// stand (16 of each), as for rates; no host streams without init.
TEST(DeviceChannelsUnknown, BeforeInitAndWithoutADeviceTheListsLimitsStand) {
    qavsim::Dac::instance().reset();
    Driver driver;
    long inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 16);
    EXPECT_EQ(outputs, 16);
    qavsim::Dac::instance().setDevices({});
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(outputs, 16);
    qavsim::Dac::instance().reset();
}

}  // namespace
