// Small audio files built in memory, with every header field in reach of a test.
#pragma once

#include "byte_source.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qavplay_test {

// A growing byte buffer whose calls chain, so a header reads as one line in file order.
class Bytes {
public:
    // Appends the characters without the ending zero, so chunk ids come out at exactly their
    // length.
    Bytes& text(const char* s) { return raw(s, std::strlen(s)); }
    Bytes& raw(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        v.insert(v.end(), b, b + n);
        return *this;
    }
    Bytes& bytes(const std::vector<uint8_t>& b) { return raw(b.data(), b.size()); }
    // Appends the low n bytes of x, lowest first, and drops the rest: le(0x1234, 2) gives 34 12. n
    // may be at most 8.
    Bytes& le(uint64_t x, int n) {
        for (int i = 0; i < n; ++i) v.push_back(uint8_t(x >> (8 * i)));
        return *this;
    }
    // The same with the highest byte first: be(0x1234, 2) gives 12 34.
    Bytes& be(uint64_t x, int n) {
        for (int i = n - 1; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
        return *this;
    }
    std::vector<uint8_t> v;
};

struct WavSpec {
    uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    uint16_t subTag = 1;  // extensible: the sub-format's tag
    int blockAlign = -1;  // -1: the right value
    int fmtSize = -1;     // -1: 16 or 40
    int64_t dataSize = -1;  // -1: the data's size
    std::vector<uint8_t> data;
    bool junkBeforeFmt = false;
    bool rf64 = false;               // "RF64" with a ds64 chunk; the 32-bit sizes say 0xFFFFFFFF
    int64_t riffSize = -1;           // -1: the right value
    uint32_t channelMask = 3;        // extensible
    std::vector<uint8_t> afterData;  // whole chunks after the data chunk
};

// Fields left at -1 are worked out from the rest, and any other value is written as given, so a
// test can make one header field disagree with the data.
inline std::vector<uint8_t> wavFile(const WavSpec& s) {
    const bool ext = s.tag == 0xFFFE;
    const uint32_t fmtSize = s.fmtSize >= 0 ? uint32_t(s.fmtSize) : ext ? 40 : 16;
    Bytes fmt;
    fmt.le(s.tag, 2).le(s.channels, 2).le(s.rate, 4);
    // For 2 channels of 16 bits this is 4 bytes a frame, which makes the byte rate below 44100 * 4
    // = 176400.
    const uint16_t align = s.blockAlign >= 0 ? uint16_t(s.blockAlign) : uint16_t(s.channels * s.bits / 8);
    fmt.le(uint64_t(s.rate) * align, 4).le(align, 2).le(s.bits, 2);
    if (ext) {
        static const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        // The 22 counts what follows it: 2 + 4 + 2 + 14 bytes. With the 16 basic bytes and this
        // 2-byte field the chunk comes to 40.
        fmt.le(22, 2).le(s.bits, 2).le(s.channelMask, 4).le(s.subTag, 2).raw(tail, 14);
    }
    // Cuts or zero-pads the chunk to its declared size, so an odd fmtSize does not shift the
    // chunks after it.
    fmt.v.resize(fmtSize, 0);
    const uint64_t dataSize = s.dataSize >= 0 ? uint64_t(s.dataSize) : s.data.size();
    Bytes body;
    body.text("WAVE");
    // Where the ds64 contents will start, past "WAVE" and the chunk's own 8-byte header. The RIFF
    // size goes there at the end, once the whole body is known.
    const size_t ds64At = body.v.size() + 8;
    if (s.rf64) body.text("ds64").le(28, 4).le(0, 8).le(dataSize, 8).le(0, 8).le(0, 4);
    if (s.junkBeforeFmt) body.text("JUNK").le(3, 4).raw("abc\0", 4);  // odd size, padded
    body.text("fmt ").le(fmtSize, 4).bytes(fmt.v);
    body.text("data").le(s.rf64 ? 0xFFFFFFFFu : dataSize, 4).bytes(s.data);
    // Skipped when dataSize is set by hand, so the file then holds just the bytes given.
    if (s.dataSize < 0 && (s.data.size() & 1)) body.le(0, 1);  // the pad byte of a whole chunk
    body.bytes(s.afterData);
    const uint64_t riffSize = s.riffSize >= 0 ? uint64_t(s.riffSize) : body.v.size();
    if (s.rf64)
        for (int i = 0; i < 8; ++i) body.v[ds64At + size_t(i)] = uint8_t(riffSize >> (8 * i));
    Bytes file;
    file.text(s.rf64 ? "RF64" : "RIFF").le(s.rf64 ? 0xFFFFFFFFu : riffSize, 4).bytes(body.v);
    return file.v;
}

struct DsfSpec {
    uint32_t channels = 2;
    uint32_t rate = 2822400;
    uint32_t bits = 1;
    uint32_t blockSize = 4096;
    uint64_t sampleCount = 0;  // per channel
    uint64_t dsdChunkSize = 28;
    std::vector<uint8_t> data;  // as stored: blocks of 4096 per channel in turn
    // -1 gives the right value, the data plus the chunk's 12-byte header.
    int64_t dataChunkSize = -1;
};

inline std::vector<uint8_t> dsfFile(const DsfSpec& s) {
    Bytes f;
    // DSF chunk sizes include their own 12-byte header, unlike those of WAV and DSDIFF.
    const uint64_t dataChunk = s.dataChunkSize >= 0 ? uint64_t(s.dataChunkSize) : 12 + s.data.size();
    // The total comes from the real data even when dataChunkSize is overridden, so such a file is
    // wrong in one place alone.
    f.text("DSD ").le(s.dsdChunkSize, 8).le(28 + 52 + 12 + s.data.size(), 8).le(0, 8);
    f.text("fmt ").le(52, 8).le(1, 4).le(0, 4).le(2, 4).le(s.channels, 4).le(s.rate, 4).le(s.bits, 4);
    f.le(s.sampleCount, 8).le(s.blockSize, 4).le(0, 4);
    f.text("data").le(dataChunk, 8).bytes(s.data);
    return f.v;
}

struct DffSpec {
    uint16_t channels = 2;
    uint32_t rate = 2822400;
    const char* compression = "DSD ";
    std::vector<uint8_t> data;  // interleaved bytes
    // Added to the outer FRM8 size; a positive value makes the file claim more bytes than it has.
    int64_t formSizeDelta = 0;
    bool withComment = true;  // an odd-sized chunk the reader must skip
};

inline std::vector<uint8_t> dffFile(const DffSpec& s) {
    Bytes prop;
    prop.text("SND ");
    prop.text("FS  ").be(4, 8).be(s.rate, 4);
    // Two bytes for the count and a 4-byte id per channel: 10 for stereo.
    prop.text("CHNL").be(2 + 4ull * s.channels, 8).be(s.channels, 2);
    for (uint16_t c = 0; c < s.channels; ++c) prop.text(c == 0 ? "SLFT" : c == 1 ? "SRGT" : "C   ");
    // The text's length byte, its 14 characters and a pad byte follow the 4-byte compression id,
    // 20 in all.
    prop.text("CMPR").be(4 + 1 + 14 + 1, 8).text(s.compression).le(14, 1).text("not compressed").le(0, 1);
    Bytes form;
    form.text("DSD ");
    form.text("FVER").be(4, 8).be(0x01050000, 4);
    form.text("PROP").be(prop.v.size(), 8).bytes(prop.v);
    if (s.withComment) form.text("COMT").be(3, 8).text("abc").le(0, 1);
    form.text("DSD ").be(s.data.size(), 8).bytes(s.data);
    // The pad byte is left out of the chunk's own size but counts in the FRM8 size.
    if (s.data.size() & 1) form.le(0, 1);
    Bytes f;
    f.text("FRM8").be(uint64_t(int64_t(form.v.size()) + s.formSizeDelta), 8).bytes(form.v);
    return f.v;
}

struct AiffSpec {
    bool aifc = false;
    const char* compression = "NONE";  // AIFF-C only
    uint16_t channels = 2;
    uint16_t sampleSize = 16;
    uint32_t rate = 44100;
    int64_t frames = -1;               // -1: what the data holds
    std::vector<uint8_t> data;         // the sample bytes as stored
    uint32_t offset = 0;               // SSND offset: bytes of padding before the samples
    bool commAfterSound = false;
};

inline std::vector<uint8_t> aiffFile(const AiffSpec& s) {
    // Sample sizes round up to whole bytes, so 12 bits take 2 and a stereo frame takes 4.
    const uint32_t frameBytes = s.channels * ((s.sampleSize + 7) / 8);
    // Zero channels or a zero sample size give 0 frames instead of a division by zero.
    const uint64_t frames = s.frames >= 0 ? uint64_t(s.frames) : frameBytes ? s.data.size() / frameBytes : 0;
    // The rate as an 80-bit extended number: exponent, then the mantissa with its leading 1.
    int exponent = 0;
    while ((uint64_t(s.rate) >> (exponent + 1)) != 0) ++exponent;
    Bytes comm;
    comm.be(s.channels, 2).be(frames, 4).be(s.sampleSize, 2);
    // For 44100 the loop stops at 15, as 2^15 is the highest power that fits. The exponent field
    // is 16383 + 15 = 16398, and the shift by 48 puts the leading 1 in the top bit. A rate of 0 is
    // written as all zeros.
    comm.be(s.rate ? 16383 + exponent : 0, 2).be(s.rate ? uint64_t(s.rate) << (63 - exponent) : 0, 8);
    if (s.aifc) comm.text(s.compression).le(14, 1).text("not compressed").le(0, 1);
    Bytes sound;
    sound.be(s.offset, 4).be(0, 4).bytes(std::vector<uint8_t>(s.offset, 0)).bytes(s.data);
    Bytes form;
    form.text(s.aifc ? "AIFC" : "AIFF");
    if (s.aifc) form.text("FVER").be(4, 4).be(0xA2805140u, 4);
    // Writes the size without the pad byte, which follows a body of odd length.
    auto chunk = [&form](const char* id, const Bytes& body) {
        form.text(id).be(body.v.size(), 4).bytes(body.v);
        if (body.v.size() & 1) form.le(0, 1);
    };
    if (!s.commAfterSound) chunk("COMM", comm);
    chunk("SSND", sound);
    if (s.commAfterSound) chunk("COMM", comm);
    Bytes f;
    f.text("FORM").be(form.v.size(), 4).bytes(form.v);
    return f.v;
}

// Takes the vector by value, so a caller can pass a named file and still use it afterwards.
inline std::unique_ptr<qavplay::ByteSource> memory(std::vector<uint8_t> bytes) {
    return std::make_unique<qavplay::MemorySource>(std::move(bytes));
}

}  // namespace qavplay_test
