// The two forms of the DSD refill, for the tests and the benchmarks, which must reach both on
// any machine. The streaming thread calls CopyDsdFrames (stream_words.h), which picks one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qav::stream::detail {

// True when the processor has SSSE3 and CopyDsdFrames uses CopyDsdFramesSsse3.
bool CpuHasSsse3();
void CopyDsdFramesSse2(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames);
// Only on a processor with SSSE3.
void CopyDsdFramesSsse3(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames);

}  // namespace qav::stream::detail
