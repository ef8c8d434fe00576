// Micro-benchmarks of the streaming thread's own work, each beside what the C library needs
// for the same bytes: the refill of one slot (PCM copied, DSD byte-reversed) beside memcpy,
// and the silence fill beside memset. bench/report.py turns the figures into ns per frame and
// ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "stream/stream_words.h"
#include "stream/stream_words_simd.h"

namespace {

constexpr size_t kSlotWords = 16384 / 4;

// The host's two double buffers and one slot, as the streaming thread finds them: the refill
// reads one half (here half 1, F words after each buffer's start) of output buffers 0 and 1.
struct Refill {
    explicit Refill(size_t frames) : left(2 * frames), right(2 * frames), slot(kSlotWords) {
        for (size_t i = 0; i < 2 * frames; ++i) {
            left[i] = static_cast<uint32_t>(i * 0x9E3779B9u);
            right[i] = ~left[i];
        }
    }
    std::vector<uint32_t> left, right, slot;
};

void SetFrameCounters(benchmark::State& state, size_t frames) {
    // Time per frame: the inverse of the frame rate.
    state.counters["frame"] = benchmark::Counter(static_cast<double>(frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * 8));
}

template <void (*Copy)(uint32_t*, const uint32_t*, const uint32_t*, size_t)>
void BM_Refill(benchmark::State& state) {
    const size_t frames = static_cast<size_t>(state.range(0));
    Refill r(frames);
    for (auto _ : state) {
        Copy(r.slot.data(), r.left.data() + frames, r.right.data() + frames, frames);
        benchmark::DoNotOptimize(r.slot.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, frames);
}

// The same bytes in and out as a refill (2 x F words read, 2 x F words written), contiguous.
void BM_Memcpy(benchmark::State& state) {
    const size_t frames = static_cast<size_t>(state.range(0));
    Refill r(frames);
    for (auto _ : state) {
        std::memcpy(r.slot.data(), r.left.data(), frames * 8);
        benchmark::DoNotOptimize(r.slot.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, frames);
}

void BM_Silence(benchmark::State& state, uint32_t word) {
    const size_t frames = static_cast<size_t>(state.range(0));
    std::vector<uint32_t> slot(kSlotWords);
    for (auto _ : state) {
        qav::stream::FillSilence(slot.data(), word, frames);
        benchmark::DoNotOptimize(slot.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, frames);
}

void BM_Memset(benchmark::State& state) {
    const size_t frames = static_cast<size_t>(state.range(0));
    std::vector<uint32_t> slot(kSlotWords);
    for (auto _ : state) {
        std::memset(slot.data(), 0xAA, frames * 8);
        benchmark::DoNotOptimize(slot.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, frames);
}

void BM_SilencePcm(benchmark::State& state) { BM_Silence(state, qav::stream::kPcmSilenceWord); }
void BM_SilenceDsd(benchmark::State& state) { BM_Silence(state, qav::stream::kDsdSilenceWord); }

// F = 64 ... 2048 frames, timed by the wall clock: under Wine the thread CPU clock is too coarse
// to size the runs.
void Frames(benchmark::internal::Benchmark* b) { b->RangeMultiplier(2)->Range(64, 2048)->UseRealTime(); }

BENCHMARK(BM_Memcpy)->Apply(Frames);
BENCHMARK(BM_Refill<qav::stream::CopyPcmFrames>)->Name("BM_RefillPcm")->Apply(Frames);
BENCHMARK(BM_Refill<qav::stream::CopyDsdFrames>)->Name("BM_RefillDsd")->Apply(Frames);
// The form that processors without SSSE3 get.
BENCHMARK(BM_Refill<qav::stream::detail::CopyDsdFramesSse2>)->Name("BM_RefillDsdSse2")->Apply(Frames);
BENCHMARK(BM_Memset)->Apply(Frames);
BENCHMARK(BM_SilencePcm)->Apply(Frames);
BENCHMARK(BM_SilenceDsd)->Apply(Frames);

}  // namespace

BENCHMARK_MAIN();
