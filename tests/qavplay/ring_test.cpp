/*
 * Tests the ring that passes fixed-size blocks from one writer to one reader. The writer fills
 * writeSlot() and then calls commit(), the reader looks at readSlot() and then calls release(),
 * and a null slot means full or empty.
 */
#include "block_ring.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qavplay;

namespace {

TEST(BlockRing, RefusesToOverfillAndToUnderflow) {
    BlockRing ring(8, 3);
    EXPECT_EQ(ring.readSlot(), nullptr);
    for (int i = 0; i < 3; ++i) {
        uint8_t* slot = ring.writeSlot();
        ASSERT_NE(slot, nullptr);
        slot[0] = uint8_t(i);
        ring.commit();
    }
    // All three blocks can be in use at once; no slot is kept back to tell full from empty.
    EXPECT_EQ(ring.writeSlot(), nullptr);
    EXPECT_EQ(ring.filled(), 3u);
    for (int i = 0; i < 3; ++i) {
        const uint8_t* slot = ring.readSlot();
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot[0], i);
        ring.release();
    }
    EXPECT_EQ(ring.readSlot(), nullptr);
    EXPECT_NE(ring.writeSlot(), nullptr);
}

// A producer and a consumer thread racing: every block arrives once, whole and in order.
TEST(BlockRing, DeliversEveryBlockInOrderAcrossThreads) {
    constexpr size_t kBlock = 64;
    constexpr uint32_t kBlocks = 200000;
    BlockRing ring(kBlock, 7);
    std::thread producer([&] {
        for (uint32_t n = 0; n < kBlocks;) {
            uint8_t* slot = ring.writeSlot();
            if (!slot) {
                std::this_thread::yield();
                continue;
            }
            // The first byte moves by 31 with each block, modulo 256, so a lost, repeated or
            // half-written block does not match what the reader computes for its own n.
            for (size_t i = 0; i < kBlock; ++i) slot[i] = uint8_t(n * 31 + i);
            ring.commit();
            ++n;
        }
    });
    uint32_t bad = 0;
    for (uint32_t n = 0; n < kBlocks;) {
        const uint8_t* slot = ring.readSlot();
        if (!slot) {
            std::this_thread::yield();
            continue;
        }
        for (size_t i = 0; i < kBlock; ++i) bad += slot[i] != uint8_t(n * 31 + i);
        ring.release();
        ++n;
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(ring.filled(), 0u);
}

}  // namespace
