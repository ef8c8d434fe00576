#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stream/stream_words.h"
#include "stream/stream_words_simd.h"

using qav::stream::CopyDsdFrames;
using qav::stream::CopyPcmFrames;
using qav::stream::FillSilence;
using qav::stream::kDsdSilenceWord;
using qav::stream::kPcmSilenceWord;

namespace {

constexpr uint32_t kCanary = 0xC0DEFEEDu;
constexpr size_t kGuardWords = 8;

// A slot with guard words on both sides, placed `offsetWords` words after a 16-byte boundary
// so that the vector stores meet unaligned addresses too.
class GuardedSlot {
public:
    GuardedSlot(size_t frames, size_t offsetWords)
        : m_frames(frames), m_offset(offsetWords), m_store(2 * frames + 2 * kGuardWords + 8, kCanary) {}
    uint32_t* data() { return aligned() + kGuardWords; }
    uint32_t word(size_t i) { return data()[i]; }
    // The words around the slot are still the canary: nothing was written outside it.
    bool guardsIntact() {
        uint32_t* base = aligned();
        for (size_t i = 0; i < kGuardWords; ++i) {
            if (base[i] != kCanary || base[kGuardWords + 2 * m_frames + i] != kCanary) return false;
        }
        return true;
    }

private:
    uint32_t* aligned() {
        auto address = reinterpret_cast<uintptr_t>(m_store.data());
        auto* base = reinterpret_cast<uint32_t*>((address + 15) & ~uintptr_t{15});
        return base + m_offset;
    }
    size_t m_frames;
    size_t m_offset;
    std::vector<uint32_t> m_store;
};

// A host buffer of distinct, byte-asymmetric words, `offsetWords` after a 16-byte boundary.
class HostBuffer {
public:
    HostBuffer(size_t frames, size_t offsetWords, uint32_t seed) : m_store(frames + 8) {
        auto address = reinterpret_cast<uintptr_t>(m_store.data());
        m_words = reinterpret_cast<uint32_t*>((address + 15) & ~uintptr_t{15}) + offsetWords;
        for (size_t i = 0; i < frames; ++i) m_words[i] = seed * 0x01000193u + static_cast<uint32_t>(i) * 0x9E3779B9u;
    }
    const uint32_t* words() const { return m_words; }

private:
    std::vector<uint32_t> m_store;
    uint32_t* m_words;
};

// The word the device must see for a host word, from its bytes in memory order.
uint32_t Reversed(uint32_t hostWord) {
    unsigned char b[4];
    std::memcpy(b, &hostWord, 4);
    unsigned char r[4] = {b[3], b[2], b[1], b[0]};
    uint32_t out;
    std::memcpy(&out, r, 4);
    return out;
}

using CopyFunction = void (*)(uint32_t*, const uint32_t*, const uint32_t*, size_t);

struct Form {
    const char* name;
    CopyFunction copy;
    bool dsd;
    bool needsSsse3;
};

// The refill as the stream calls it, and each DSD form on its own, so that the one this
// processor does not pick is checked too.
const Form kForms[] = {
    {"PCM", CopyPcmFrames, false, false},
    {"DSD", CopyDsdFrames, true, false},
    {"DSD SSE2", qav::stream::detail::CopyDsdFramesSse2, true, false},
    {"DSD SSSE3", qav::stream::detail::CopyDsdFramesSsse3, true, true},
};

std::string Describe(const Form& f, bool haveLeft, bool haveRight, size_t frames, size_t offset) {
    return std::string(f.name) + (haveLeft ? " left" : " no-left") + (haveRight ? " right" : " no-right") +
           " frames=" + std::to_string(frames) + " offset=" + std::to_string(offset);
}

// Frame counts around the 8-frame vector step (tails of every length), and the real sizes.
const size_t kFrameCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 64, 1023, 1024, 2048};

}  // namespace

// Every word of the slot, for both modes, with and without each channel, for every tail length
// and for buffers and slots that are 4, 8 or 12 bytes past a 16-byte boundary.
TEST(StreamWords, EveryWordOfTheSlotIsTheInterleavedHostWordOrSilence) {
    for (const Form& form : kForms) {
        if (form.needsSsse3 && !qav::stream::detail::CpuHasSsse3()) continue;
        for (int channels = 0; channels < 4; ++channels) {
            const bool haveLeft = channels & 1;
            const bool haveRight = channels & 2;
            for (size_t frames : kFrameCounts) {
                for (size_t offset = 0; offset < 4; ++offset) {
                    SCOPED_TRACE(Describe(form, haveLeft, haveRight, frames, offset));
                    HostBuffer left(frames, offset, 1);
                    HostBuffer right(frames, (offset + 1) % 4, 2);  // the two need not share alignment
                    GuardedSlot slot(frames, (offset + 3) % 4);
                    const uint32_t* l = haveLeft ? left.words() : nullptr;
                    const uint32_t* r = haveRight ? right.words() : nullptr;
                    form.copy(slot.data(), l, r, frames);
                    const uint32_t silence = form.dsd ? kDsdSilenceWord : kPcmSilenceWord;
                    size_t wrong = 0;
                    for (size_t j = 0; j < frames; ++j) {
                        uint32_t wantL = l ? (form.dsd ? Reversed(l[j]) : l[j]) : silence;
                        uint32_t wantR = r ? (form.dsd ? Reversed(r[j]) : r[j]) : silence;
                        if ((slot.word(2 * j) != wantL || slot.word(2 * j + 1) != wantR) && ++wrong <= 3) {
                            ADD_FAILURE() << "frame " << j << ": " << std::hex << slot.word(2 * j) << " "
                                          << slot.word(2 * j + 1) << ", want " << wantL << " " << wantR;
                        }
                    }
                    EXPECT_EQ(wrong, 0u);
                    EXPECT_TRUE(slot.guardsIntact());
                }
            }
        }
    }
}

// The byte order on the wire, stated as the device sees it: host bytes 01 02 03 04 arrive as
// 04 03 02 01, so the earliest DSD sample (top bit of the first byte) is bit 31 of the word.
TEST(StreamWords, DsdWordsArriveWithTheirBytesReversed) {
    const unsigned char hostBytes[4 * 11] = {
        0x01, 0x02, 0x03, 0x04, 0x80, 0x00, 0x00, 0x01,  // and nine more words, so that the
        0x10, 0x20, 0x30, 0x40, 0x11, 0x22, 0x33, 0x44,  // vector path and the tail are both
        0xA0, 0xB0, 0xC0, 0xD0, 0x0A, 0x0B, 0x0C, 0x0D,  // exercised
        0xFF, 0x00, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78,
        0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
    };
    uint32_t left[11];
    uint32_t right[11];
    std::memcpy(left, hostBytes, sizeof left);
    for (size_t i = 0; i < 11; ++i) right[i] = left[10 - i];
    uint32_t slot[22];
    CopyDsdFrames(slot, left, right, 11);
    unsigned char out[sizeof slot];
    std::memcpy(out, slot, sizeof out);
    for (size_t j = 0; j < 11; ++j) {
        const unsigned char* in = hostBytes + 4 * j;
        const unsigned char* got = out + 8 * j;
        EXPECT_EQ(got[0], in[3]) << "frame " << j;
        EXPECT_EQ(got[1], in[2]) << "frame " << j;
        EXPECT_EQ(got[2], in[1]) << "frame " << j;
        EXPECT_EQ(got[3], in[0]) << "frame " << j;
    }
    EXPECT_EQ(slot[0], 0x01020304u);
    EXPECT_EQ(slot[2], 0x80000001u);  // earliest sample in bit 31, latest in bit 0
    EXPECT_EQ(slot[21], 0x01020304u);  // right channel of the last frame is host word 0
}

TEST(StreamWords, SilenceFillsExactlyTheSlotWithTheModesWord) {
    for (uint32_t word : {kPcmSilenceWord, kDsdSilenceWord}) {
        for (size_t frames : kFrameCounts) {
            for (size_t offset = 0; offset < 4; ++offset) {
                SCOPED_TRACE(std::to_string(word) + " frames=" + std::to_string(frames) +
                             " offset=" + std::to_string(offset));
                GuardedSlot slot(frames, offset);
                FillSilence(slot.data(), word, frames);
                size_t wrong = 0;
                for (size_t i = 0; i < 2 * frames; ++i) wrong += slot.word(i) != word;
                EXPECT_EQ(wrong, 0u);
                EXPECT_TRUE(slot.guardsIntact());
            }
        }
    }
}
