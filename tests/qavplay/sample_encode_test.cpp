/*
 * Checks the bytes written for each ASIO sample type, with expected values spelled out by hand.
 * DSD bytes are either copied or bit-reversed; PCM goes from interleaved 32-bit samples to one
 * buffer per output, through a parameterised test that runs once per type. Mono input and silence
 * have their own tests.
 */
#include "dsd_bits.h"
#include "sample_encode.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qavplay;

namespace {

TEST(DsdBits, ReverseMirrorsEveryBit) {
    EXPECT_EQ(reverseBits(0x01), 0x80);
    EXPECT_EQ(reverseBits(0x80), 0x01);
    EXPECT_EQ(reverseBits(0x0F), 0xF0);
    // 0x69 is 01101001, mirrored 10010110, which is 0x96; 0xA5 below reads the same both ways.
    EXPECT_EQ(reverseBits(0x69), 0x96);
    EXPECT_EQ(reverseBits(0xA5), 0xA5);
    for (int b = 0; b < 256; ++b) ASSERT_EQ(reverseBits(reverseBits(uint8_t(b))), b);
}

TEST(EncodeDsd, Msb1KeepsBytesAndLsb1ReversesThem) {
    const uint8_t in[3] = {0x01, 0xC0, 0x69};
    uint8_t out[3];
    encodeDsd(ASIOSTDSDInt8MSB1, in, 3, out);
    EXPECT_EQ(0, std::memcmp(out, in, 3));
    encodeDsd(ASIOSTDSDInt8LSB1, in, 3, out);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x03);
    EXPECT_EQ(out[2], 0x96);
}

struct PcmCase {
    ASIOSampleType type;
    std::vector<uint8_t> first;  // the bytes of 0x12345678 then of INT32_MIN
};

class EncodePcm : public testing::TestWithParam<PcmCase> {};

TEST_P(EncodePcm, WritesLittleEndianSamplesPerChannel) {
    const PcmCase& c = GetParam();
    const size_t bytes = sampleBytes(c.type);
    // Guards the table: each case must hold exactly two samples, or the slicing below would cut in
    // the wrong place.
    ASSERT_EQ(c.first.size(), 2 * bytes);
    // Stereo source: left 0x12345678, INT32_MIN; right the same, swapped.
    const int32_t in[4] = {0x12345678, INT32_MIN, INT32_MIN, 0x12345678};
    std::vector<uint8_t> left(2 * bytes), right(2 * bytes);
    uint8_t* dst[2] = {left.data(), right.data()};
    encodePcm(c.type, in, 2, 2, dst, 2);
    EXPECT_EQ(left, c.first);
    // The right channel has the same two samples in the other order: for 24-bit, bytes 3 to 5 and
    // then 0 to 2.
    std::vector<uint8_t> swapped(c.first.begin() + long(bytes), c.first.end());
    swapped.insert(swapped.end(), c.first.begin(), c.first.begin() + long(bytes));
    EXPECT_EQ(right, swapped);
}

std::vector<uint8_t> floatBytes(float a, float b) {
    std::vector<uint8_t> v(8);
    std::memcpy(v.data(), &a, 4);
    std::memcpy(v.data() + 4, &b, 4);
    return v;
}

// Narrower integer types keep the top bytes: 0x12345678 leaves 56 34 12 in 24 bits and 34 12 in
// 16. Float divides by 2^31, so INT32_MIN is exactly -1.0.
INSTANTIATE_TEST_SUITE_P(
    Types, EncodePcm,
    testing::Values(PcmCase{ASIOSTInt32LSB, {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80}},
                    PcmCase{ASIOSTInt24LSB, {0x56, 0x34, 0x12, 0x00, 0x00, 0x80}},
                    PcmCase{ASIOSTInt16LSB, {0x34, 0x12, 0x00, 0x80}},
                    PcmCase{ASIOSTFloat32LSB, floatBytes(float(0x12345678 / 2147483648.0), -1.0f)}));

TEST(EncodePcm, MonoFeedsEveryOutput) {
    const int32_t in[2] = {1, 2};
    int32_t a[2] = {}, b[2] = {}, c[2] = {};
    uint8_t* dst[3] = {reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(b), reinterpret_cast<uint8_t*>(c)};
    // Two frames of one source channel into three outputs: each output must get both samples.
    encodePcm(ASIOSTInt32LSB, in, 2, 1, dst, 3);
    for (int32_t* p : {a, b, c}) {
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[1], 2);
    }
}

TEST(Silence, IsZeroForPcmAndTheIdlePatternForDsd) {
    uint8_t b[4];
    fillSilence(ASIOSTInt32LSB, b, 4);
    EXPECT_EQ(b[3], 0);
    // In DSD a zero bit counts as -1, so zero bytes would be full negative level, not silence.
    fillSilence(ASIOSTDSDInt8MSB1, b, 4);
    EXPECT_EQ(b[0], kDsdSilence);
}

}  // namespace
