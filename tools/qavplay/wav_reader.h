// RIFF WAVE files: 16-, 24- and 32-bit integer PCM and 32-bit float, plain or
// WAVE_FORMAT_EXTENSIBLE, any channel count.
#pragma once

#include "byte_source.h"
#include "source.h"

#include <memory>
#include <string>

namespace qavplay {

struct WavLayout {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    bool isFloat = false;
    bool extensible = false;
    uint16_t blockAlign = 0;
    uint64_t dataOffset = 0;
    uint64_t frames = 0;  // whole frames in the data chunk; a partial last frame is not played
};

// Checks the header against the bytes that are really there; one line in `error` otherwise.
bool parseWav(ByteSource& bytes, WavLayout& layout, std::string& error);

std::unique_ptr<Source> makeWavSource(std::unique_ptr<ByteSource> bytes, std::string& error);

}  // namespace qavplay
