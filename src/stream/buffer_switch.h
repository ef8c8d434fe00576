// The clock of the buffer switch: system time stamps and the time code.
#pragma once

#include <windows.h>

#include <cstdint>

#include "abi/asio_abi.h"

namespace qav::stream {
// The time code runs this far ahead of the sample position.
constexpr double kTimeCodeOffsetSeconds = 600.0;

// A millisecond count of the multimedia timer as nanoseconds in hi:lo words.
ASIOTimeStamp TimeStampFromMs(DWORD ms);
// The time code for a sample position's lower word at `sampleRate`.
ASIOSamples TimeCodeSamples(unsigned long positionLo, double sampleRate);

inline uint64_t PackTimeStamp(const ASIOTimeStamp& ts) { return (uint64_t{ts.hi} << 32) | ts.lo; }
inline ASIOTimeStamp UnpackTimeStamp(uint64_t v) {
    return {static_cast<unsigned long>(v >> 32), static_cast<unsigned long>(v & 0xFFFFFFFFu)};
}
}  // namespace qav::stream

// The system time now (timeGetTime), as an ASIO time stamp in nanoseconds.
void getSystemTimeStamp(ASIOTimeStamp* ts);
