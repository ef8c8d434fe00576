/*
 * Checks the decoder behind makeFlacSource against FLAC files encoded in memory from a known
 * signal, so the right answer comes from the samples themselves and not from a second decoder. The
 * tests build a FlacStream, encode it with flacFile, open the bytes as a Source, drain it with
 * readAll and compare with topAligned of the same samples. Beyond plain decoding they cover
 * seeking, damaged data, files cut short, a trailing tag and input that is no FLAC stream. An
 * empty result from flacFile means the encoder refused, which some tests assert against before
 * they go on.
 */
#include "flac_fixture.h"
#include "fixtures.h"
#include "flac_reader.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace qavplay;
using namespace qavplay_test;

namespace {

// Reads until readPcm returns 0. A source that failed also ends the loop, so a caller has to look
// at healthy() or endNote() to tell an end from a failure. readPcm counts frames while the vectors
// count samples, hence the factor of channels: 1000 stereo frames are 2000 values.
std::vector<int32_t> readAll(Source& source, size_t chunkFrames) {
    const uint32_t channels = source.format().channels;
    std::vector<int32_t> all, chunk(chunkFrames * channels);
    while (size_t n = source.readPcm(chunk.data(), chunkFrames)) all.insert(all.end(), chunk.begin(), chunk.begin() + long(n * channels));
    return all;
}

// The name becomes the end of the test's name, so it has to be unique and made of letters, digits
// and underscores.
struct FlacCase {
    const char* name;
    uint32_t channels, rate, bits;
};

class FlacDecode : public testing::TestWithParam<FlacCase> {};

// 10000 frames make two full encoder frames of 4096 and a short one of 1808, so the short last
// frame is decoded too. In reads of 1000 the fifth covers 4000 to 4999 and has to join two encoder
// frames.
TEST_P(FlacDecode, BitExactToTheEncodedSamples) {
    const FlacCase& c = GetParam();
    FlacStream stream{c.channels, c.rate, c.bits, flacSignal(c.channels, c.bits, 10000)};
    std::vector<uint8_t> file = flacFile(stream);
    ASSERT_FALSE(file.empty());
    std::string error;
    auto source = makeFlacSource(memory(file), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().kind, SourceKind::Pcm);
    EXPECT_EQ(source->format().channels, c.channels);
    EXPECT_EQ(source->format().rate, c.rate);
    EXPECT_EQ(source->format().length, 10000u);
    EXPECT_EQ(source->format().description, "FLAC, " + std::to_string(c.bits) + "-bit, " +
                                                std::to_string(c.channels) + " ch, " + std::to_string(c.rate) + " Hz");
    // Reads that do not line up with the encoder's 4096-sample frames.
    EXPECT_EQ(readAll(*source, 1000), topAligned(stream.samples, c.bits));
    EXPECT_TRUE(source->healthy());
}

INSTANTIATE_TEST_SUITE_P(Formats, FlacDecode,
                         testing::Values(FlacCase{"s16_44100_stereo", 2, 44100, 16},
                                         FlacCase{"s24_96000_stereo", 2, 96000, 24},
                                         FlacCase{"s24_192000_mono", 1, 192000, 24},
                                         FlacCase{"s8_48000_stereo", 2, 48000, 8}),
                         [](const testing::TestParamInfo<FlacCase>& i) { return std::string(i.param.name); });

TEST(FlacReader, SeekResumesAtTheSampleAskedFor) {
    FlacStream stream{2, 44100, 16, flacSignal(2, 16, 20000)};
    std::string error;
    auto source = makeFlacSource(memory(flacFile(stream)), error);
    ASSERT_TRUE(source) << error;
    std::vector<int32_t> some(2 * 500);
    ASSERT_EQ(source->readPcm(some.data(), 500), 500u);
    // 12345 lies 57 samples into the fourth encoder frame (3 * 4096 = 12288), 4096 is exactly on a
    // boundary, 0 goes back to the start and 19999 leaves a single frame to read. From the second
    // round on, the seek starts from a source already read to its end.
    for (uint64_t at : {12345u, 4096u, 0u, 19999u}) {
        ASSERT_TRUE(source->seek(at)) << at;
        const std::vector<int32_t> rest = readAll(*source, 777);
        const std::vector<int32_t> all = topAligned(stream.samples, 16);
        EXPECT_EQ(rest, std::vector<int32_t>(all.begin() + long(2 * at), all.end())) << at;
    }
    EXPECT_FALSE(source->seek(20001));
}

TEST(FlacReader, ACorruptFrameEndsTheDataWhereItStartsAndSaysWhere) {
    FlacStream stream{2, 44100, 16, flacSignal(2, 16, 44100)};
    std::vector<uint8_t> file = flacFile(stream);
    ASSERT_FALSE(file.empty());
    // XOR with a nonzero value changes each of the 16 bytes whatever it held, so the damage cannot
    // happen to be a no-op.
    for (size_t i = file.size() / 2; i < file.size() / 2 + 16; ++i) file[i] ^= 0x5A;
    std::string error;
    auto source = makeFlacSource(memory(file), error);
    ASSERT_TRUE(source) << error;
    const std::vector<int32_t> got = readAll(*source, 1024);
    const std::vector<int32_t> all = topAligned(stream.samples, 16);
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), all.size());
    EXPECT_EQ(got.size() % (2 * 4096), 0u) << "not whole frames of the encoder";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "what played before the frame differs";
    EXPECT_FALSE(source->healthy());
    // The count of frames delivered is also the index of the first one missing, which is the
    // position the message must give.
    const std::string sample = "(sample " + std::to_string(got.size() / 2) + ")";
    EXPECT_NE(source->failure().find("corrupt FLAC data at "), std::string::npos) << source->failure();
    EXPECT_NE(source->failure().find(sample), std::string::npos) << source->failure();
    EXPECT_FALSE(source->seek(0)) << "a failed stream does not start again";
}

// A download or a copy cut short: the frames that are whole play, and the reader says where
// the file ends (not that it is corrupt); a tag after a complete stream is no damage at all.
TEST(FlacReader, AFileCutShortEndsEarlyAndSaysWhere) {
    FlacStream stream{2, 44100, 16, flacSignal(2, 16, 44100)};
    const std::vector<uint8_t> file = flacFile(stream);
    const std::vector<int32_t> all = topAligned(stream.samples, 16);
    // Even the cut of one byte costs a frame, as a FLAC frame ends with its checksum. 44100
    // samples are ten frames of 4096 and one of 3140, so losing the last one leaves 40960 samples,
    // noted as 0.929 s.
    for (size_t cut : {file.size() - 1000, file.size() / 2, file.size() - 1}) {
        std::string error;
        auto source = makeFlacSource(memory(std::vector<uint8_t>(file.begin(), file.begin() + long(cut))), error);
        ASSERT_TRUE(source) << error;
        const std::vector<int32_t> got = readAll(*source, 1000);
        ASSERT_LT(got.size(), all.size()) << "cut at " << cut;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "cut at " << cut;
        EXPECT_TRUE(source->healthy()) << "cut at " << cut << ": " << source->failure();
        char note[96];
        std::snprintf(note, sizeof note, "the file ends early, at %.3f s of 1.000 s (inside a frame)",
                      double(got.size() / 2) / 44100);
        EXPECT_EQ(source->endNote(), note) << "cut at " << cut;
    }
    std::vector<uint8_t> tagged = file;
    Bytes id3v1;
    // An ID3v1 tag is 128 bytes at the end of a file: the three letters and 125 more.
    id3v1.text("TAG").bytes(std::vector<uint8_t>(125, 'x'));
    tagged.insert(tagged.end(), id3v1.v.begin(), id3v1.v.end());
    std::string error;
    auto source = makeFlacSource(memory(tagged), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(readAll(*source, 1000), all);
    EXPECT_TRUE(source->healthy()) << source->failure();
    EXPECT_EQ(source->endNote(), "");
}

TEST(FlacReader, RefusesWhatIsNoFlacStream) {
    // The marker alone, then the marker with eight bytes after it, too few for the 34-byte
    // STREAMINFO block that must come first in a stream.
    for (std::vector<uint8_t> file : {Bytes().text("fLaC").v, Bytes().text("fLaC").le(0x12345678, 4).le(0, 4).v}) {
        std::string error;
        EXPECT_FALSE(makeFlacSource(memory(file), error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

}  // namespace
