// The buffer size the owner chose in the settings panel, stored per user.
#pragma once

#include <cstddef>

namespace qav {

// What the panel offers, in frames per buffer half (32-bit words per channel). Every one fits
// a data slot of the streaming thread (kMaxBufferFrames).
inline constexpr long kOfferedBufferFrames[] = {64, 128, 256, 512, 1024, 2048};
inline constexpr size_t kOfferedBufferFrameCount = sizeof kOfferedBufferFrames / sizeof kOfferedBufferFrames[0];

bool IsOfferedBufferFrames(long frames);

// The stored choice, read when a driver object is made. A missing value, a value that is not a
// REG_DWORD or not one of the offered sizes gives kDefaultBufferFrames (with a trace line for
// the last two): a damaged or hand-edited entry must never give the stream a size it cannot carry.
long ReadStoredBufferFrames();
// Stores an offered size for the current user; false (and nothing written) otherwise.
bool StoreBufferFrames(long frames);

}  // namespace qav
