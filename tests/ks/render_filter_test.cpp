/*
 * Checks which pin a render filter picks for a format. The fixture swaps the simulated device's
 * pins, Enumerate opens the filter and reads those pins, and CreateRenderPin then makes the
 * choice. SetPins therefore has to run before Enumerate. The tests judge the result by the pin id,
 * by the lines traced at threshold 5 and, where a pin is refused, by the create requests the
 * simulator logged.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim_fixture.h"
#include "support/trace_capture.h"

using namespace qavtest;
using qavsim::Req;

namespace {

class RenderFilter : public SimDac {
protected:
    // Keeps the default device's other properties and makes it the sole device, so FirstFilter is
    // the filter that owns these pins.
    static void SetPins(std::vector<qavsim::PinDesc> pins) {
        qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
        device.pins = std::move(pins);
        dac().setDevices({device});
    }
    static qavsim::PinDesc Sink() { return qavsim::Dac::defaultDevice().pins[0]; }

    // A KSPROPERTY_PIN_DATARANGES reply with one audio range, as the pin advertises it.
    static std::vector<BYTE> Advertised(ULONG maxBits) {
        KSDATARANGE_AUDIO range{};
        range.DataRange.FormatSize = sizeof(range);
        range.DataRange.MajorFormat = qav::ks::kFormatTypeAudio;
        range.DataRange.SubFormat = qav::ks::kSubtypePcm;
        range.DataRange.Specifier = qav::ks::kSpecifierWaveFormatEx;
        range.MaximumChannels = 2;
        range.MinimumBitsPerSample = 16;
        range.MaximumBitsPerSample = maxBits;
        range.MinimumSampleFrequency = 44100;
        range.MaximumSampleFrequency = 384000;
        // Size counts the header as well as the range, 8 + 88 = 96 bytes, and Count is 1. The
        // reply is allocated from Size, so the two copies below fill it exactly.
        KSMULTIPLE_ITEM header{sizeof(header) + sizeof(range), 1};
        std::vector<BYTE> bytes(header.Size);
        std::memcpy(bytes.data(), &header, sizeof(header));
        std::memcpy(bytes.data() + sizeof(header), &range, sizeof(range));
        return bytes;
    }
};

TEST_F(RenderFilter, TheLowestPinThatAdmitsTheFormatWins) {
    // Both pins are identical, so nothing but their order can decide between them.
    SetPins({Sink(), Sink()});
    ASSERT_EQ(Enumerate(), S_OK);
    TraceCapture trace(5);
    const auto format = RenderFormat(96000);
    CKsAudPin* pPin = FirstFilter()->CreateRenderPin(AsWfx(format), FALSE);
    ASSERT_NE(pPin, nullptr);
    EXPECT_EQ(pPin->m_ulPinId, 0u);
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_TRUE(StartsWith(trace.lines()[0], "Successfully instantiated Render Pin.  Handle = 0x"));
}

TEST_F(RenderFilter, APinThatLiedAboutItsFormatsIsPassedOver) {
    // Pin 0 advertises 32-bit samples but its driver takes only 16; pin 1 is honest.
    qavsim::PinDesc liar = Sink();
    liar.dataRanges[0].maximumBitsPerSample = 16;
    liar.rawDataRanges = Advertised(32);
    SetPins({liar, Sink()});
    ASSERT_EQ(Enumerate(), S_OK);
    TraceCapture trace(5);
    const auto format = RenderFormat(44100);
    CKsAudPin* pPin = FirstFilter()->CreateRenderPin(AsWfx(format), FALSE);
    ASSERT_NE(pPin, nullptr);
    EXPECT_EQ(pPin->m_ulPinId, 1u);
    // The simulator logs two creates for pin 0, yet the failure is traced once, and the pin that
    // finally opens through the fallback gives no success line.
    EXPECT_EQ(trace.count("Failed to instantiate Render Pin"), 1u);
    for (const auto& line : trace.lines()) EXPECT_FALSE(StartsWith(line, "Successfully instantiated Render Pin"));
    auto creates = Requests(Req::CreatePin);
    ASSERT_EQ(creates.size(), 3u);  // pin 0, pin 0 again at the head of the fallback, pin 1
    EXPECT_EQ(creates[2].pinId, 1u);
}

}  // namespace
