// DSF files (DSD Stream File): little-endian "DSD ", "fmt " and "data" chunks; the samples of
// each channel in blocks of 4096 bytes, the blocks of the channels taking turns:
//
//   data: | ch0 block 0 | ch1 block 0 | ch0 block 1 | ch1 block 1 | ...   (4096 bytes each)
//
// With 1 bit per sample the earliest sample of a byte is its least significant bit; with 8
// (rare) it is the most significant one. The last block of each channel is padded.
#pragma once

#include "byte_source.h"
#include "source.h"

#include <memory>
#include <string>

namespace qavplay {

constexpr uint32_t kDsfBlockBytes = 4096;

struct DsfLayout {
    uint32_t channels = 0;
    uint32_t rate = 0;
    bool lsbFirst = true;
    uint64_t sampleCount = 0;  // DSD samples per channel
    uint64_t dataOffset = 0;
    uint64_t bytesPerChannel = 0;  // sampleCount rounded up to whole bytes
};

bool parseDsf(ByteSource& bytes, DsfLayout& layout, std::string& error);

std::unique_ptr<Source> makeDsfSource(std::unique_ptr<ByteSource> bytes, std::string& error);

}  // namespace qavplay
