#include "wav_reader.h"

#include "file_backed_source.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qavplay {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT differ only in their first two bytes, which carry
// the plain format tag; these are the other 14 bytes.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// A 32-bit size field that means "not known when the header was written" (a pipe, or RF64).
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

// Float samples, 32- or 64-bit: full scale is 2^31, the positive end saturates, NaN plays as
// silence. A 32-bit float keeps every one of its 24 bits; a 64-bit one is rounded to 32 bits.
int32_t floatToInt32(double f) {
    if (!(f == f)) return 0;
    double v = std::nearbyint(f * 2147483648.0);
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

class WavSource : public FileBackedSource {
public:
    WavSource(std::unique_ptr<ByteSource> bytes, const WavLayout& layout)
        : FileBackedSource(std::move(bytes)), m_layout(layout) {
        m_format.kind = SourceKind::Pcm;
        m_format.channels = layout.channels;
        m_format.rate = layout.rate;
        m_format.length = layout.frames;
        std::string container = !layout.container.empty() ? layout.container : layout.rf64 ? "RF64" : "WAV";
        if (layout.extensible) {
            char mask[48];
            std::snprintf(mask, sizeof mask, " (extensible, channel mask 0x%X)", unsigned(layout.channelMask));
            container += mask;
        }
        m_format.description = container + ", " + std::to_string(layout.sampleBits ? layout.sampleBits : layout.bits) +
                               "-bit " +
                               (layout.isFloat ? "float" : "PCM") + ", " + std::to_string(layout.channels) +
                               " ch, " + std::to_string(layout.rate) + " Hz";
        m_warnings = layout.warnings;
    }

    size_t readPcm(int32_t* out, size_t frames) override {
        if (m_position >= m_format.length) return 0;
        uint64_t left = m_format.length - m_position;
        if (frames > left) frames = size_t(left);
        const size_t bytes = frames * m_layout.blockAlign;
        m_scratch.resize(bytes);
        if (!readAt(m_layout.dataOffset + m_position * m_layout.blockAlign, m_scratch.data(), bytes)) return 0;
        const size_t samples = frames * m_layout.channels;
        const uint8_t* p = m_scratch.data();
        if (m_layout.bigEndian) decode<true>(p, samples, out);
        else decode<false>(p, samples, out);
        m_position += frames;
        return frames;
    }

private:
    template <bool kBig>
    static uint16_t u16(const uint8_t* p) { return kBig ? be16(p) : le16(p); }
    template <bool kBig>
    static uint32_t u32(const uint8_t* p) { return kBig ? be32(p) : le32(p); }
    template <bool kBig>
    static uint64_t u64(const uint8_t* p) { return kBig ? be64(p) : le64(p); }

    template <bool kBig>
    void decode(const uint8_t* p, size_t samples, int32_t* out) const {
        if (m_layout.isFloat && m_layout.bits == 64) {
            for (size_t i = 0; i < samples; ++i, p += 8) {
                const uint64_t word = u64<kBig>(p);
                double d;
                std::memcpy(&d, &word, 8);
                out[i] = floatToInt32(d);
            }
        } else if (m_layout.isFloat) {
            for (size_t i = 0; i < samples; ++i, p += 4) {
                const uint32_t word = u32<kBig>(p);
                float f;
                std::memcpy(&f, &word, 4);
                out[i] = floatToInt32(f);
            }
        } else {
            switch (m_layout.bits) {
            case 8: {  // WAV: unsigned, 128 is the zero line; AIFF: signed
                const uint8_t flip = m_layout.signedBytes ? 0 : 0x80;
                for (size_t i = 0; i < samples; ++i, ++p) out[i] = int32_t(uint32_t(p[0] ^ flip) << 24);
                break;
            }
            case 16:
                for (size_t i = 0; i < samples; ++i, p += 2) out[i] = int32_t(uint32_t(u16<kBig>(p)) << 16);
                break;
            case 24:
                for (size_t i = 0; i < samples; ++i, p += 3)
                    out[i] = kBig ? int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8)
                                  : int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24);
                break;
            default:
                for (size_t i = 0; i < samples; ++i, p += 4) out[i] = int32_t(u32<kBig>(p));
                break;
            }
        }
    }

    WavLayout m_layout;
    std::vector<uint8_t> m_scratch;
};

bool parseFmt(const uint8_t* f, uint32_t size, WavLayout& layout, std::string& error) {
    if (size < 16) {
        error = "fmt chunk of " + std::to_string(size) + " bytes is too short (16 at least)";
        return false;
    }
    uint16_t tag = le16(f);
    layout.channels = le16(f + 2);
    layout.rate = le32(f + 4);
    layout.blockAlign = le16(f + 12);
    layout.bits = le16(f + 14);
    if (tag == kFormatExtensible) {
        if (size < 40 || le16(f + 16) < 22) {
            error = "WAVE_FORMAT_EXTENSIBLE header is too short";
            return false;
        }
        // wValidBitsPerSample is not looked at: in a 24-in-32 file the low bits are zero padding
        // and play as they are. The channel mask is shown; the channels play in file order.
        layout.channelMask = le32(f + 20);
        if (std::memcmp(f + 26, kSubFormatTail, sizeof kSubFormatTail) != 0 || f[25] != 0 ||
            (f[24] != kFormatPcm && f[24] != kFormatFloat)) {
            error = "WAVE_FORMAT_EXTENSIBLE sub-format is neither PCM nor float";
            return false;
        }
        tag = f[24];
        layout.extensible = true;
    }
    if (tag == kFormatFloat) {
        layout.isFloat = true;
    } else if (tag != kFormatPcm) {
        error = "format tag " + std::to_string(tag) + " is not PCM or float (a compressed WAV?)";
        return false;
    }
    if (layout.channels == 0) {
        error = "the file claims zero channels";
        return false;
    }
    if (layout.rate == 0) {
        error = "the file claims a sample rate of 0";
        return false;
    }
    bool bitsOk = layout.isFloat ? (layout.bits == 32 || layout.bits == 64)
                                 : (layout.bits == 8 || layout.bits == 16 || layout.bits == 24 || layout.bits == 32);
    if (!bitsOk) {
        error = std::to_string(layout.bits) + "-bit " + (layout.isFloat ? "float" : "PCM") +
                " is not supported (8, 16, 24, 32-bit PCM and 32, 64-bit float are)";
        return false;
    }
    if (layout.blockAlign != uint32_t(layout.channels) * (layout.bits / 8)) {
        error = "block align " + std::to_string(layout.blockAlign) + " does not match " +
                std::to_string(layout.channels) + " channels of " + std::to_string(layout.bits) + " bits";
        return false;
    }
    return true;
}

// RF64 keeps the real sizes in the "ds64" chunk that must come first.
bool parseDs64(ByteSource& bytes, uint64_t end, uint64_t& dataSize, std::string& error) {
    uint8_t ck[8 + 24];
    if (end < 12 + sizeof ck || !bytes.readAt(12, ck, sizeof ck) || std::memcmp(ck, "ds64", 4) != 0 ||
        le32(ck + 4) < 24) {
        error = "RF64 file without its ds64 chunk";
        return false;
    }
    dataSize = le64(ck + 8 + 8);  // after the RIFF size
    return true;
}

// A data chunk of size 0 is empty, not the mark of a file written to a pipe, when the RIFF
// size (a real one) reaches past it or another chunk follows it: a pipe's writer knows
// neither size, and what follows its header is audio.
bool emptyDataChunk(ByteSource& bytes, uint32_t riffSize, uint64_t body, uint64_t end) {
    if (riffSize != 0 && riffSize != kUnknownSize && uint64_t(riffSize) + 8 > body) return true;
    uint8_t next[8];
    if (body + 8 > end || !bytes.readAt(body, next, 8)) return body == end;
    for (int i = 0; i < 4; ++i)
        if (next[i] < 0x20 || next[i] > 0x7E) return false;
    return body + 8 + le32(next + 4) <= end;
}

std::string count(uint64_t n, const char* unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); }

}  // namespace

bool parseWav(ByteSource& bytes, WavLayout& layout, std::string& error) {
    layout = WavLayout{};
    uint8_t head[12];
    if (!bytes.readAt(0, head, sizeof head)) {
        error = "truncated RIFF header";
        return false;
    }
    layout.rf64 = std::memcmp(head, "RF64", 4) == 0;
    if ((!layout.rf64 && std::memcmp(head, "RIFF", 4) != 0) || std::memcmp(head + 8, "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    // Chunks are looked for within the file as it is; a RIFF size that disagrees with the file
    // is common in files written while recording and is not trusted.
    const uint64_t end = bytes.size();
    uint64_t ds64DataSize = 0;
    if (layout.rf64 && !parseDs64(bytes, end, ds64DataSize, error)) return false;
    uint64_t pos = 12;
    bool haveFmt = false;
    while (pos + 8 <= end) {
        uint8_t ck[8];
        if (!bytes.readAt(pos, ck, 8)) break;
        const uint32_t size = le32(ck + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(ck, "fmt ", 4) == 0) {
            if (haveFmt) {
                error = "two fmt chunks";
                return false;
            }
            if (body + size > end) {
                error = "fmt chunk runs past the end of the file";
                return false;
            }
            uint8_t fmt[40] = {};
            if (!bytes.readAt(body, fmt, size < sizeof fmt ? size : sizeof fmt)) {
                error = "truncated fmt chunk";
                return false;
            }
            if (!parseFmt(fmt, size, layout, error)) return false;
            haveFmt = true;
        } else if (std::memcmp(ck, "data", 4) == 0) {
            if (!haveFmt) {
                error = "data chunk comes before the fmt chunk";
                return false;
            }
            const uint64_t there = end - body;
            uint64_t claimed = size;
            if (layout.rf64 && size == kUnknownSize) {
                claimed = ds64DataSize;
            } else if (size == 0 && emptyDataChunk(bytes, le32(head + 4), body, end)) {
                error = "the file holds no audio: its data chunk is empty";
                return false;
            } else if (size == 0 || size == kUnknownSize) {
                // What a program writing to a pipe leaves: the size was not known.
                claimed = there;
                layout.warnings.push_back("the data chunk gives no size (written to a pipe?): playing to the end of "
                                          "the file");
            }
            if (claimed > there) {
                // Said as it is: a recording that stopped and a program that wrote a large
                // size in advance to a pipe leave the same header.
                layout.warnings.push_back("the data chunk claims " + std::to_string(claimed) +
                                          " bytes, the file holds " + std::to_string(there) + " after its header: " +
                                          "playing the " + count(there / layout.blockAlign, "whole frame") + " there");
                claimed = there;
            }
            layout.dataOffset = body;
            layout.frames = claimed / layout.blockAlign;
            if (layout.frames == 0) {
                error = claimed == 0 ? "the file holds no audio: its data chunk is empty"
                                     : "the file holds no audio: its data chunk has no complete frame";
                return false;
            }
            return true;
        } else if (body + size > end) {
            error = "chunk '" + fourcc(ck) + "' of " + std::to_string(size) + " bytes runs past the end of the file";
            return false;
        }
        pos = body + size + (size & 1);  // chunks are padded to an even size
    }
    error = haveFmt ? "no data chunk" : "no fmt chunk (truncated header?)";
    return false;
}

std::unique_ptr<Source> makeWavSource(std::unique_ptr<ByteSource> bytes, std::string& error) {
    WavLayout layout;
    if (!parseWav(*bytes, layout, error)) return nullptr;
    return makePcmFileSource(std::move(bytes), layout);
}

std::unique_ptr<Source> makePcmFileSource(std::unique_ptr<ByteSource> bytes, const WavLayout& layout) {
    return std::make_unique<WavSource>(std::move(bytes), layout);
}

}  // namespace qavplay
