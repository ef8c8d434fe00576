/*
 * Checks the generated test signals against the mathematics they stand for. The modulator's mean
 * output must match a constant input, the DSD tone averaged back to 44.1 kHz must follow its sine,
 * and the PCM sine must repeat exactly and land on the right frame after a seek.
 */
#include "tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace qavplay;

namespace {

TEST(SigmaDelta, ItsBitDensityFollowsTheInput) {
    for (double x : {0.0, 0.25, -0.4, 0.5}) {
        SigmaDelta m;
        long sum = 0;
        const int n = 1 << 16;
        for (int i = 0; i < n; ++i) {
            // Bits count as +1 or -1, so an input of 0.25 should give 62.5% ones and a mean of
            // 0.25.
            sum += m.step(x) ? 1 : -1;
            ASSERT_LT(std::fabs(m.state2()), 50.0) << "unstable at " << x;
        }
        EXPECT_NEAR(double(sum) / n, x, 0.002) << x;
    }
}

// The DSD tone, averaged over 64 samples (one 44.1 kHz sample), is the sine it encodes.
TEST(DsdTone, DecimatedItIsTheSine) {
    const double rate = 2822400, hz = 1000;
    // With length 0 the source reports itself endless, so the read below must fill the whole
    // buffer.
    auto source = makeDsdToneSource(hz, rate, 2, 0);
    ASSERT_EQ(source->format().kind, SourceKind::Dsd);
    EXPECT_TRUE(source->format().endless);
    const size_t bytes = 8 * 4410;  // 100 ms: a hundred periods of 1 kHz
    std::vector<uint8_t> left(bytes), right(bytes);
    uint8_t* planar[2] = {left.data(), right.data()};
    ASSERT_EQ(source->readDsd(planar, bytes), bytes);
    EXPECT_EQ(left, right);
    double errorSum = 0;
    int windows = 0;
    for (size_t w = 0; w + 8 <= bytes; w += 8) {  // 64-bit windows, earliest bit first
        int sum = 0;
        for (size_t i = w; i < w + 8; ++i)
            for (int b = 7; b >= 0; --b) sum += (left[i] >> b & 1) ? 1 : -1;
        // Byte w starts at bit w * 8, and 32 more bits reach the middle of the 64-bit window.
        const double centre = (double(w) * 8 + 32) / rate;
        errorSum += std::fabs(sum / 64.0 - kToneLevel * std::sin(6.283185307179586 * hz * centre));
        ++windows;
    }
    EXPECT_LT(errorSum / windows, 0.06);
}

TEST(Sine, IsDeterministicAndStopsAtItsLength) {
    auto a = makeSineSource(1000, 48000, 2, 100);
    auto b = makeSineSource(1000, 48000, 2, 100);
    std::vector<int32_t> x(300), y(300);
    ASSERT_EQ(a->readPcm(x.data(), 150), 100u);
    ASSERT_TRUE(b->seek(12));
    // Seeking to frame 12 of 100 leaves 88, though 150 are asked for.
    ASSERT_EQ(b->readPcm(y.data(), 150), 88u);
    // Samples are interleaved stereo, so frame 12 starts at index 24.
    EXPECT_EQ(x[2 * 12], y[0]);
    EXPECT_EQ(x[0], 0);
    EXPECT_EQ(x[1], 0);
    // 12 frames at 1 kHz / 48 kHz is a quarter period: the peak.
    EXPECT_NEAR(double(x[2 * 12]) / 2147483648.0, kToneLevel, 1e-9);
}

}  // namespace
