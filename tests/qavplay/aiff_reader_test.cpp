// AIFF and AIFF-C as the reader sees them: every kind of sample it takes comes out as the
// same top-aligned 32-bit value a WAV of the same samples gives, and what it cannot play is
// refused in one line.
#include "aiff_reader.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qavplay;
using namespace qavplay_test;

namespace {

// Four samples of every width: both ends of the range, zero and an odd value.
struct DecodeCase {
    const char* name;
    AiffSpec spec;
    std::vector<int32_t> expected;  // mono, top-aligned
    const char* description;
};

// Builds a one-channel spec, so a frame is one sample. Rate and frame count keep the spec's own
// defaults, and the expected descriptions rely on that default rate being 44100 Hz.
AiffSpec mono(bool aifc, const char* compression, uint16_t sampleSize, std::vector<uint8_t> data) {
    AiffSpec s;
    s.aifc = aifc;
    s.compression = compression;
    s.channels = 1;
    s.sampleSize = sampleSize;
    s.data = std::move(data);
    return s;
}

// Big-endian IEEE floats of the width of T.
template <class T, class Word>
std::vector<uint8_t> floats(std::initializer_list<T> values) {
    // Word must be an unsigned integer exactly as wide as T: the copy below takes sizeof w bytes
    // out of x. Going through an integer lets be() put the high byte first, so -1.0f, whose bits
    // are 0xBF800000, is stored as BF 80 00 00.
    Bytes b;
    for (T x : values) {
        Word w;
        std::memcpy(&w, &x, sizeof w);
        b.be(w, sizeof w);
    }
    return b.v;
}

class AiffDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(AiffDecode, SamplesComeOutTopAligned) {
    const DecodeCase& c = GetParam();
    std::string error;
    auto source = makeAiffSource(memory(aiffFile(c.spec)), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().description, c.description);
    // One frame more is asked for than the file holds, so the count returned proves that the
    // reader stops at the end of the sound. The extra slot is cut off again before the values are
    // compared.
    std::vector<int32_t> out(c.expected.size() + 1, 0x5A5A5A5A);
    EXPECT_EQ(source->readPcm(out.data(), out.size()), c.expected.size());
    out.resize(c.expected.size());
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(source->warnings().empty());
}

// Integers move up until their sign bit is bit 31: the 8-bit 0x01 becomes 0x01000000. The sowt
// bytes are little-endian, so 34 12 gives 0x12340000. Floats are scaled by 2^31: 0.5 becomes
// 0x40000000 and 1/65536 becomes 0x8000, while 2.0 lies outside the range and must stop at
// INT32_MAX instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AiffDecode,
    testing::Values(
        DecodeCase{"aiff_8bit_signed", mono(false, "", 8, {0x80, 0x7F, 0x00, 0x01}),
                   {INT32_MIN, 0x7F000000, 0, 0x01000000}, "AIFF, 8-bit PCM, 1 ch, 44100 Hz"},
        DecodeCase{"aiff_16bit", mono(false, "", 16, {0x80, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x12, 0x34}),
                   {INT32_MIN, 0x7FFF0000, 0, 0x12340000}, "AIFF, 16-bit PCM, 1 ch, 44100 Hz"},
        // 20 significant bits, left-justified in three bytes: the low four are zero.
        DecodeCase{"aiff_20bit", mono(false, "", 20, {0x80, 0x00, 0x00, 0x7F, 0xFF, 0xF0, 0x12, 0x34, 0x50, 0, 0, 0}),
                   {INT32_MIN, 0x7FFFF000, 0x12345000, 0}, "AIFF, 20-bit PCM, 1 ch, 44100 Hz"},
        DecodeCase{"aifc_none_24bit", mono(true, "NONE", 24, {0x80, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0x01, 0x02, 0x03}),
                   {INT32_MIN, 0x7FFFFF00, 0x01020300}, "AIFF-C NONE, 24-bit PCM, 1 ch, 44100 Hz"},
        DecodeCase{"aifc_none_32bit", mono(true, "NONE", 32, {0x80, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}),
                   {INT32_MIN, 0x12345678}, "AIFF-C NONE, 32-bit PCM, 1 ch, 44100 Hz"},
        DecodeCase{"aifc_sowt_16bit", mono(true, "sowt", 16, {0x00, 0x80, 0xFF, 0x7F, 0x34, 0x12}),
                   {INT32_MIN, 0x7FFF0000, 0x12340000}, "AIFF-C sowt, 16-bit PCM, 1 ch, 44100 Hz"},
        DecodeCase{"aifc_fl32", mono(true, "fl32", 32, floats<float, uint32_t>({-1.0f, 0.5f, 2.0f, -0.25f})),
                   {INT32_MIN, 0x40000000, INT32_MAX, -0x20000000}, "AIFF-C fl32, 32-bit float, 1 ch, 44100 Hz"},
        DecodeCase{"aifc_fl64", mono(true, "fl64", 64, floats<double, uint64_t>({-1.0, 0.5, 1.0 / 65536, -0.75})),
                   {INT32_MIN, 0x40000000, 0x8000, -0x60000000}, "AIFF-C fl64, 64-bit float, 1 ch, 44100 Hz"}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// The reader can't decode until it has the format, so a COMM chunk behind the sound forces it to
// look through the chunks first. The two samples must come out whole in spite of the offset of 6;
// counting the offset bytes as audio would shift or change both values.
TEST(AiffReader, FindsCommAfterTheSoundAndSkipsTheSoundOffset) {
    AiffSpec s = mono(false, "", 16, {0x01, 0x02, 0x03, 0x04});
    s.commAfterSound = true;
    s.offset = 6;
    s.rate = 96000;
    std::string error;
    auto source = makeAiffSource(memory(aiffFile(s)), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().rate, 96000);
    int32_t out[3] = {};
    ASSERT_EQ(source->readPcm(out, 3), 2u);
    EXPECT_EQ(out[0], 0x01020000);
    EXPECT_EQ(out[1], 0x03040000);
}

// Five bytes of 16-bit mono make two whole frames and one byte over. The length follows the data
// and not the ten frames claimed, the odd byte is dropped, and the mismatch is a warning, so the
// file still plays.
TEST(AiffReader, PlaysTheWholeFramesThatAreThereWhenTheHeaderClaimsMore) {
    AiffSpec s = mono(false, "", 16, {0x01, 0x02, 0x03, 0x04, 0x05});
    s.frames = 10;
    std::string error;
    auto source = makeAiffSource(memory(aiffFile(s)), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().length, 2u);
    ASSERT_EQ(source->warnings().size(), 1u);
    EXPECT_EQ(source->warnings()[0], "the COMM chunk claims 10 frames, the file holds 2: playing the 2 whole frames there");
}

// The message is a part of the expected error, searched for within it, so the reader may put more
// words around it.
struct RefusedAiff {
    const char* name;
    std::vector<uint8_t> file;
    const char* message;
};

class AiffRefuses : public testing::TestWithParam<RefusedAiff> {};

TEST_P(AiffRefuses, WithOneClearLine) {
    std::string error;
    EXPECT_FALSE(makeAiffSource(memory(GetParam().file), error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Takes the spec by value, so the shared kStereo stays as it is and each case differs from it in
// its own edit alone. The plain function pointer accepts lambdas without captures.
AiffSpec edited(AiffSpec s, void (*edit)(AiffSpec&)) {
    edit(s);
    return s;
}
// A spec that is accepted as it stands, so a refusal in the cases below comes from the edit. Its
// 40 bytes make the ten frames that the truncation test takes as its upper bound, at four bytes a
// frame.
const AiffSpec kStereo = [] {
    AiffSpec s;
    s.data.assign(40, 1);
    return s;
}();

// The two "no audio" cases come from opposite sides: one has 40 bytes of sound but a frame count
// of 0, the other claims 5 frames with no bytes behind them. The last two files are a bare FORM
// header whose size of 4 covers just the form type.
INSTANTIATE_TEST_SUITE_P(
    Cases, AiffRefuses,
    testing::Values(
        RefusedAiff{"compressed", aiffFile(edited(kStereo, [](AiffSpec& s) { s.aifc = true, s.compression = "ima4"; })),
                    "AIFF-C compression 'ima4' is not supported"},
        RefusedAiff{"no_frames", aiffFile(edited(kStereo, [](AiffSpec& s) { s.frames = 0; })),
                    "the file holds no audio"},
        RefusedAiff{"empty_sound", aiffFile(edited(kStereo, [](AiffSpec& s) { s.data.clear(), s.frames = 5; })),
                    "the file holds no audio"},
        RefusedAiff{"zero_channels", aiffFile(edited(kStereo, [](AiffSpec& s) { s.channels = 0; })), "zero channels"},
        RefusedAiff{"too_many_channels", aiffFile(edited(kStereo, [](AiffSpec& s) { s.channels = 5000; })),
                    "the file claims 5000 channels; qavplay plays files of up to 256"},
        RefusedAiff{"rate_zero", aiffFile(edited(kStereo, [](AiffSpec& s) { s.rate = 0; })), "sample rate"},
        RefusedAiff{"bits_40", aiffFile(edited(kStereo, [](AiffSpec& s) { s.sampleSize = 40; })),
                    "40-bit PCM is not supported"},
        RefusedAiff{"no_comm", Bytes().text("FORM").be(4, 4).text("AIFF").v, "no COMM chunk"},
        RefusedAiff{"not_aiff", Bytes().text("FORM").be(4, 4).text("8SVX").v, "not AIFF or AIFF-C"}),
    [](const testing::TestParamInfo<RefusedAiff>& i) { return std::string(i.param.name); });

// Cuts the file at each length from 0 to one byte short of whole, which covers cuts inside chunk
// headers, the COMM fields and the samples. A cut file may be refused, but then with an error
// text, or opened, but then without yielding more than the whole file has.
TEST(AiffReader, EveryTruncationIsRefusedOrReadWithinTheFile) {
    const std::vector<uint8_t> file = aiffFile(kStereo);
    for (size_t n = 0; n < file.size(); ++n) {
        std::string error;
        auto source = makeAiffSource(memory(std::vector<uint8_t>(file.begin(), file.begin() + long(n))), error);
        if (!source) {
            EXPECT_FALSE(error.empty()) << "cut at " << n;
            continue;
        }
        // Room for 20 frames of two channels, twice what the uncut file holds, so that reading too
        // far shows up as a count above 10 and not as a write past the buffer.
        std::vector<int32_t> out(2 * 20);
        EXPECT_LE(source->readPcm(out.data(), 20), 10u) << "cut at " << n;
        EXPECT_TRUE(source->healthy()) << "cut at " << n;
    }
}

}  // namespace
