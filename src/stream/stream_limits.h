// The streaming thread's sizes, declared once: the driver's limits derive from them.
//
//   16 packets, one write in flight; each packet carries one data slot of 16384 bytes, that is
//   2048 frames of two 32-bit words, so a half buffer of the host may hold at most 2048 words.
#pragma once

#include <cstddef>

namespace qav::stream {

constexpr int kStreamPackets = 16;
constexpr size_t kStreamSlotBytes = 16384;
constexpr size_t kStreamFrameBytes = 8;  // two 32-bit words
constexpr long kMaxStreamFrames = static_cast<long>(kStreamSlotBytes / kStreamFrameBytes);
static_assert(kStreamSlotBytes % kStreamFrameBytes == 0, "a slot holds whole frames");
constexpr int kDrainPackets = 16;

}  // namespace qav::stream
