// From the sources' representation to what a driver's channel buffer holds. A block is one
// buffer half of every played channel, one after the other:
//
//   block: | channel 0: half bytes | channel 1: half bytes | ... |
//
// which is what the buffer switch copies into the driver's buffers.
#pragma once

#include "abi/asio_abi.h"

#include <cstddef>
#include <cstdint>

namespace qavplay {

// Bytes of one sample (PCM) or one byte of eight samples (DSD) of `type`; 0 when qavplay
// cannot produce that type.
size_t sampleBytes(ASIOSampleType type);
bool isDsdType(ASIOSampleType type);
const char* sampleTypeName(ASIOSampleType type);

// PCM: `frames` interleaved frames of `srcChannels` (top-aligned int32) into `dstChannels`
// planar arrays of `type`; a mono source feeds every channel.
void encodePcm(ASIOSampleType type, const int32_t* interleaved, size_t frames, uint32_t srcChannels,
               uint8_t* const* dst, uint32_t dstChannels);

// DSD: `bytes` MSB-first bytes of one channel into `type` (MSB1 as they are, LSB1 reversed).
void encodeDsd(ASIOSampleType type, const uint8_t* msbFirst, size_t bytes, uint8_t* dst);

// `bytes` of silence of `type`.
void fillSilence(ASIOSampleType type, uint8_t* dst, size_t bytes);

}  // namespace qavplay
