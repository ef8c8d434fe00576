/*
 * Builds WAV files in memory, hands them to makeWavSource and checks what the source delivers:
 * 32-bit samples with the file's bits at the top, the frame count, the description and the
 * warnings. One table holds well-formed files with the exact samples expected, a second holds
 * files that must be refused with a message, and a third holds files whose headers may disagree
 * with their contents but which still play. Each table runs through one parameterized test body,
 * and its case names become the test names. Separate tests cover chunk skipping, seeking under a
 * limit, the channel mask and a cut at each length of a file.
 */
#include "fixtures.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qavplay;
using namespace qavplay_test;

namespace {

// Copies the bytes as they lie in memory, so the data has the little-endian order a WAV file needs
// only on a little-endian host; the same holds for doubles() below.
std::vector<uint8_t> floats(std::initializer_list<float> values) {
    Bytes b;
    for (float f : values) b.raw(&f, 4);
    return b.v;
}
std::vector<uint8_t> doubles(std::initializer_list<double> values) {
    Bytes b;
    for (double d : values) b.raw(&d, 8);
    return b.v;
}

// The frame count is checked as expected.size() / channels, so expected must hold whole frames.
struct DecodeCase {
    const char* name;
    WavSpec wav;
    std::vector<int32_t> expected;  // interleaved, top-aligned
};

class WavDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(WavDecode, SamplesComeOutTopAlignedAndInterleaved) {
    const DecodeCase& c = GetParam();
    std::string error;
    auto source = makeWavSource(memory(wavFile(c.wav)), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().kind, SourceKind::Pcm);
    EXPECT_EQ(source->format().channels, c.wav.channels);
    EXPECT_EQ(source->format().rate, c.wav.rate);
    ASSERT_EQ(source->format().length, c.expected.size() / c.wav.channels);
    // The fill pattern makes a sample that was never written show up in the comparison, where a
    // zero could pass for silence.
    std::vector<int32_t> out(c.expected.size() + 8, 0x5A5A5A5A);
    // Two reads, to cross a read boundary.
    size_t first = source->readPcm(out.data(), 1);
    // Asks for more frames than any file in the table has, so the source must stop at its own end.
    // A file of one frame, such as pcm24_stereo, gives 0 here.
    size_t rest = source->readPcm(out.data() + first * c.wav.channels, 100);
    EXPECT_EQ(first + rest, source->format().length);
    // Reads into the start of the buffer on purpose: a source that wrote something while returning
    // 0 would spoil the first frame, which is compared below.
    EXPECT_EQ(source->readPcm(out.data(), 1), 0u);
    out.resize(c.expected.size());
    EXPECT_EQ(out, c.expected);
}

// Tag 1 is integer PCM, 3 is float and 0xFFFE is extensible. Only the extensible form takes its
// real format from subTag, which uses the same numbers 1 and 3.
WavSpec pcm(uint16_t channels, uint16_t bits, std::vector<uint8_t> data, uint16_t tag = 1, uint16_t subTag = 1) {
    WavSpec s;
    s.tag = tag;
    s.channels = channels;
    s.bits = bits;
    s.subTag = subTag;
    s.data = std::move(data);
    return s;
}

// Integer samples are shifted up until their top bit is bit 31: the 24-bit bytes 01 02 83 are
// 0x830201 and come out as 0x83020100. Floats are multiplied by 2^31, so 0.5 gives 0x40000000,
// while 1.0 would be one more than an int32_t can hold and becomes 0x7FFFFFFF. In the rounding
// cases 0x1.8p-32 scales to 0.75 and gives 1, and -0x1p-33 scales to -0.25 and gives 0.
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
        DecodeCase{"extensible_float_mono", pcm(1, 32, floats({-0.25f}), 0xFFFE, 3), {int32_t(0xE0000000)}},
        // Unsigned, 128 the zero line: 0 is full negative scale, 255 one step below full positive.
        DecodeCase{"pcm8_stereo", pcm(2, 8, {0x80, 0x00, 0xFF, 0x81}),
                   {0, int32_t(0x80000000), 0x7F000000, 0x01000000}},
        // Full scale 2^31 as for 32-bit float; beyond it saturates, NaN is silence, and the bits
        // below the 32nd are rounded.
        DecodeCase{"float64_stereo", pcm(2, 64, doubles({0.5, -1.0, 1.0, -2.0, 0.0, __builtin_nan(""), 0x1.8p-32, -0x1p-33}), 3),
                   {0x40000000, int32_t(0x80000000), 0x7FFFFFFF, int32_t(0x80000000), 0, 0, 1, 0}},
        DecodeCase{"extensible_float64", pcm(1, 64, doubles({0.25}), 0xFFFE, 3), {0x20000000}}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// RIFF chunks start at even offsets, and the pad byte after an odd-sized chunk is not counted in
// its size. A reader that forgets it looks for the next chunk id one byte too early.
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
    // The limit counts from the start of the file and not from the seek position: after seek(1)
    // only frames 1 and 2 are left, so a read of four frames returns 2.
    source->limit(3);
    ASSERT_TRUE(source->seek(1));
    int32_t v[4] = {};
    EXPECT_EQ(source->readPcm(v, 4), 2u);
    EXPECT_EQ(v[0], 0x02000000);
    EXPECT_EQ(v[1], 0x03000000);
    // Frame 4 is the end of the file's own data, but with the limit at 3 it lies outside what may
    // be played.
    EXPECT_FALSE(source->seek(4));
}

// The message is searched for as a substring, so the words around it may change without breaking
// the case.
struct BadCase {
    const char* name;
    std::vector<uint8_t> file;
    const char* message;  // a part of the error line
};

class WavRefuses : public testing::TestWithParam<BadCase> {};

// A refusal is a null source with the reason in error; the reason must fit on one line.
TEST_P(WavRefuses, WithOneClearLine) {
    std::string error;
    EXPECT_FALSE(makeWavSource(memory(GetParam().file), error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// resize also grows a vector, filling it with zeros, so n must not exceed the size for this to be
// a cut.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}
// Works on its own copy, so kGood stays unchanged for the other cases. The edit is a plain
// function pointer, which is why the lambdas below capture nothing.
WavSpec with(WavSpec s, void (*edit)(WavSpec&)) {
    edit(s);
    return s;
}
// A valid file of 64 / 4 = 16 stereo frames, the starting point that the cases below spoil.
const WavSpec kGood = pcm(2, 16, std::vector<uint8_t>(64, 1));
// A LIST chunk with nothing but its list type, 12 bytes in all. Taken for audio it would make
// three stereo 16-bit frames, so an empty data chunk before it must not be read to the end of the
// file.
const std::vector<uint8_t> kInfoChunk = Bytes().text("LIST").le(4, 4).text("INFO").v;

// The cuts follow the layout of the header: 12 bytes keep just the RIFF header, and 30 bytes end
// 10 bytes into the body of the fmt chunk, which starts at offset 20. bits_12 sets a block align
// of 4, two bytes for each channel, so that the bit depth is what gets refused. no_frame leaves 3
// bytes where a frame needs 4.
INSTANTIATE_TEST_SUITE_P(
    Malformed, WavRefuses,
    testing::Values(
        BadCase{"empty", {}, "truncated RIFF header"},
        BadCase{"not_riff", Bytes().text("RIFX").le(4, 4).text("WAVE").v, "not a RIFF WAVE"},
        BadCase{"header_only", cut(wavFile(kGood), 12), "no fmt chunk"},
        BadCase{"cut_in_fmt", cut(wavFile(kGood), 30), "fmt chunk runs past"},
        BadCase{"short_fmt", wavFile(with(kGood, [](WavSpec& s) { s.fmtSize = 14; })), "too short"},
        BadCase{"zero_channels", wavFile(with(kGood, [](WavSpec& s) { s.channels = 0; })), "zero channels"},
        BadCase{"zero_rate", wavFile(with(kGood, [](WavSpec& s) { s.rate = 0; })), "sample rate of 0"},
        BadCase{"bits_12", wavFile(with(kGood, [](WavSpec& s) { s.bits = 12, s.blockAlign = 4; })),
                "12-bit PCM is not supported"},
        BadCase{"float_16", wavFile(with(kGood, [](WavSpec& s) { s.tag = 3, s.bits = 16; })), "16-bit float"},
        BadCase{"rf64_without_ds64", [] { auto f = wavFile(kGood); std::memcpy(f.data(), "RF64", 4); return f; }(),
                "without its ds64 chunk"},
        BadCase{"bad_align", wavFile(with(kGood, [](WavSpec& s) { s.blockAlign = 3; })), "block align 3"},
        BadCase{"mp3_tag", wavFile(with(kGood, [](WavSpec& s) { s.tag = 0x55; })), "format tag 85"},
        BadCase{"ext_subformat", wavFile(with(kGood, [](WavSpec& s) { s.tag = 0xFFFE, s.subTag = 2; })),
                "sub-format"},
        BadCase{"ext_short", wavFile(with(kGood, [](WavSpec& s) { s.tag = 0xFFFE, s.fmtSize = 18; })),
                "EXTENSIBLE header is too short"},
        BadCase{"no_frame", wavFile(with(kGood, [](WavSpec& s) { s.data.resize(3); })), "no complete frame"},
        // An empty data chunk before a LIST chunk, as taggers leave a file without audio: the
        // size 0 is the chunk's real size (the RIFF size says so, or the chunk after it does),
        // not the mark of a pipe, and the LIST bytes are no audio.
        BadCase{"empty_data_then_list",
                wavFile(with(kGood, [](WavSpec& s) { s.data.clear(), s.afterData = kInfoChunk; })),
                "the file holds no audio: its data chunk is empty"},
        BadCase{"empty_data_then_list_riff_size_0",
                wavFile(with(kGood, [](WavSpec& s) { s.data.clear(), s.afterData = kInfoChunk, s.riffSize = 0; })),
                "the file holds no audio: its data chunk is empty"},
        BadCase{"empty_data_at_the_end", wavFile(with(kGood, [](WavSpec& s) { s.data.clear(); })),
                "the file holds no audio"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Files that other players read although their header says otherwise: each plays the frames
// that are there, and says so where the header was wrong.
struct LenientCase {
    const char* name;
    std::vector<uint8_t> file;
    // The whole frames that are really in the file, whatever its header claims.
    uint64_t frames;
    const char* warning;  // "" for none
};

class WavAsPlayersRead : public testing::TestWithParam<LenientCase> {};

TEST_P(WavAsPlayersRead, PlaysTheWholeFramesThatAreThere) {
    const LenientCase& c = GetParam();
    std::string error;
    auto source = makeWavSource(memory(c.file), error);
    ASSERT_TRUE(source) << error;
    ASSERT_EQ(source->format().length, c.frames);
    // Has room for one frame more than expected, because the read below asks for that many to show
    // that the source stops by itself.
    std::vector<int32_t> out(c.frames * 2 + 2, 0x5A5A5A5A);
    EXPECT_EQ(source->readPcm(out.data(), c.frames + 1), c.frames);
    for (uint64_t i = 0; i < c.frames * 2; ++i)  // the ramp below: sample i is i + 1 in the top byte pair
        ASSERT_EQ(out[i], int32_t(uint32_t(i + 1) << 16)) << i;
    // One warning at most: the pipe cases have both the RIFF and the data size wrong, and still
    // this is told once.
    if (*c.warning) {
        ASSERT_EQ(source->warnings().size(), 1u);
        EXPECT_NE(source->warnings()[0].find(c.warning), std::string::npos) << source->warnings()[0];
    } else {
        // The streamed text is evaluated only when the check fails, so warnings()[0] is reached
        // only if there is a warning.
        EXPECT_TRUE(source->warnings().empty()) << source->warnings()[0];
    }
}

// Stereo 16-bit, samples 1, 2, 3, ...
WavSpec counting(size_t frames) {
    WavSpec s;
    // Low byte first. The values stay distinct up to 65535, that is for 32767 frames; the 100
    // frames used below run from 1 to 200.
    for (size_t i = 1; i <= frames * 2; ++i) s.data.insert(s.data.end(), {uint8_t(i), uint8_t(i >> 8)});
    return s;
}
WavSpec edited(WavSpec s, void (*edit)(WavSpec&)) {
    edit(s);
    return s;
}
const std::vector<uint8_t> kListChunk = Bytes().text("LIST").le(5, 4).text("INFOx").le(0, 1).v;  // odd, padded

// cut_short keeps the 44 header bytes and 203 bytes of data, and 203 / 4 gives 50 whole frames
// with 3 bytes left over. In sox_pipe_size the RIFF size is the data size plus 36, so the two
// agree with each other and only the length of the file shows that they are wrong. riff_size_wrong
// expects no warning: the size of the data chunk fits the file, and that is enough to play it.
INSTANTIATE_TEST_SUITE_P(
    Headers, WavAsPlayersRead,
    testing::Values(
        LenientCase{"pipe_size_ffffffff",
                    wavFile(edited(counting(100), [](WavSpec& s) { s.dataSize = 0xFFFFFFFF, s.riffSize = 0xFFFFFFFF; })),
                    100, "gives no size"},
        LenientCase{"pipe_size_0", wavFile(edited(counting(100), [](WavSpec& s) { s.dataSize = 0, s.riffSize = 0; })),
                    100, "gives no size"},
        // Cut in the middle of the 51st frame.
        LenientCase{"cut_short", cut(wavFile(counting(100)), 44 + 50 * 4 + 3), 50,
                    "the data chunk claims 400 bytes, the file holds 203 after its header: playing the 50 whole "
                    "frames there"},
        // sox writing to a pipe: sizes of nearly 2 GiB written in advance.
        LenientCase{"sox_pipe_size",
                    wavFile(edited(counting(100), [](WavSpec& s) { s.dataSize = 0x7FFFF000, s.riffSize = 0x7FFFF024; })),
                    100, "the data chunk claims 2147479552 bytes, the file holds 400 after its header: playing the "
                         "100 whole frames there"},
        LenientCase{"rf64", wavFile(edited(counting(100), [](WavSpec& s) { s.rf64 = true; })), 100, ""},
        LenientCase{"chunks_before_and_after",
                    wavFile(edited(counting(100), [](WavSpec& s) { s.junkBeforeFmt = true, s.afterData = kListChunk; })),
                    100, ""},
        LenientCase{"riff_size_wrong", wavFile(edited(counting(100), [](WavSpec& s) { s.riffSize = 12; })), 100, ""}),
    [](const testing::TestParamInfo<LenientCase>& i) { return std::string(i.param.name); });

TEST(WavReader, ExtensibleShowsItsChannelMask) {
    WavSpec s = pcm(2, 24, std::vector<uint8_t>(60, 3), 0xFFFE, 1);
    // Four bits are set although the file has two channels: the mask is shown as stored and does
    // not make the file refused.
    s.channelMask = 0x603;
    std::string error;
    auto source = makeWavSource(memory(wavFile(s)), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().description, "WAV (extensible, channel mask 0x603), 24-bit PCM, 2 ch, 44100 Hz");
}

TEST(WavReader, EveryTruncationIsRefusedOrReadWithinTheFile) {
    const std::vector<uint8_t> file = wavFile(pcm(2, 24, std::vector<uint8_t>(60, 3), 0xFFFE, 1));
    // The data chunk comes last in this file, so its 60 bytes, ten frames of 6 bytes, are the end
    // of it.
    const size_t dataStart = file.size() - 60;
    for (size_t n = 0; n < file.size(); ++n) {
        std::vector<uint8_t> cutFile(file.begin(), file.begin() + long(n));
        std::string error;
        auto source = makeWavSource(memory(cutFile), error);
        if (n < dataStart + 6) {  // no whole frame of data
            EXPECT_FALSE(source) << "cut at " << n;
            EXPECT_FALSE(error.empty()) << "cut at " << n;
            continue;
        }
        ASSERT_TRUE(source) << "cut at " << n << ": " << error;
        // A partial frame at the end is dropped: 13 bytes of data give 2 frames.
        EXPECT_EQ(source->format().length, (n - dataStart) / 6) << "cut at " << n;
        std::vector<int32_t> out(2 * 10);
        EXPECT_EQ(source->readPcm(out.data(), 10), (n - dataStart) / 6) << "cut at " << n;
        // A file that was already short when opened is no read failure, so the source stays
        // healthy at its end.
        EXPECT_TRUE(source->healthy());
    }
}

}  // namespace
