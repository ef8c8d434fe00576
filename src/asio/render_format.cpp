#include "asio/render_format.h"

#include "ks/ks_guids.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qav {

DWORD RenderFormatRate(double sampleRate, const stream::SampleMode& mode) {
    double rate = sampleRate * mode.rateFactor;
    // Rates are validated by setSampleRate; anything outside the 64-bit range still must not
    // reach an undefined conversion.
    if (!(std::fabs(rate) < 9.2e18)) return 0;
    return static_cast<DWORD>(static_cast<uint64_t>(static_cast<int64_t>(rate)) & 0xFFFFFFFFu);
}

RenderFormat BuildRenderFormat(double sampleRate, const stream::SampleMode& mode) {
    RenderFormat f;
    std::memset(f.bytes, 0, sizeof f.bytes);
    WAVEFORMATEXTENSIBLE x;
    std::memset(&x, 0, sizeof x);
    DWORD rate = RenderFormatRate(sampleRate, mode);
    x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x.Format.nChannels = 2;
    x.Format.nSamplesPerSec = rate;
    x.Format.nAvgBytesPerSec = rate * 4u;  // modulo 2^32, as the device expects it
    x.Format.nBlockAlign = 4;
    x.Format.wBitsPerSample = 32;
    x.Format.cbSize = kRenderFormatCbSize;
    x.Samples.wValidBitsPerSample = 32;
    x.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    x.SubFormat = qav::ks::kSubtypePcm;
    static_assert(sizeof x <= sizeof f.bytes, "extensible format fits the record");
    std::memcpy(f.bytes, &x, sizeof x);
    return f;
}

}  // namespace qav
