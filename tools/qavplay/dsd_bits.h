// Bit order of DSD bytes. In the driver's sample type ASIOSTDSDInt8MSB1 the earliest of a
// byte's eight samples is its most significant bit; DSF files (1 bit per sample) and
// ASIOSTDSDInt8LSB1 put it in the least significant bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qavplay {

// The byte with its bits in the opposite order (bit 0 becomes bit 7).
uint8_t reverseBits(uint8_t byte);
void reverseBits(uint8_t* bytes, size_t count);

// The idle pattern a DSD stream carries when there is nothing to play: equal numbers of ones
// and zeros, no tone in the audio band.
constexpr uint8_t kDsdSilence = 0x69;

}  // namespace qavplay
