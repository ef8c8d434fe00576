// DSDIFF (DFF) files: big-endian chunks with 64-bit sizes inside a "FRM8" form of type "DSD ",
// the properties in "PROP" ("FS  " rate, "CHNL" channels, "CMPR" compression) and the samples
// in "DSD ", one byte per channel in turn, earliest sample in the most significant bit:
//
//   DSD : | ch0 byte 0 | ch1 byte 0 | ch0 byte 1 | ch1 byte 1 | ...
//
// Compressed ("DST ") files are refused.
#pragma once

#include "byte_source.h"
#include "source.h"

#include <memory>
#include <string>

namespace qavplay {

struct DffLayout {
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint64_t dataOffset = 0;
    uint64_t bytesPerChannel = 0;
};

bool parseDff(ByteSource& bytes, DffLayout& layout, std::string& error);

std::unique_ptr<Source> makeDffSource(std::unique_ptr<ByteSource> bytes, std::string& error);

}  // namespace qavplay
