// Property replies are the device's word and may be malformed. Every reply here ends right
// before a page that may not be touched, so reading a byte past it crashes the test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ks/data_ranges.h"
#include "ks/multiple_item.h"
#include "ks/ks_guids.h"
#include "guarded_page.h"

using qav::ks::ItemsInReply;
using qav::ks::WalkDataRanges;
using qavtest::GuardedBytes;

namespace {

void Put32(std::vector<BYTE>& bytes, size_t offset, ULONG value) {
    if (offset + 4 <= bytes.size()) std::memcpy(&bytes[offset], &value, 4);
}

// A KSMULTIPLE_ITEM with a count and data ranges of the given FormatSizes, each a PCM audio
// range as far as its size allows (tail bytes beyond a claimed size are simply not there).
std::vector<BYTE> RangesReply(ULONG count, const std::vector<ULONG>& formatSizes, size_t cbActual) {
    std::vector<BYTE> bytes(sizeof(KSMULTIPLE_ITEM));
    for (ULONG cb : formatSizes) {
        KSDATARANGE_AUDIO range{};
        range.DataRange.FormatSize = cb;
        range.DataRange.MajorFormat = qav::ks::kFormatTypeAudio;
        range.DataRange.SubFormat = qav::ks::kSubtypePcm;
        range.DataRange.Specifier = qav::ks::kSpecifierWaveFormatEx;
        range.MaximumChannels = 2;
        const BYTE* p = reinterpret_cast<const BYTE*>(&range);
        // A tiny range still has its size word; a huge claimed size brings only some bytes.
        size_t cbCopy = cb < 4 ? 4 : (cb > 120 ? 120 : cb);
        for (size_t i = 0; i < cbCopy; ++i) bytes.push_back(i < sizeof(range) ? p[i] : 0xA5);
    }
    Put32(bytes, 0, static_cast<ULONG>(bytes.size()));
    Put32(bytes, 4, count);
    if (cbActual < bytes.size()) bytes.resize(cbActual);
    return bytes;
}

struct Visits {
    int full = 0;
    int partial = 0;
};

Visits Walk(const GuardedBytes& reply, ULONG count) {
    Visits v;
    const ULONG cbHeader = sizeof(KSMULTIPLE_ITEM);
    const BYTE* pFirst = reply.size() >= cbHeader ? reply.data() + cbHeader : nullptr;
    const ULONG cbRanges = reply.size() >= cbHeader ? reply.size() - cbHeader : 0;
    WalkDataRanges(pFirst, cbRanges, count, [&](const KSDATARANGE_AUDIO& range, bool bFull) {
        EXPECT_GE(range.DataRange.FormatSize, sizeof(KSDATARANGE));
        (bFull ? v.full : v.partial)++;
    });
    return v;
}

struct WalkCase {
    const char* what;
    ULONG count;
    std::vector<ULONG> sizes;
    size_t cbActual;  // bytes of the reply actually returned (SIZE_MAX: all)
    int full;
    int partial;
};

TEST(DataRangeWalk, StopsAtRangesItCannotTrust) {
    const size_t all = SIZE_MAX;
    const WalkCase cases[] = {
        {"two full ranges", 2, {88, 88}, all, 2, 0},
        {"a larger range is full", 2, {96, 88}, all, 2, 0},
        {"an odd size leaves the next range unaligned", 2, {89, 88}, all, 2, 0},
        {"FormatSize 0 cannot be stepped over", 3, {0, 88}, all, 0, 0},
        {"smaller than its own header", 2, {40, 88}, all, 0, 0},
        {"a bare KSDATARANGE is judged but not full", 2, {64, 88}, all, 1, 1},
        {"87 bytes is not full", 1, {87}, all, 0, 1},
        {"a range past the end of the reply", 2, {88, 88}, 8 + 88 + 70, 1, 0},
        {"too few bytes left for a header", 2, {88, 88}, 8 + 88 + 60, 1, 0},
        {"a count larger than the reply", 0x7FFFFFFF, {88, 88}, all, 2, 0},
        {"a count of 0 reads nothing", 0, {88}, all, 0, 0},
        {"a reply with no ranges at all", 4, {}, all, 0, 0},
    };
    for (const WalkCase& c : cases) {
        GuardedBytes reply(RangesReply(c.count, c.sizes, c.cbActual));
        Visits v = Walk(reply, c.count);
        EXPECT_EQ(v.full, c.full) << c.what;
        EXPECT_EQ(v.partial, c.partial) << c.what;
    }
}

TEST(MultipleItemReply, CountIsBoundedByTheReply) {
    struct Case {
        ULONG cbReply;
        ULONG count;
        ULONG expected;
    };
    const Case cases[] = {
        {0, 5, 0}, {7, 5, 0}, {8, 5, 0}, {8 + 24, 1, 1}, {8 + 24, 2, 1}, {8 + 47, 9, 1}, {8 + 48, 2, 2},
        {8 + 48, 0, 0}, {8 + 48, 0xFFFFFFFF, 2},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> bytes(c.cbReply, 0);
        Put32(bytes, 0, c.cbReply);
        Put32(bytes, 4, c.count);
        GuardedBytes reply(bytes);
        EXPECT_EQ(ItemsInReply(reinterpret_cast<const KSMULTIPLE_ITEM*>(reply.data()), reply.size(), 24), c.expected)
            << c.cbReply << " bytes, count " << c.count;
    }
}

// Seeded, so that a failure can be replayed: random bytes and random mixes of range sizes,
// counts and truncations, none of which may lead a read past the reply.
TEST(ReplyFuzz, NoMalformedReplyIsReadPastItsEnd) {
    std::mt19937 rng(0x5EED0003);
    const ULONG sizeChoices[] = {0, 1, 4, 63, 64, 65, 87, 88, 89, 96, 120, 0x7FFFFFFF, 0xFFFFFFFF};
    for (int iteration = 0; iteration < 4000; ++iteration) {
        std::vector<BYTE> bytes;
        ULONG count = 0;
        if (iteration % 2 == 0) {
            bytes.resize(rng() % 400);
            for (BYTE& b : bytes) b = static_cast<BYTE>(rng());
            count = rng();
            if (bytes.size() >= 8) std::memcpy(&count, &bytes[4], sizeof(count));
        } else {
            std::vector<ULONG> sizes(rng() % 5);
            for (ULONG& s : sizes) s = sizeChoices[rng() % (sizeof(sizeChoices) / sizeof(sizeChoices[0]))];
            count = rng() % 2 ? static_cast<ULONG>(sizes.size()) : rng();
            bytes = RangesReply(count, sizes, rng() % 600);
        }
        GuardedBytes reply(bytes);
        Visits v = Walk(reply, count);
        EXPECT_LE(static_cast<ULONG>(v.full + v.partial), count);
        ULONG items = ItemsInReply(reinterpret_cast<const KSMULTIPLE_ITEM*>(reply.data()), reply.size(), 24);
        EXPECT_LE(8 + items * 24ull, reply.size() < 8 ? 8ull : static_cast<unsigned long long>(reply.size()));
    }
}

}  // namespace
