/*
 * Generates sine test signals as sources, either as PCM frames or as DSD bytes. Both classes
 * compute the sine from an absolute sample index derived from m_position, which reads advance and
 * seek replaces. The DSD class also passes each value through a modulator whose state carries over
 * from one read to the next.
 */
#include "tone.h"

#include <cmath>
#include <cstdio>

namespace qavplay {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// Only the fraction of a turn reaches the sine: 1000 Hz at 48000 Hz and n = 60 is 1.25 cycles,
// reduced to 0.25, which gives the peak of 0.25.
double sineAt(double hz, double rate, uint64_t n) {
    // The phase from the index (not accumulated) keeps long runs exact and seekable.
    double cycles = std::fmod(double(n) * hz / rate, 1.0);
    return kToneLevel * std::sin(kTwoPi * cycles);
}

class SineSource : public Source {
public:
    SineSource(double hz, double rate, uint32_t channels, uint64_t frames) : m_hz(hz) {
        m_format.kind = SourceKind::Pcm;
        m_format.channels = channels;
        m_format.rate = rate;
        m_format.length = frames;
        m_format.endless = frames == 0;
        char text[96];
        std::snprintf(text, sizeof text, "sine %g Hz at -12 dBFS, PCM %.0f Hz, %u ch", hz, rate, channels);
        m_format.description = text;
    }

    size_t readPcm(int32_t* out, size_t frames) override {
        if (!m_format.endless) {
            if (m_position >= m_format.length) return 0;
            // The check above guarantees m_position is below the length, so this subtraction
            // cannot wrap.
            if (frames > m_format.length - m_position) frames = size_t(m_format.length - m_position);
        }
        for (size_t i = 0; i < frames; ++i) {
            // The peak is 0.25 times 2^31, or 536870912, so the rounded value fits an int32_t with
            // no clamping.
            const int32_t s = int32_t(std::lrint(sineAt(m_hz, m_format.rate, m_position + i) * 2147483648.0));
            for (uint32_t c = 0; c < m_format.channels; ++c) *out++ = s;
        }
        m_position += frames;
        return frames;
    }

    // A position at or past the end is accepted too; the next read of a limited tone then returns
    // 0.
    bool seek(uint64_t position) override {
        m_position = position;
        return true;
    }

private:
    double m_hz;
    uint64_t m_position = 0;
};

class DsdToneSource : public Source {
public:
    DsdToneSource(double hz, double rate, uint32_t channels, uint64_t bytes) : m_hz(hz) {
        m_format.kind = SourceKind::Dsd;
        m_format.channels = channels;
        m_format.rate = rate;
        m_format.length = bytes;
        m_format.endless = bytes == 0;
        char text[96];
        // The DSD number is the multiple of 44100 Hz: 2822400 Hz prints as DSD64.
        std::snprintf(text, sizeof text, "sine %g Hz at -12 dBFS, DSD%.0f (%.0f Hz), %u ch", hz, rate / 44100.0,
                      rate, channels);
        m_format.description = text;
    }

    size_t readDsd(uint8_t* const* planar, size_t bytes) override {
        if (!m_format.endless) {
            if (m_position >= m_format.length) return 0;
            if (bytes > m_format.length - m_position) bytes = size_t(m_format.length - m_position);
        }
        // The position counts bytes per channel, and each byte holds eight samples.
        uint64_t n = m_position * 8;
        for (size_t i = 0; i < bytes; ++i) {
            int byte = 0;
            // The earliest sample is shifted up into the most significant bit. The modulator must
            // step exactly once per sample, so the byte is built before the channel loop copies
            // it.
            for (int b = 0; b < 8; ++b) byte = byte << 1 | m_modulator.step(sineAt(m_hz, m_format.rate, n++));
            for (uint32_t c = 0; c < m_format.channels; ++c) planar[c][i] = uint8_t(byte);
        }
        m_position += bytes;
        return bytes;
    }

    bool seek(uint64_t position) override {
        // The modulator's state is not a function of the position; a resumed tone is a new
        // (equally valid) modulation of the same sine.
        m_position = position;
        return true;
    }

private:
    double m_hz;
    SigmaDelta m_modulator;
    uint64_t m_position = 0;
};

}  // namespace

std::unique_ptr<Source> makeSineSource(double hz, double rate, uint32_t channels, uint64_t frames) {
    return std::make_unique<SineSource>(hz, rate, channels, frames);
}

std::unique_ptr<Source> makeDsdToneSource(double hz, double dsdRate, uint32_t channels, uint64_t bytes) {
    return std::make_unique<DsdToneSource>(hz, dsdRate, channels, bytes);
}

}  // namespace qavplay
