// The wave format the render pin is created with.
//
// A stereo 32-bit WAVE_FORMAT_EXTENSIBLE record followed by 18 zero bytes, 58 bytes in all:
// cbSize says 40, so the pin copies sizeof(WAVEFORMATEX) + 40 bytes into its creation record.
// The device's kernel driver reads this shape (nBlockAlign 4, nAvgBytesPerSec 4 x rate) and
// tells PCM from DSD only by the control word that follows, so both are kept as they are.
#pragma once

#include "ks/ks_types.h"

#include <cstddef>

#include "stream/sample_mode.h"

namespace qav {

constexpr WORD kRenderFormatCbSize = 40;
constexpr size_t kRenderFormatBytes = sizeof(WAVEFORMATEX) + kRenderFormatCbSize;
static_assert(kRenderFormatBytes == 58, "the render format record is 58 bytes on every platform");

struct RenderFormat {
    alignas(8) BYTE bytes[kRenderFormatBytes];
    WAVEFORMATEX* wfx() { return reinterpret_cast<WAVEFORMATEX*>(bytes); }
};

// The rate the format carries: the host's rate times the mode's rate factor (over 64 in DSD
// mode), truncated toward zero, lower 32 bits.
DWORD RenderFormatRate(double sampleRate, const stream::SampleMode& mode);
RenderFormat BuildRenderFormat(double sampleRate, const stream::SampleMode& mode);

}  // namespace qav
