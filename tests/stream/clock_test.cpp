// The arithmetic of the switch clock, the time code and the render format's rate.
#include <gtest/gtest.h>

#include "ks/ks_types.h"

#include <cstring>

#include "asio/render_format.h"
#include "stream/buffer_switch.h"

namespace {

TEST(SwitchClock, MillisecondsBecomeNanosecondsInTwoWords) {
    struct Case { DWORD ms; unsigned long hi, lo; };
    // 5000 ms is 5000000000 ns, one more than 32 bits can hold: 1 x 4294967296 + 705032704, hence
    // the words 1 and 705032704.
    const Case cases[] = {{0, 0, 0}, {1000, 0, 1000000000u}, {5000, 1, 705032704u}};
    for (const Case& c : cases) {
        ASIOTimeStamp ts = qav::stream::TimeStampFromMs(c.ms);
        EXPECT_EQ(ts.hi, c.hi) << c.ms;
        EXPECT_EQ(ts.lo, c.lo) << c.ms;
    }
    // The last millisecond before the timer wraps: the words still make up ms x 10^6.
    ASIOTimeStamp ts = qav::stream::TimeStampFromMs(0xFFFFFFFFu);
    // The product needs 64 bits, so a multiplication cut to 32 bits would fail here even though it
    // passes for 0 and 1000 ms.
    EXPECT_EQ((static_cast<unsigned long long>(ts.hi) << 32) | ts.lo, 0xFFFFFFFFull * 1000000ull);
}

TEST(SwitchClock, TimeCodeRunsSixHundredSecondsAhead) {
    ASIOSamples tc = qav::stream::TimeCodeSamples(1000, 44100.0);
    EXPECT_EQ(tc.hi, 0u);
    // 600 s x 44100 = 26460000 samples, plus the position of 1000.
    EXPECT_EQ(tc.lo, 26461000u);
    // Only the lower 32 bits of the sum are kept.
    tc = qav::stream::TimeCodeSamples(0xFFFFFFFFu, 44100.0);
    // The sum wraps past 32 bits and leaves 26460000 - 1 = 26459999.
    EXPECT_EQ(tc.lo, static_cast<unsigned long>((0xFFFFFFFFull + 26460000ull) & 0xFFFFFFFFull));
}

TEST(RenderFormat, RateIsTruncatedAndDividedBySixtyFourForDsd) {
    struct Case { bool dsd; double rate; DWORD r; };
    // The fraction is dropped, so 44100.9 gives 44100. A DSD rate counts single bits and is
    // divided by 64: 2822400 / 64 = 44100.
    const Case cases[] = {
        {false, 44100.0, 44100}, {true, 2822400.0, 44100}, {true, 5644800.0, 88200},
        {false, 44100.9, 44100}, {false, 192000.0, 192000}, {true, 11289600.0, 176400},
    };
    for (const Case& c : cases) {
        qav::RenderFormat f = qav::BuildRenderFormat(c.rate, c.dsd ? qav::stream::kDsdMode : qav::stream::kPcmMode);
        WAVEFORMATEXTENSIBLE x;
        // The bytes are copied into a real structure, which avoids reading them through a pointer
        // of another type.
        std::memcpy(&x, f.bytes, sizeof x);
        EXPECT_EQ(x.Format.nSamplesPerSec, c.r) << c.rate;
        EXPECT_EQ(x.Format.nAvgBytesPerSec, c.r * 4) << c.rate;
    }
}

TEST(RenderFormat, RecordIsStereoThirtyTwoBitExtensibleWithZeroTail) {
    qav::RenderFormat f = qav::BuildRenderFormat(44100.0, qav::stream::kPcmMode);
    const BYTE expected[40] = {
        0xFE, 0xFF, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0, 4, 0, 32, 0, 40, 0, 32, 0,
        3, 0, 0, 0,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    ASSERT_EQ(sizeof f.bytes, 58u);
    EXPECT_EQ(0, std::memcmp(f.bytes, expected, sizeof expected));
    // The comparison covers the first 40 bytes and this loop the 18 behind them, which makes up
    // the 58 asserted above.
    for (size_t i = 40; i < 58; ++i) EXPECT_EQ(f.bytes[i], 0) << i;
}

}  // namespace
