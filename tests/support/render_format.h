// The driver object's render format: a stereo 32-bit WAVEFORMATEXTENSIBLE whose cbSize says 40,
// so that 58 bytes reach the device (the last 18 zero); nBlockAlign 4 and nAvgBytesPerSec
// rate x 4 as the device's driver expects them.
#pragma once

#include <array>
#include <cstring>

#include "ks/ks_guids.h"

namespace qavtest {

inline std::array<BYTE, 58> RenderFormat(DWORD rate) {
    WAVEFORMATEXTENSIBLE wfx{};
    wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wfx.Format.nChannels = 2;
    wfx.Format.nSamplesPerSec = rate;
    wfx.Format.nAvgBytesPerSec = rate * 4;
    wfx.Format.nBlockAlign = 4;
    wfx.Format.wBitsPerSample = 32;
    wfx.Format.cbSize = 40;
    wfx.Samples.wValidBitsPerSample = 32;
    wfx.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    wfx.SubFormat = qav::ks::kSubtypePcm;
    std::array<BYTE, 58> bytes{};
    std::memcpy(bytes.data(), &wfx, sizeof(wfx));
    return bytes;
}

inline const WAVEFORMATEX* AsWfx(const std::array<BYTE, 58>& bytes) {
    return reinterpret_cast<const WAVEFORMATEX*>(bytes.data());
}

}  // namespace qavtest
