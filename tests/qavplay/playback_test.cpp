/*
 * Follows audio from a source to the driver's buffers, without a driver. BlockRenderer turns a
 * source into planar blocks, Feeder queues them in a BlockRing from its own thread, and Consumer
 * copies them into the two output halves, playing silence when the ring is empty. The end-of-data
 * flag is what lets Consumer tell an underrun from the end of the music.
 */
#include "dsd_bits.h"
#include "fixtures.h"
#include "playback.h"
#include "tone.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

using namespace qavplay;
using namespace qavplay_test;

namespace {

// A stereo 16-bit WAV of `frames` frames whose left sample n is n and right sample is -n.
std::unique_ptr<Source> rampWav(uint16_t frames) {
    WavSpec s;
    Bytes b;
    // The negation is done in int and cut back to 16 bits: n = 3 gives 65533, which reads as the
    // sample -3. The ramp holds for n up to 32767.
    for (uint16_t n = 0; n < frames; ++n) b.le(n, 2).le(uint16_t(-n), 2);
    s.data = b.v;
    std::string error;
    auto source = makeWavSource(memory(wavFile(s)), error);
    EXPECT_TRUE(source) << error;
    return source;
}

// Copies the bytes out because p is a plain byte pointer, with no promise of alignment for an
// int32_t.
int32_t word(const uint8_t* p, size_t i) {
    int32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}

TEST(BlockRenderer, PlanarBlocksWithTheLastOnePaddedWithSilence) {
    auto source = rampWav(10);
    BlockRenderer renderer(*source, ASIOSTInt32LSB, 2, 4);
    ASSERT_EQ(renderer.halfBytes(), 16u);
    ASSERT_EQ(renderer.blockBytes(), 32u);
    std::vector<uint8_t> block(32, 0xEE);
    // Ten frames in blocks of four make 4, 4 and 2, so the third block ends in two silent frames.
    // The buffer is reused, so padding that was not written would show frames 6 and 7 of the block
    // before. A 16-bit sample sits in the top half of the word: n = 9 gives 589824.
    for (int b = 0; b < 3; ++b) {
        ASSERT_TRUE(renderer.render(block.data())) << b;
        for (size_t i = 0; i < 4; ++i) {
            const int32_t n = int32_t(b * 4 + i);
            const bool real = n < 10;
            EXPECT_EQ(word(block.data(), i), real ? n << 16 : 0) << b << "/" << i;
            EXPECT_EQ(word(block.data() + 16, i), real ? -(n << 16) : 0) << b << "/" << i;
        }
    }
    EXPECT_FALSE(renderer.render(block.data()));
}

TEST(BlockRenderer, MonoDsdFeedsBothOutputsInTheDriversBitOrder) {
    auto source = makeDsdToneSource(1000, 2822400, 1, 64);
    // Reading uses a source up, so the expected bytes come from a second one made with the same
    // arguments.
    auto reference = makeDsdToneSource(1000, 2822400, 1, 64);
    std::vector<uint8_t> expected(64);
    uint8_t* p = expected.data();
    ASSERT_EQ(reference->readDsd(&p, 64), 64u);
    BlockRenderer renderer(*source, ASIOSTDSDInt8LSB1, 2, 256);  // 256 DSD samples = 32 bytes
    ASSERT_EQ(renderer.halfBytes(), 32u);
    std::vector<uint8_t> block(64);
    for (int b = 0; b < 2; ++b) {
        ASSERT_TRUE(renderer.render(block.data()));
        for (size_t i = 0; i < 32; ++i) {
            ASSERT_EQ(block[i], reverseBits(expected[b * 32 + i]));
            ASSERT_EQ(block[32 + i], reverseBits(expected[b * 32 + i]));
        }
    }
    EXPECT_FALSE(renderer.render(block.data()));
}

TEST(Consumer, WaitsOutTheDriversOutputLatencyAfterTheLastBlock) {
    EXPECT_EQ(Consumer::tailSwitches(0, 1024), 2u);
    EXPECT_EQ(Consumer::tailSwitches(-1, 1024), 2u);
    EXPECT_EQ(Consumer::tailSwitches(256, 256), 3u);
    // The results fit two switches plus the latency in whole buffers, rounded up: 1000 / 256 gives
    // 4, so 6. A latency of zero or below adds nothing, and a huge one adds no more than 64.
    EXPECT_EQ(Consumer::tailSwitches(1000, 256), 6u);
    EXPECT_EQ(Consumer::tailSwitches(1 << 30, 256), 66u);
}

TEST(Consumer, CopiesBlocksThenEndsAfterTheTailOfSilence) {
    BlockRing ring(8, 4);
    std::atomic<bool> end{false};
    Consumer consumer(ring, end, ASIOSTDSDInt8MSB1, 2, 4);
    uint8_t a[4], b[4];
    void* halves[2] = {a, b};

    consumer.fill(halves);  // nothing yet, not the end: an underrun, played as silence
    EXPECT_EQ(consumer.underruns(), 1u);
    EXPECT_EQ(a[0], kDsdSilence);

    std::memcpy(ring.writeSlot(), "abcdefgh", 8);
    ring.commit();
    // The flag means that nothing more will be queued, not that the ring is empty: the block
    // committed before it must still be played. The silent fills after that block count towards
    // done() and not as underruns.
    end = true;
    consumer.fill(halves);
    EXPECT_EQ(0, std::memcmp(a, "abcd", 4));
    EXPECT_EQ(0, std::memcmp(b, "efgh", 4));
    EXPECT_EQ(consumer.blocksPlayed(), 1u);
    for (uint32_t i = 0; i < Consumer::kDoubleBufferTail; ++i) {
        EXPECT_FALSE(consumer.done());
        consumer.fill(halves);
        EXPECT_EQ(b[3], kDsdSilence);
    }
    EXPECT_TRUE(consumer.done());
    EXPECT_EQ(consumer.underruns(), 1u);
}

// The reader thread against a consumer that plays as fast as it can: every sample arrives
// once and in order, and the record holds exactly what was queued.
TEST(Feeder, KeepsTheRingFedToTheEndAndRecordsWhatItQueued) {
    auto source = rampWav(1000);
    BlockRenderer renderer(*source, ASIOSTInt32LSB, 2, 16);
    BlockRing ring(renderer.blockBytes(), 3);
    std::FILE* record = std::tmpfile();
    ASSERT_NE(record, nullptr);
    Feeder feeder(renderer, ring, record);
    Consumer consumer(ring, feeder.endOfData(), ASIOSTInt32LSB, 2, renderer.halfBytes());
    feeder.start();
    std::vector<int32_t> left(16), right(16), played;
    void* halves[2] = {left.data(), right.data()};
    const DWORD start = GetTickCount();
    while (!consumer.done() && GetTickCount() - start < 10000) {
        const uint64_t before = consumer.blocksPlayed();
        consumer.fill(halves);
        // An unchanged count means this fill found the ring empty and played silence, which is
        // allowed here and must not get into the played samples.
        if (consumer.blocksPlayed() != before) {
            for (size_t i = 0; i < 16; ++i) {
                EXPECT_EQ(right[i], -left[i]);
                played.push_back(left[i]);
            }
        }
    }
    // Stopped before the ASSERT below, which leaves the test when it fails, and before the record
    // is measured from this thread.
    feeder.stop();
    ASSERT_TRUE(consumer.done());
    // 1000 / 16 is 62.5, so the last block holds 8 real frames and 8 silent ones.
    EXPECT_EQ(consumer.blocksPlayed(), 63u);  // 1000 frames in blocks of 16
    ASSERT_EQ(played.size(), 63u * 16);
    for (size_t n = 0; n < played.size(); ++n) ASSERT_EQ(played[n], n < 1000 ? int32_t(n << 16) : 0) << n;
    std::fflush(record);
    EXPECT_EQ(_ftelli64(record), static_cast<long long>(63 * renderer.blockBytes()));
    std::fclose(record);
}

}  // namespace
