/*
 * Checks that a source wrapped by pickChannels delivers the chosen channels in the order asked
 * for. The tests build a small WAV or DFF file in memory whose values encode frame and channel,
 * open it with its reader, wrap it and compare what is read with the same formula. Channel numbers
 * count from 1, so channel 4 of the WAV is c = 3 in the data.
 */
#include "channel_pick.h"
#include "dff_reader.h"
#include "fixtures.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

using namespace qavplay;
using namespace qavplay_test;

namespace {

// Four channels, sample (frame f, channel c) = f * 16 + c in the top 16 bits.
std::vector<uint8_t> fourChannelWav(size_t frames) {
    WavSpec s;
    s.channels = 4;
    for (size_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < 4; ++c) s.data.insert(s.data.end(), {uint8_t(f * 16 + c), uint8_t(f >> 4)});
    return wavFile(s);
}

TEST(ChannelPick, PcmPlaysTheNamedChannelsInTheOrderGiven) {
    std::string error;
    auto source = pickChannels(makeWavSource(memory(fourChannelWav(300)), error), {4, 2}, error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().channels, 2u);
    EXPECT_EQ(source->format().length, 300u);
    EXPECT_NE(source->format().description.find(", channels 4,2 of 4"), std::string::npos);
    std::vector<int32_t> out(2 * 300);
    ASSERT_EQ(source->readPcm(out.data(), 100), 100u);
    ASSERT_TRUE(source->seek(250));  // a resume after a reset goes through to the file
    ASSERT_EQ(source->readPcm(out.data() + 200, 100), 50u);
    for (size_t i = 0; i < 150; ++i) {
        const size_t f = i < 100 ? i : 250 + (i - 100);
        // Frame 250 of channel 4 holds 250 * 16 + 3 = 0x0FA3, stored low byte first, and is
        // expected as 0x0FA30000.
        EXPECT_EQ(out[2 * i], int32_t(uint32_t(uint8_t(f * 16 + 3) | (f >> 4 & 0xFF) << 8) << 16)) << f;
        EXPECT_EQ(out[2 * i + 1], int32_t(uint32_t(uint8_t(f * 16 + 1) | (f >> 4 & 0xFF) << 8) << 16)) << f;
    }
}

TEST(ChannelPick, DsdPlaysTheNamedChannel) {
    DffSpec s;
    s.channels = 3;
    // Channel 3 carries 2 * 50 plus its position, modulo 256: byte 5 of the file is 100 + 1, the
    // second byte read back.
    for (size_t i = 0; i < 3 * 1000; ++i) s.data.push_back(uint8_t(i % 3 * 50 + i / 3));  // interleaved bytes
    std::string error;
    auto source = pickChannels(makeDffSource(memory(dffFile(s)), error), {3}, error);
    ASSERT_TRUE(source) << error;
    ASSERT_EQ(source->format().channels, 1u);
    std::vector<uint8_t> out(1000);
    uint8_t* planar[1] = {out.data()};
    ASSERT_EQ(source->readDsd(planar, 1000), 1000u);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], uint8_t(100 + i)) << i;
}

TEST(ChannelPick, RefusesAChannelTheSourceLacks) {
    std::string error;
    for (long bad : {0L, 5L}) {
        EXPECT_FALSE(pickChannels(makeWavSource(memory(fourChannelWav(10)), error), {1, bad}, error));
        EXPECT_NE(error.find("the source has 4 channels (counted from 1)"), std::string::npos) << error;
    }
}

}  // namespace
