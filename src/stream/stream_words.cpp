// The refill copy, written for SSE2: four frames of each channel per vector, interleaved with
// the unpack instructions, then a scalar tail for the last frames. Every machine that runs
// this driver has SSE2 (it is part of x86-64, and 32-bit Windows 8 and later require it);
// the pragma lets the i686 build use it here without raising the target of the whole DLL.
//
// The DSD byte reversal takes six SSE2 operations per vector, which leaves that refill at two
// to three times memcpy; SSSE3's byte shuffle does it in one and brings it level with memcpy.
// The processors of the last fifteen years have SSSE3, but not every one that runs 32-bit
// Windows, so the form is chosen at load time from CPUID and the SSE2 one stays for the others.
//
// Neither the host's buffers nor the slot need to be 16-byte aligned: loads and stores are the
// unaligned forms, which cost nothing extra on aligned addresses.
#include "stream/stream_words.h"

#include <cpuid.h>

#include <cstring>

#include "stream/stream_words_simd.h"

#pragma GCC push_options
#pragma GCC target("sse2")
#include <emmintrin.h>
#include <tmmintrin.h>

namespace qav::stream {
namespace {

constexpr size_t kFramesPerStep = 8;  // two vectors of four words per channel

// A channel is either a host buffer or, when the host gave none, a constant silence word.
struct BufferSource {
    const uint32_t* p;
    __m128i vector(size_t i) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); }
    uint32_t word(size_t i) const {
        uint32_t w;
        std::memcpy(&w, p + i, sizeof w);  // no alignment assumed for the tail either
        return w;
    }
};

struct ConstantSource {
    uint32_t w;
    __m128i v;
    explicit ConstantSource(uint32_t silence)
        : w(silence), v(_mm_set1_epi32(static_cast<int>(silence))) {}
    __m128i vector(size_t) const { return v; }
    uint32_t word(size_t) const { return w; }
};

// PCM: words go unchanged.
struct Unchanged {
    static __m128i vector(__m128i x) { return x; }
    static uint32_t word(uint32_t x) { return x; }
};

// DSD: the four bytes of every word in reverse order, as htonl does on a little-endian
// machine. Done here rather than by calling htonl, which would be a call into ws2_32 per word.
struct ByteReversed {
    static __m128i vector(__m128i x) {
        // Swap the bytes of each 16-bit half, then the halves of each 32-bit word.
        __m128i halves = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
        return _mm_or_si128(_mm_slli_epi32(halves, 16), _mm_srli_epi32(halves, 16));
    }
    static uint32_t word(uint32_t x) { return __builtin_bswap32(x); }
};

inline void Store(uint32_t* slot, size_t word, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(slot + word), v);
}

template <class Transform, class Left, class Right>
void Interleave(uint32_t* slot, Left left, Right right, size_t frames) {
    size_t i = 0;
    for (; i + kFramesPerStep <= frames; i += kFramesPerStep) {
        __m128i l0 = Transform::vector(left.vector(i));
        __m128i l1 = Transform::vector(left.vector(i + 4));
        __m128i r0 = Transform::vector(right.vector(i));
        __m128i r1 = Transform::vector(right.vector(i + 4));
        uint32_t* out = slot + 2 * i;
        Store(out, 0, _mm_unpacklo_epi32(l0, r0));   // L0 R0 L1 R1
        Store(out, 4, _mm_unpackhi_epi32(l0, r0));   // L2 R2 L3 R3
        Store(out, 8, _mm_unpacklo_epi32(l1, r1));
        Store(out, 12, _mm_unpackhi_epi32(l1, r1));
    }
    for (; i < frames; ++i) {
        uint32_t pair[2] = {Transform::word(left.word(i)), Transform::word(right.word(i))};
        std::memcpy(slot + 2 * i, pair, sizeof pair);
    }
}

template <class Transform>
void CopyFrames(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames,
                uint32_t silence) {
    if (left && right) {
        Interleave<Transform>(slot, BufferSource{left}, BufferSource{right}, frames);
    } else if (left) {
        Interleave<Transform>(slot, BufferSource{left}, ConstantSource(silence), frames);
    } else if (right) {
        Interleave<Transform>(slot, ConstantSource(silence), BufferSource{right}, frames);
    } else {
        FillSilence(slot, silence, frames);
    }
}

// Both channels present, SSSE3: one byte shuffle per vector of four words.
__attribute__((target("ssse3"))) void InterleaveReversedSsse3(uint32_t* slot, const uint32_t* left,
                                                              const uint32_t* right, size_t frames) {
    const __m128i reverse = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const BufferSource l{left};
    const BufferSource r{right};
    size_t i = 0;
    for (; i + kFramesPerStep <= frames; i += kFramesPerStep) {
        __m128i l0 = _mm_shuffle_epi8(l.vector(i), reverse);
        __m128i l1 = _mm_shuffle_epi8(l.vector(i + 4), reverse);
        __m128i r0 = _mm_shuffle_epi8(r.vector(i), reverse);
        __m128i r1 = _mm_shuffle_epi8(r.vector(i + 4), reverse);
        uint32_t* out = slot + 2 * i;
        Store(out, 0, _mm_unpacklo_epi32(l0, r0));
        Store(out, 4, _mm_unpackhi_epi32(l0, r0));
        Store(out, 8, _mm_unpacklo_epi32(l1, r1));
        Store(out, 12, _mm_unpackhi_epi32(l1, r1));
    }
    // The tail, a few frames at most, in the common form.
    Interleave<ByteReversed>(slot + 2 * i, BufferSource{left + i}, BufferSource{right + i}, frames - i);
}

bool DetectSsse3() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) != 0;
}

// Decided once, while the DLL loads, so that the streaming thread only reads a flag.
const bool g_haveSsse3 = DetectSsse3();

}  // namespace

void CopyPcmFrames(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames) {
    CopyFrames<Unchanged>(slot, left, right, frames, kPcmSilenceWord);
}

// The silence word is the same after byte reversal, so a missing channel is sent as it is.
static_assert(__builtin_bswap32(kDsdSilenceWord) == kDsdSilenceWord);

void CopyDsdFrames(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames) {
    if (g_haveSsse3) {
        detail::CopyDsdFramesSsse3(slot, left, right, frames);
    } else {
        detail::CopyDsdFramesSse2(slot, left, right, frames);
    }
}

void FillSilence(uint32_t* slot, uint32_t word, size_t frames) {
    const ConstantSource silence(word);
    const size_t words = 2 * frames;
    size_t i = 0;
    for (; i + 8 <= words; i += 8) {
        Store(slot, i, silence.v);
        Store(slot, i + 4, silence.v);
    }
    for (; i < words; ++i) {
        std::memcpy(slot + i, &word, sizeof word);
    }
}

namespace detail {

bool CpuHasSsse3() { return g_haveSsse3; }

void CopyDsdFramesSse2(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames) {
    CopyFrames<ByteReversed>(slot, left, right, frames, kDsdSilenceWord);
}

// A missing channel is rare and not worth a second SSSE3 loop: it takes the SSE2 form.
void CopyDsdFramesSsse3(uint32_t* slot, const uint32_t* left, const uint32_t* right, size_t frames) {
    if (left && right) {
        InterleaveReversedSsse3(slot, left, right, frames);
    } else {
        CopyDsdFramesSse2(slot, left, right, frames);
    }
}

}  // namespace detail
}  // namespace qav::stream

#pragma GCC pop_options
