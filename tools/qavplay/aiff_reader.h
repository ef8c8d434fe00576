// AIFF and AIFF-C files as Mac rippers and editors write them: uncompressed big-endian PCM
// of 1 to 32 bits ("NONE", "twos", "in24", "in32"), little-endian PCM ("sowt") and big-endian
// float of 32 and 64 bits ("fl32", "fl64"), any channel count. The samples are read by the
// WAV reader's own machinery, with the byte order of the file.
#pragma once

#include "byte_source.h"
#include "source.h"
#include "wav_reader.h"

#include <memory>
#include <string>

namespace qavplay {

// Checks the header against the bytes that are really there; one line in `error` otherwise.
bool parseAiff(ByteSource& bytes, WavLayout& layout, std::string& error);

std::unique_ptr<Source> makeAiffSource(std::unique_ptr<ByteSource> bytes, std::string& error);

}  // namespace qavplay
