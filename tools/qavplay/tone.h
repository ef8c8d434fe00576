// Test signals: a sine for PCM and, for DSD, the same sine through a sigma-delta modulator.
// Both are functions of the sample index alone, so a run can be regenerated bit for bit.
#pragma once

#include "source.h"

#include <cstdint>
#include <memory>

namespace qavplay {

// -12 dBFS: loud enough to hear, far from clipping, and inside the stable input range of the
// second-order modulator (about half of full scale).
constexpr double kToneLevel = 0.25;

// Second-order sigma-delta modulator: two integrators of the error fed back from a 1-bit
// quantiser. Its noise rises with frequency, leaving the audio band quiet at DSD rates.
class SigmaDelta {
public:
    // `x` in [-1, 1]; returns the next bit (1 = +full scale).
    int step(double x) {
        const double y = m_lastBit ? 1.0 : -1.0;
        m_i1 += x - y;
        m_i2 += m_i1 - y;
        m_lastBit = m_i2 >= 0.0;
        return m_lastBit;
    }
    double state1() const { return m_i1; }
    double state2() const { return m_i2; }

private:
    double m_i1 = 0, m_i2 = 0;
    bool m_lastBit = false;
};

// PCM sine, the same on every channel. `frames` 0 makes it endless.
std::unique_ptr<Source> makeSineSource(double hz, double rate, uint32_t channels, uint64_t frames);
// DSD sine at `dsdRate` samples per second; `bytes` per channel, 0 makes it endless.
std::unique_ptr<Source> makeDsdToneSource(double hz, double dsdRate, uint32_t channels, uint64_t bytes);

}  // namespace qavplay
