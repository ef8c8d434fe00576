#include "aiff_reader.h"

#include <cmath>
#include <cstring>

namespace qavplay {
namespace {

// The sample rate of a COMM chunk: an 80-bit IEEE 754 extended number, big-endian.
double extendedToDouble(const uint8_t* p) {
    const int exponent = ((p[0] & 0x7F) << 8 | p[1]) - 16383;
    const uint64_t mantissa = be64(p + 2);
    if (mantissa == 0 || exponent < -16000) return 0;
    const double value = std::ldexp(double(mantissa), exponent - 63);
    return (p[0] & 0x80) ? -value : value;
}

struct Compression {
    char id[5];
    bool isFloat;
    bool littleEndian;
};

// AIFF-C's uncompressed types; "twos", "in24" and "in32" are big-endian PCM as "NONE" is.
constexpr Compression kCompressions[] = {
    {"NONE", false, false}, {"twos", false, false}, {"in24", false, false}, {"in32", false, false},
    {"sowt", false, true},  {"fl32", true, false},  {"FL32", true, false},  {"fl64", true, false},
    {"FL64", true, false},
};

std::string count(uint64_t n, const char* unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); }

}  // namespace

bool parseAiff(ByteSource& bytes, WavLayout& layout, std::string& error) {
    layout = WavLayout{};
    uint8_t head[12];
    if (!bytes.readAt(0, head, sizeof head) || std::memcmp(head, "FORM", 4) != 0) {
        error = "not an AIFF file";
        return false;
    }
    const bool aifc = std::memcmp(head + 8, "AIFC", 4) == 0;
    if (!aifc && std::memcmp(head + 8, "AIFF", 4) != 0) {
        error = "an IFF file of type '" + fourcc(head + 8) + "', not AIFF or AIFF-C";
        return false;
    }
    // The chunks can come in any order (some editors put COMM after the sound data); the FORM
    // size is not trusted, the file's own size bounds the search.
    const uint64_t end = bytes.size();
    uint8_t comm[18 + 4] = {};
    bool haveComm = false, haveSound = false;
    uint64_t soundBody = 0, soundSize = 0;
    for (uint64_t pos = 12; pos + 8 <= end;) {
        uint8_t ck[8];
        if (!bytes.readAt(pos, ck, 8)) break;
        const uint64_t size = be32(ck + 4), body = pos + 8;
        if (std::memcmp(ck, "COMM", 4) == 0) {
            const uint32_t need = aifc ? 22 : 18;
            if (size < need || body + need > end || !bytes.readAt(body, comm, need)) {
                error = "COMM chunk of " + std::to_string(size) + " bytes is too short or cut off";
                return false;
            }
            haveComm = true;
        } else if (std::memcmp(ck, "SSND", 4) == 0) {
            haveSound = true;
            soundBody = body;
            soundSize = size;
            if (body + size > end) break;  // the sound data runs to the end: a file cut short
        } else if (body + size > end) {
            error = "chunk '" + fourcc(ck) + "' of " + std::to_string(size) + " bytes runs past the end of the file";
            return false;
        }
        pos = body + size + (size & 1);  // chunks are padded to an even size
    }
    if (!haveComm) {
        error = "no COMM chunk (truncated header?)";
        return false;
    }
    layout.channels = be16(comm);
    const uint32_t claimedFrames = be32(comm + 2);
    const uint16_t sampleSize = be16(comm + 6);
    const double rate = extendedToDouble(comm + 8);
    const Compression* compression = &kCompressions[0];
    if (aifc) {
        compression = nullptr;
        for (const Compression& c : kCompressions)
            if (std::memcmp(comm + 18, c.id, 4) == 0) compression = &c;
        if (!compression) {
            error = "AIFF-C compression '" + fourcc(comm + 18) + "' is not supported (NONE, sowt, fl32 and fl64 are)";
            return false;
        }
    }
    if (layout.channels == 0) {
        error = "the file claims zero channels";
        return false;
    }
    if (!(rate >= 1 && rate <= 4294967295.0) || std::nearbyint(rate) != rate) {
        error = "the sample rate " + std::to_string(rate) + " is not a whole number of Hz";
        return false;
    }
    layout.rate = uint32_t(rate);
    layout.isFloat = compression->isFloat;
    layout.bigEndian = !compression->littleEndian;
    layout.signedBytes = true;  // 8-bit AIFF samples are two's complement, unlike WAV's
    if (layout.isFloat) {
        // The type decides the width; writers differ in what they leave in the sample size.
        layout.bits = compression->id[2] == '6' ? 64 : 32;
    } else {
        if (sampleSize < 1 || sampleSize > 32) {
            error = std::to_string(sampleSize) + "-bit PCM is not supported (1 to 32 bits are)";
            return false;
        }
        // Samples narrower than their bytes are left-justified: read as the whole bytes, they
        // are already in the top bits.
        layout.bits = uint16_t((sampleSize + 7) / 8 * 8);
    }
    if (layout.channels > kMaxFileChannels) {
        error = tooManyChannels(layout.channels);
        return false;
    }
    layout.blockAlign = uint16_t(layout.channels * (layout.bits / 8));
    layout.container = std::string(aifc ? "AIFF-C" : "AIFF") + (aifc ? std::string(" ") + compression->id : "");
    layout.sampleBits = layout.isFloat ? layout.bits : sampleSize;
    if (claimedFrames == 0) {
        error = "the file holds no audio: it claims no sample frames";
        return false;
    }
    if (!haveSound) {
        error = "no SSND chunk: the file holds no audio";
        return false;
    }
    uint8_t ssnd[8];
    if (soundSize < 8 || soundBody + 8 > end || !bytes.readAt(soundBody, ssnd, 8)) {
        error = "SSND chunk is too short";
        return false;
    }
    const uint64_t dataStart = soundBody + 8 + be32(ssnd);  // the offset skips alignment padding
    const uint64_t chunkEnd = soundBody + soundSize;
    const uint64_t dataEnd = chunkEnd < end ? chunkEnd : end;
    const uint64_t there = dataStart < dataEnd ? (dataEnd - dataStart) / layout.blockAlign : 0;
    layout.dataOffset = dataStart;
    layout.frames = claimedFrames;
    if (there < claimedFrames) {
        layout.warnings.push_back("the COMM chunk claims " + count(claimedFrames, "frame") + ", the file holds " +
                                  std::to_string(there) + ": playing the " + count(there, "whole frame") + " there");
        layout.frames = there;
    }
    if (layout.frames == 0) {
        error = "the file holds no audio: its SSND chunk has no complete frame";
        return false;
    }
    return true;
}

std::unique_ptr<Source> makeAiffSource(std::unique_ptr<ByteSource> bytes, std::string& error) {
    WavLayout layout;
    if (!parseAiff(*bytes, layout, error)) return nullptr;
    return makePcmFileSource(std::move(bytes), layout);
}

}  // namespace qavplay
