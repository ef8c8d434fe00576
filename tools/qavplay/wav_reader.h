// RIFF WAVE and RF64 files as players read them: 8-bit unsigned, 16-, 24- and 32-bit integer
// PCM, 32- and 64-bit float, plain or WAVE_FORMAT_EXTENSIBLE, any channel count. Files written
// to a pipe (data size 0 or 0xFFFFFFFF) play to the end of the file; a file cut short plays
// the whole frames it holds, with a warning.
#pragma once

#include "byte_source.h"
#include "source.h"

#include <memory>
#include <string>
#include <vector>

namespace qavplay {

struct WavLayout {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    bool isFloat = false;
    bool extensible = false;
    bool rf64 = false;
    uint32_t channelMask = 0;  // extensible only; 0 when not given
    // The same layout serves AIFF: big-endian samples (but for "sowt"), 8-bit ones signed, and
    // a sample narrower than its bytes (`sampleBits`, for the description) left-justified.
    bool bigEndian = false;
    bool signedBytes = false;
    uint16_t sampleBits = 0;   // 0: `bits`
    std::string container;     // "AIFF", "AIFF-C sowt"; empty: WAV or RF64
    uint16_t blockAlign = 0;
    uint64_t dataOffset = 0;
    uint64_t frames = 0;  // whole frames in the data chunk; a partial last frame is not played
    std::vector<std::string> warnings;  // what was read differently from what the header says
};

// Checks the header against the bytes that are really there; one line in `error` otherwise.
bool parseWav(ByteSource& bytes, WavLayout& layout, std::string& error);

std::unique_ptr<Source> makeWavSource(std::unique_ptr<ByteSource> bytes, std::string& error);

// The interleaved PCM or float samples that `layout` describes (a WAV's or an AIFF's).
std::unique_ptr<Source> makePcmFileSource(std::unique_ptr<ByteSource> bytes, const WavLayout& layout);

}  // namespace qavplay
