#include "fixtures.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qavplay;
using namespace qavplay_test;

namespace {

std::vector<uint8_t> floats(std::initializer_list<float> values) {
    Bytes b;
    for (float f : values) b.raw(&f, 4);
    return b.v;
}

struct DecodeCase {
    const char* name;
    WavSpec spec;
    std::vector<int32_t> expected;  // interleaved, top-aligned
};

class WavDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(WavDecode, SamplesComeOutTopAlignedAndInterleaved) {
    const DecodeCase& c = GetParam();
    std::string error;
    auto source = makeWavSource(memory(wavFile(c.spec)), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().kind, SourceKind::Pcm);
    EXPECT_EQ(source->format().channels, c.spec.channels);
    EXPECT_EQ(source->format().rate, c.spec.rate);
    ASSERT_EQ(source->format().length, c.expected.size() / c.spec.channels);
    std::vector<int32_t> out(c.expected.size() + 8, 0x5A5A5A5A);
    // Two reads, to cross a read boundary.
    size_t first = source->readPcm(out.data(), 1);
    size_t rest = source->readPcm(out.data() + first * c.spec.channels, 100);
    EXPECT_EQ(first + rest, source->format().length);
    EXPECT_EQ(source->readPcm(out.data(), 1), 0u);
    out.resize(c.expected.size());
    EXPECT_EQ(out, c.expected);
}

WavSpec pcm(uint16_t channels, uint16_t bits, std::vector<uint8_t> data, uint16_t tag = 1, uint16_t subTag = 1) {
    WavSpec s;
    s.tag = tag;
    s.channels = channels;
    s.bits = bits;
    s.subTag = subTag;
    s.data = std::move(data);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WavDecode,
    testing::Values(
        DecodeCase{"pcm16_stereo", pcm(2, 16, {0x01, 0x80, 0xFF, 0x7F, 0x34, 0x12, 0x00, 0x00}),
                   {int32_t(0x80010000), 0x7FFF0000, 0x12340000, 0}},
        DecodeCase{"pcm16_mono", pcm(1, 16, {0xFF, 0xFF, 0x02, 0x00, 0x03}),  // odd trailing byte: not a frame
                   {int32_t(0xFFFF0000), 0x00020000}},
        DecodeCase{"pcm24_stereo", pcm(2, 24, {0x01, 0x02, 0x83, 0x04, 0x05, 0x06}), {int32_t(0x83020100), 0x06050400}},
        DecodeCase{"pcm32_mono", pcm(1, 32, {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80}),
                   {0x12345678, int32_t(0x80000000)}},
        DecodeCase{"float_stereo", pcm(2, 32, floats({0.5f, -1.0f, 1.0f, 0.0f}), 3),
                   {0x40000000, int32_t(0x80000000), 0x7FFFFFFF, 0}},
        DecodeCase{"extensible_pcm24", pcm(2, 24, {0, 0, 0x40, 0, 0, 0xC0}, 0xFFFE, 1),
                   {0x40000000, int32_t(0xC0000000)}},
        DecodeCase{"extensible_float_mono", pcm(1, 32, floats({-0.25f}), 0xFFFE, 3), {int32_t(0xE0000000)}}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

TEST(WavReader, SkipsUnknownChunksWithTheirPadByte) {
    WavSpec s = pcm(1, 16, {0x11, 0x22});
    s.junkBeforeFmt = true;
    std::string error;
    auto source = makeWavSource(memory(wavFile(s)), error);
    ASSERT_TRUE(source) << error;
    int32_t v = 0;
    ASSERT_EQ(source->readPcm(&v, 1), 1u);
    EXPECT_EQ(v, 0x22110000);
}

TEST(WavReader, SeekAndLimitBoundWhatIsRead) {
    std::string error;
    auto source = makeWavSource(memory(wavFile(pcm(1, 16, {0, 1, 0, 2, 0, 3, 0, 4}))), error);
    ASSERT_TRUE(source) << error;
    source->limit(3);
    ASSERT_TRUE(source->seek(1));
    int32_t v[4] = {};
    EXPECT_EQ(source->readPcm(v, 4), 2u);
    EXPECT_EQ(v[0], 0x02000000);
    EXPECT_EQ(v[1], 0x03000000);
    EXPECT_FALSE(source->seek(4));
}

struct BadCase {
    const char* name;
    std::vector<uint8_t> file;
    const char* message;  // a part of the error line
};

class WavRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(WavRefuses, WithOneClearLine) {
    std::string error;
    EXPECT_FALSE(makeWavSource(memory(GetParam().file), error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}
WavSpec with(WavSpec s, void (*edit)(WavSpec&)) {
    edit(s);
    return s;
}
const WavSpec kGood = pcm(2, 16, std::vector<uint8_t>(64, 1));

INSTANTIATE_TEST_SUITE_P(
    Malformed, WavRefuses,
    testing::Values(
        BadCase{"empty", {}, "truncated RIFF header"},
        BadCase{"not_riff", Bytes().text("RIFX").le(4, 4).text("WAVE").v, "not a RIFF WAVE"},
        BadCase{"header_only", cut(wavFile(kGood), 12), "no fmt chunk"},
        BadCase{"cut_in_fmt", cut(wavFile(kGood), 30), "fmt chunk runs past"},
        BadCase{"cut_in_data", cut(wavFile(kGood), 60), "truncated file"},
        BadCase{"short_fmt", wavFile(with(kGood, [](WavSpec& s) { s.fmtSize = 14; })), "too short"},
        BadCase{"zero_channels", wavFile(with(kGood, [](WavSpec& s) { s.channels = 0; })), "zero channels"},
        BadCase{"zero_rate", wavFile(with(kGood, [](WavSpec& s) { s.rate = 0; })), "sample rate of 0"},
        BadCase{"bits_8", wavFile(with(kGood, [](WavSpec& s) { s.bits = 8; })), "8-bit PCM is not supported"},
        BadCase{"float_64", wavFile(with(kGood, [](WavSpec& s) { s.tag = 3, s.bits = 64; })), "64-bit float"},
        BadCase{"bad_align", wavFile(with(kGood, [](WavSpec& s) { s.blockAlign = 3; })), "block align 3"},
        BadCase{"mp3_tag", wavFile(with(kGood, [](WavSpec& s) { s.tag = 0x55; })), "format tag 85"},
        BadCase{"ext_subformat", wavFile(with(kGood, [](WavSpec& s) { s.tag = 0xFFFE, s.subTag = 2; })),
                "sub-format"},
        BadCase{"ext_short", wavFile(with(kGood, [](WavSpec& s) { s.tag = 0xFFFE, s.fmtSize = 18; })),
                "EXTENSIBLE header is too short"},
        BadCase{"data_too_big", wavFile(with(kGood, [](WavSpec& s) { s.dataSize = 65; })), "claims 65 bytes"},
        BadCase{"no_frame", wavFile(with(kGood, [](WavSpec& s) { s.data.resize(3); })), "no complete frame"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

TEST(WavReader, EveryTruncationIsRefusedOrReadWithinTheFile) {
    const std::vector<uint8_t> file = wavFile(pcm(2, 24, std::vector<uint8_t>(60, 3), 0xFFFE, 1));
    for (size_t n = 0; n < file.size(); ++n) {
        std::vector<uint8_t> cutFile(file.begin(), file.begin() + long(n));
        std::string error;
        auto source = makeWavSource(memory(cutFile), error);
        EXPECT_FALSE(source) << "cut at " << n;  // the data chunk is the last thing: any cut breaks it
        EXPECT_FALSE(error.empty()) << "cut at " << n;
    }
}

}  // namespace
