/*
 * Converts top-aligned 32-bit PCM and MSB-first DSD bytes into the sample layouts of ASIO channel
 * buffers. The functions keep no state and share one table of sizes: the step encodePcm takes per
 * sample equals sampleBytes of the type, so each destination needs room for frames times that
 * size. DSD goes through encodeDsd one channel at a time.
 */
#include "sample_encode.h"

#include "dsd_bits.h"

#include <cstring>

namespace qavplay {

size_t sampleBytes(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB: return 2;
    case ASIOSTInt24LSB: return 3;
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB: return 4;
    case ASIOSTFloat64LSB: return 8;
    case ASIOSTDSDInt8MSB1:
    case ASIOSTDSDInt8LSB1: return 1;
    default: return 0;
    }
}

bool isDsdType(ASIOSampleType type) {
    return type == ASIOSTDSDInt8MSB1 || type == ASIOSTDSDInt8LSB1 || type == ASIOSTDSDInt8NER8;
}

const char* sampleTypeName(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB: return "Int16LSB";
    case ASIOSTInt24LSB: return "Int24LSB";
    case ASIOSTInt32LSB: return "Int32LSB";
    case ASIOSTFloat32LSB: return "Float32LSB";
    case ASIOSTFloat64LSB: return "Float64LSB";
    case ASIOSTDSDInt8LSB1: return "DSDInt8LSB1";
    case ASIOSTDSDInt8MSB1: return "DSDInt8MSB1";
    case ASIOSTDSDInt8NER8: return "DSDInt8NER8";
    default: return "other";
    }
}

void encodePcm(ASIOSampleType type, const int32_t* in, size_t frames, uint32_t srcChannels,
               uint8_t* const* dst, uint32_t dstChannels) {
    for (uint32_t c = 0; c < dstChannels; ++c) {
        // A mono source starts at sample 0 for each output; otherwise output c starts at sample c
        // of the first frame. Unless the source is mono, dstChannels must therefore not exceed
        // srcChannels.
        const int32_t* s = in + (srcChannels == 1 ? 0 : c);
        uint8_t* d = dst[c];
        for (size_t i = 0; i < frames; ++i, s += srcChannels) {
            const uint32_t v = uint32_t(*s);
            switch (type) {
            case ASIOSTInt16LSB:
                // Keeps the top 16 bits, low byte first, without rounding: 0x12345678 becomes
                // 0x34, 0x12.
                d[0] = uint8_t(v >> 16), d[1] = uint8_t(v >> 24);
                d += 2;
                break;
            case ASIOSTInt24LSB:
                d[0] = uint8_t(v >> 8), d[1] = uint8_t(v >> 16), d[2] = uint8_t(v >> 24);
                d += 3;
                break;
            case ASIOSTInt32LSB:
                std::memcpy(d, &v, 4);
                d += 4;
                break;
            case ASIOSTFloat32LSB: {
                // Dividing in double is exact; only the cast to float rounds, so INT32_MAX comes
                // out as 1.0.
                const float f = float(double(*s) / 2147483648.0);
                std::memcpy(d, &f, 4);
                d += 4;
                break;
            }
            case ASIOSTFloat64LSB: {
                const double f = double(*s) / 2147483648.0;
                std::memcpy(d, &f, 8);
                d += 8;
                break;
            }
            default:
                return;  // refused before playing starts
            }
        }
    }
}

void encodeDsd(ASIOSampleType type, const uint8_t* msbFirst, size_t bytes, uint8_t* dst) {
    std::memcpy(dst, msbFirst, bytes);
    // The reversal works in place on the copy, leaving the source bytes untouched.
    if (type == ASIOSTDSDInt8LSB1) reverseBits(dst, bytes);
}

void fillSilence(ASIOSampleType type, uint8_t* dst, size_t bytes) {
    // 0x69 reads as 0x96 with the bits reversed: still balanced, still silent.
    std::memset(dst, isDsdType(type) ? kDsdSilence : 0, bytes);
}

}  // namespace qavplay
