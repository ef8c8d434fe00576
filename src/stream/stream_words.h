// What the device receives in one data slot: frames of two 32-bit words, word 0 from the
// first output buffer and word 1 from the second.
//
//   output buffer 0:  L0 L1 L2 ...        slot:  L0 R0 | L1 R1 | L2 R2 | ...
//   output buffer 1:  R0 R1 R2 ...               frame 0  frame 1  frame 2
//
// PCM words go unchanged; DSD words have their four bytes reversed, so that the earliest of
// the 32 samples (the top bit of the host's first byte) lands in bit 31 of the device's word.
// A missing buffer (null) is sent as the mode's silence word.
//
// These run on the streaming thread: no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qav::stream {

constexpr uint32_t kPcmSilenceWord = 0x00000000u;
constexpr uint32_t kDsdSilenceWord = 0xAAAAAAAAu;  // the DSD idle pattern

void CopyPcmFrames(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames);
void CopyDsdFrames(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames);
void FillSilence(uint32_t* slot, uint32_t word, size_t frames);

}  // namespace qav::stream
