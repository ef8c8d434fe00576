// The sample modes the driver streams in, one row each with everything that differs between
// them; the queries, createBuffers, start, the stream, its drain and the settings panel look the
// current one up here instead of asking "DSD or not". A new mode is a row and its word transform.
//
//   mode  I/O format  ASIO sample type    samples/word  silence word  control word  rate factor
//   PCM   PCM         Int32LSB            1             0x00000000    0x10000       1
//   DSD   DSD         DSDInt8MSB1         32            0xAAAAAAAA    0x8000        1/64
//
// A host's buffer word carries samplesPerWord samples of one channel, so a buffer of N host
// samples is N / samplesPerWord words; the render format's rate is the host's rate times the
// rate factor (a DSD stream's 32-bit words go at one sixty-fourth of the DSD bit rate, two
// channels to a frame).
#pragma once

#include <cstdint>

#include "abi/asio_abi.h"
#include "ks/dac_control.h"
#include "stream/stream_words.h"

namespace qav::stream {

// The word transform of a refill (stream_words.h): two channels' words into one slot.
using CopyFramesFn = void (*)(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames);

struct SampleMode {
    long ioFormat;              // the ASIOIoFormat type that selects it
    ASIOSampleType sampleType;  // what getChannelInfo reports
    long samplesPerWord;        // host samples in one 32-bit buffer word
    uint32_t silenceWord;       // the device's word for silence
    uint32_t dacControl;        // the control word start sends after creating the pin
    double rateFactor;          // the render format's rate over the host's
    CopyFramesFn copy;          // host words to device words
    const wchar_t* name;        // as the settings panel shows it
};

inline constexpr SampleMode kPcmMode{kASIOPCMFormat,  ASIOSTInt32LSB, 1,     kPcmSilenceWord,
                                     DAC_CONTROL_PCM, 1.0,            CopyPcmFrames, L"PCM"};
inline constexpr SampleMode kDsdMode{kASIODSDFormat,  ASIOSTDSDInt8MSB1, 32,  kDsdSilenceWord,
                                     DAC_CONTROL_DSD, 0.015625,       CopyDsdFrames, L"DSD"};
inline constexpr const SampleMode* kSampleModes[] = {&kPcmMode, &kDsdMode};

// The mode an I/O format type selects: a value no row names means PCM, as hosts have always had
// it (the value is stored as the host gave it).
constexpr const SampleMode& SampleModeOf(long ioFormat) {
    for (const SampleMode* m : kSampleModes)
        if (m->ioFormat == ioFormat) return *m;
    return kPcmMode;
}

// The most samples a buffer word carries in any mode: what a buffer size in host samples can
// reach is the largest frame count times this.
constexpr long MaxSamplesPerWord() {
    long most = 1;
    for (const SampleMode* m : kSampleModes) most = m->samplesPerWord > most ? m->samplesPerWord : most;
    return most;
}

}  // namespace qav::stream
