/*
 * Checks the DSF and DSDIFF readers on files built in memory: what they decode, where a seek lands
 * and how they refuse malformed input. The decoding tests fill a spec with bytes from pattern(),
 * turn it into a file, open it as a source and drain that through readAll, then compare the result
 * with the same formula. Malformed files come from editing one good spec or cutting its file
 * short, and must give no source and a one-line reason. The last test cuts a good file of each
 * format at many lengths and accepts either a refusal or a bounded read.
 */
#include "dff_reader.h"
#include "dsd_bits.h"
#include "dsf_reader.h"
#include "fixtures.h"

#include <gtest/gtest.h>

using namespace qavplay;
using namespace qavplay_test;

namespace {

// The i >> 8 term keeps the bytes from repeating every 256, so data taken from the wrong block
// shows: channel 0 gives 0 at byte 0, 1 at byte 256 and 16 at byte 4096. The channel term makes
// swapped channels differ.
uint8_t pattern(uint32_t channel, uint64_t i) { return uint8_t(i * 7 + channel * 100 + (i >> 8)); }

// Stored DSF data for `bytesPerChannel` bytes of pattern() per channel, in 4096-byte blocks
// per channel in turn, the last ones zero-padded.
std::vector<uint8_t> dsfBlocks(uint32_t channels, uint64_t bytesPerChannel) {
    std::vector<uint8_t> data;
    // Rounds up to whole blocks: 4106 bytes per channel need 2 blocks each, so two channels store
    // 4 * 4096 = 16384 bytes.
    const uint64_t blocks = (bytesPerChannel + 4095) / 4096;
    for (uint64_t b = 0; b < blocks; ++b)
        for (uint32_t c = 0; c < channels; ++c)
            for (uint64_t i = b * 4096; i < (b + 1) * 4096; ++i) data.push_back(i < bytesPerChannel ? pattern(c, i) : 0);
    return data;
}

// Drains the source from its current position, so after a seek it returns what is left. The chunk
// is a count of bytes per channel for each read, and the result holds one vector per channel.
std::vector<std::vector<uint8_t>> readAll(Source& source, size_t chunk) {
    const uint32_t channels = source.format().channels;
    std::vector<std::vector<uint8_t>> out(channels);
    std::vector<std::vector<uint8_t>> buf(channels, std::vector<uint8_t>(chunk));
    std::vector<uint8_t*> ptrs;
    // These pointers stay valid through the loop because buf is not resized after this.
    for (auto& b : buf) ptrs.push_back(b.data());
    for (;;) {
        // A read may return less than a chunk, so just the first n bytes of each buffer are kept;
        // zero means the end.
        size_t n = source.readDsd(ptrs.data(), chunk);
        if (!n) break;
        for (uint32_t c = 0; c < channels; ++c) out[c].insert(out[c].end(), buf[c].begin(), buf[c].begin() + n);
    }
    return out;
}

TEST(DsfReader, UndoesTheBlockLayoutAndTheLsbFirstBitOrder) {
    const uint64_t bytes = 4096 + 10;  // two blocks per channel, the second nearly empty
    DsfSpec s;
    s.sampleCount = bytes * 8 - 3;  // a last byte that is partly used still plays whole
    s.data = dsfBlocks(2, bytes);
    std::string error;
    auto source = makeDsfSource(memory(dsfFile(s)), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().kind, SourceKind::Dsd);
    EXPECT_EQ(source->format().rate, 2822400.0);
    // The length counts bytes per channel, while the rate counts one-bit samples per second. Here
    // 32845 samples round up to 4106 bytes.
    ASSERT_EQ(source->format().length, bytes);
    auto out = readAll(*source, 1000);  // reads that straddle the block boundary
    for (uint32_t c = 0; c < 2; ++c) {
        ASSERT_EQ(out[c].size(), bytes);
        for (uint64_t i = 0; i < bytes; ++i)
            ASSERT_EQ(out[c][i], reverseBits(pattern(c, i))) << "channel " << c << " byte " << i;
    }
}

TEST(DsfReader, EightBitsPerSampleIsAlreadyMsbFirst) {
    DsfSpec s;
    s.channels = 1;
    s.bits = 8;
    s.sampleCount = 16 * 8;
    s.data = dsfBlocks(1, 16);
    std::string error;
    auto source = makeDsfSource(memory(dsfFile(s)), error);
    ASSERT_TRUE(source) << error;
    // Sixteen bytes in reads of 7 come as 7, 7 and 2, so the last read is a short one.
    auto out = readAll(*source, 7);
    ASSERT_EQ(out[0].size(), 16u);
    for (uint64_t i = 0; i < 16; ++i) EXPECT_EQ(out[0][i], pattern(0, i));
}

TEST(DsfReader, SeeksIntoTheSecondBlock) {
    DsfSpec s;
    s.sampleCount = 5000 * 8;
    s.data = dsfBlocks(2, 5000);
    std::string error;
    auto source = makeDsfSource(memory(dsfFile(s)), error);
    ASSERT_TRUE(source) << error;
    // The position is in bytes per channel: 4100 is byte 4 of the second block and leaves 5000 -
    // 4100 = 900 bytes.
    ASSERT_TRUE(source->seek(4100));
    auto out = readAll(*source, 64);
    ASSERT_EQ(out[1].size(), 900u);
    // pattern(1, 4100) is 144, or 0x90, which reversed is 0x09; neither the wrong channel nor the
    // first block gives that here.
    EXPECT_EQ(out[1][0], reverseBits(pattern(1, 4100)));
}

TEST(DffReader, DeinterleavesBytesAndKeepsTheirBitOrder) {
    DffSpec s;
    const size_t frames = 1001;
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < 2; ++c) s.data.push_back(pattern(c, i));
    std::string error;
    auto source = makeDffSource(memory(dffFile(s)), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->format().channels, 2u);
    EXPECT_EQ(source->format().rate, 2822400.0);
    ASSERT_EQ(source->format().length, frames);
    auto out = readAll(*source, 300);
    for (uint32_t c = 0; c < 2; ++c) {
        ASSERT_EQ(out[c].size(), frames);
        for (size_t i = 0; i < frames; ++i) ASSERT_EQ(out[c][i], pattern(c, i)) << "channel " << c << " byte " << i;
    }
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The message need only be a part of the reader's error text.
struct BadCase {
    const char* name;
    std::vector<uint8_t> file;
    const char* message;
};

class DsdRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(DsdRefuses, WithOneClearLine) {
    std::string error;
    const std::vector<uint8_t>& f = GetParam().file;
    // DSF files begin with "DSD " and DSDIFF files with "FRM8", so the first byte picks the
    // reader. Cut files must keep at least four bytes for this to work.
    const bool dsf = f.size() >= 4 && f[0] == 'D';
    auto source = dsf ? makeDsfSource(memory(f), error) : makeDffSource(memory(f), error);
    EXPECT_FALSE(source);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

DsfSpec goodDsf() {
    DsfSpec s;
    s.sampleCount = 100 * 8;
    s.data = dsfBlocks(2, 100);
    return s;
}
// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
DsfSpec dsf(void (*edit)(DsfSpec&)) {
    DsfSpec s = goodDsf();
    edit(s);
    return s;
}
DffSpec goodDff() {
    DffSpec s;
    s.data.assign(64, 0x69);
    return s;
}
DffSpec dff(void (*edit)(DffSpec&)) {
    DffSpec s = goodDff();
    edit(s);
    return s;
}
// n is meant to be below the size; a larger one would pad the file with zeros instead of cutting
// it.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

// Each case breaks one thing in a good file. The good DSF has a 92-byte header and one 4096-byte
// block per channel, so a cut at 60 falls in its fmt chunk, 92 + 5000 falls in the data, and 4097
// * 8 samples need a second block that is not there. For DSDIFF, 63 bytes cannot be shared evenly
// by two channels.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DsdRefuses,
    testing::Values(
        BadCase{"dsf_cut_header", cut(dsfFile(goodDsf()), 60), "truncated DSF header"},
        BadCase{"dsf_dsd_chunk_size", dsfFile(dsf([](DsfSpec& s) { s.dsdChunkSize = 30; })), "DSD chunk size 30"},
        BadCase{"dsf_zero_channels", dsfFile(dsf([](DsfSpec& s) { s.channels = 0; })), "zero channels"},
        BadCase{"dsf_seven_channels", dsfFile(dsf([](DsfSpec& s) { s.channels = 7; })), "7 channels"},
        BadCase{"dsf_zero_rate", dsfFile(dsf([](DsfSpec& s) { s.rate = 0; })), "sample rate of 0"},
        BadCase{"dsf_block_2048", dsfFile(dsf([](DsfSpec& s) { s.blockSize = 2048; })), "block size per channel 2048"},
        BadCase{"dsf_bits_2", dsfFile(dsf([](DsfSpec& s) { s.bits = 2; })), "bits per sample 2"},
        BadCase{"dsf_cut_data", cut(dsfFile(goodDsf()), 92 + 5000), "truncated file"},
        BadCase{"dsf_count_too_big", dsfFile(dsf([](DsfSpec& s) { s.sampleCount = 4097 * 8; })), "too small for"},
        BadCase{"dsf_no_samples", dsfFile(dsf([](DsfSpec& s) { s.sampleCount = 0; })), "no samples"},
        BadCase{"dsf_data_size_small", dsfFile(dsf([](DsfSpec& s) { s.dataChunkSize = 4; })), "data chunk"},
        BadCase{"dff_cut_header", cut(dffFile(goodDff()), 10), "truncated DSDIFF header"},
        BadCase{"dff_form_too_big", dffFile(dff([](DffSpec& s) { s.formSizeDelta = 100; })), "truncated file"},
        BadCase{"dff_cut_data", cut(dffFile(goodDff()), dffFile(goodDff()).size() - 20), "truncated file"},
        BadCase{"dff_zero_channels", dffFile(dff([](DffSpec& s) { s.channels = 0; })), "zero channels"},
        BadCase{"dff_zero_rate", dffFile(dff([](DffSpec& s) { s.rate = 0; })), "sample rate of 0"},
        BadCase{"dff_dst", dffFile(dff([](DffSpec& s) { s.compression = "DST "; })), "compression 'DST '"},
        BadCase{"dff_partial_frame", dffFile(dff([](DffSpec& s) { s.data.resize(63); })), "whole number"},
        BadCase{"dff_no_samples", dffFile(dff([](DffSpec& s) { s.data.clear(); })), "no samples"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A file cut at any length is either refused with a reason or, past its header, read only as
// far as it goes; the checked build traps on any access outside the bytes.
TEST(Readers, EveryTruncationIsRefusedOrReadWithinTheFile) {
    std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {{"dsf", dsfFile(goodDsf())},
                                                                       {"dff", dffFile(goodDff())}};
    for (auto& [name, file] : files) {
        // Steps by one byte through the first 256 lengths, which covers the whole DSF header and
        // all of the 210-byte DSDIFF file, then by 97 through the DSF data to keep the test quick.
        for (size_t n = 0; n < file.size(); n += (n < 256 ? 1 : 97)) {
            std::vector<uint8_t> cutFile(file.begin(), file.begin() + long(n));
            std::string error;
            // The second letter tells "dsf" from "dff".
            auto source = name[1] == 's' ? makeDsfSource(memory(cutFile), error) : makeDffSource(memory(cutFile), error);
            if (!source) {
                EXPECT_FALSE(error.empty()) << name << " cut at " << n;
                continue;
            }
            auto out = readAll(*source, 333);
            EXPECT_LE(out[0].size(), n) << name << " cut at " << n;
        }
    }
}

}  // namespace
