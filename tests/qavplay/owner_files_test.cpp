// The files DAC owners have, made here as sox, ffmpeg and flac write them (and some by hand),
// played with qavplay.exe through the simulator-backed driver. What the simulated DAC received
// is compared with the source's own samples from its first frame: not with what qavplay says
// it sent, so that a reader that drops, adds or changes a sample fails here.
#include "fixtures.h"
#include "flac_fixture.h"
#include "run_qavplay.h"
#include "sim_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace qavplay_test;

namespace {

// The device's frames: two 32-bit words, left and right, the sample in the top bits.
using Frames = std::vector<int32_t>;

struct OwnerFile {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<std::string> options;  // after the file
    Frames device;          // what the device must receive from its first frame; empty: nothing
    DWORD exitCode;
    const char* message;    // a part of what qavplay prints ("" for nothing in particular)
    bool prefixOnly = false;  // the device receives a part of `device` from its start (a corrupt file)
};

// Stereo device frames of an interleaved source of `channels` top-aligned samples, playing
// `pick` (from 0; a mono source plays on both outputs).
Frames onDevice(const std::vector<int32_t>& source, uint32_t channels, std::vector<uint32_t> pick = {0, 1}) {
    Frames out;
    for (size_t i = 0; i + channels <= source.size(); i += channels)
        for (uint32_t c : pick) out.push_back(source[i + (channels == 1 ? 0 : c)]);
    return out;
}

std::vector<uint8_t> littleEndian(const std::vector<int32_t>& samples, int bytes) {
    Bytes b;
    for (int32_t s : samples) b.le(uint64_t(uint32_t(s)), bytes);
    return b.v;
}

WavSpec wavOf(uint16_t channels, uint16_t bits, std::vector<uint8_t> data, uint16_t tag = 1) {
    WavSpec s;
    s.tag = tag;
    s.channels = channels;
    s.bits = bits;
    s.subTag = tag == 0xFFFE ? 1 : tag;
    s.data = std::move(data);
    return s;
}

constexpr size_t kFrames = 13230;  // 0.3 s at 44100 Hz

OwnerFile flacCase(const char* name, uint32_t channels, uint32_t rate, uint32_t bits, size_t frames) {
    FlacStream stream{channels, rate, bits, flacSignal(channels, bits, frames)};
    return {name, flacFile(stream), {}, onDevice(topAligned(stream.samples, bits), channels), 0, "playing FLAC"};
}

OwnerFile wav16(const char* name, void (*edit)(WavSpec&), const char* message, std::vector<uint8_t> (*after)(std::vector<uint8_t>) = nullptr) {
    const std::vector<int32_t> samples = flacSignal(2, 16, kFrames);
    WavSpec s = wavOf(2, 16, littleEndian(samples, 2));
    edit(s);
    std::vector<uint8_t> file = wavFile(s);
    if (after) file = after(file);
    return {name, file, {}, onDevice(topAligned(samples, 16), 2), 0, message};
}

OwnerFile pipeWav() {
    return wav16("wav_through_a_pipe", [](WavSpec& s) { s.dataSize = 0xFFFFFFFF, s.riffSize = 0xFFFFFFFF; },
                 "gives no size (written to a pipe?)");
}

OwnerFile cutWav() {
    // A recording that stopped: the header still claims twice the data, and the file ends in
    // the middle of a frame.
    OwnerFile c = wav16("wav_cut_short", [](WavSpec& s) { s.dataSize = int64_t(s.data.size()) * 2; },
                        "after its header: playing the 13229 whole frames there",
                        [](std::vector<uint8_t> f) { f.resize(f.size() - 3); return f; });
    c.device.resize(c.device.size() - 2);
    return c;
}

OwnerFile rf64() {
    const std::vector<int32_t> samples = flacSignal(2, 24, kFrames);
    WavSpec s = wavOf(2, 24, littleEndian(samples, 3));
    s.rf64 = true;
    return {"rf64_24bit", wavFile(s), {}, onDevice(topAligned(samples, 24), 2), 0, "playing RF64, 24-bit PCM"};
}

OwnerFile eightBit() {
    std::vector<uint8_t> data(kFrames * 2);
    std::vector<int32_t> samples(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 37 + (i >> 7));
        samples[i] = int32_t(uint32_t(data[i] ^ 0x80) << 24);
    }
    return {"wav_8bit_unsigned", wavFile(wavOf(2, 8, data)), {}, onDevice(samples, 2), 0, "playing WAV, 8-bit PCM"};
}

OwnerFile float64() {
    // Multiples of 2^-20 convert exactly; beyond full scale saturates.
    Bytes data;
    std::vector<int32_t> samples;
    for (size_t i = 0; i < kFrames * 2; ++i) {
        const int32_t k = int32_t(uint32_t(i * 2654435761u) >> 11) - (1 << 20);  // -2^20 .. 2^20 - 1
        const double x = i % 1000 == 7 ? 1.5 : double(k) / double(1 << 20);
        data.raw(&x, 8);
        samples.push_back(x >= 1.0 ? INT32_MAX : int32_t(k * 2048));
    }
    return {"wav_float64", wavFile(wavOf(2, 64, data.v, 3)), {}, onDevice(samples, 2), 0, "playing WAV, 64-bit float"};
}

OwnerFile extensible() {
    const std::vector<int32_t> samples = flacSignal(2, 24, kFrames);
    WavSpec s = wavOf(2, 24, littleEndian(samples, 3), 0xFFFE);
    s.channelMask = 0x3;
    s.junkBeforeFmt = true;
    s.afterData = Bytes().text("LIST").le(5, 4).text("INFOx").le(0, 1).v;
    return {"wav_extensible_mask", wavFile(s), {}, onDevice(topAligned(samples, 24), 2), 0,
            "WAV (extensible, channel mask 0x3), 24-bit PCM"};
}

std::vector<int32_t> sixChannels() { return flacSignal(6, 16, kFrames); }

OwnerFile sixRefused() {
    return {"wav_6ch_refused", wavFile(wavOf(6, 16, littleEndian(sixChannels(), 2))), {}, {}, 1,
            "the source has 6 channels and 2 outputs are chosen (the first ones): name the source channels to "
            "play with --source-channels (e.g. --source-channels 1,2)"};
}

OwnerFile sixPicked() {
    return {"wav_6ch_channels_3_4", wavFile(wavOf(6, 16, littleEndian(sixChannels(), 2))),
            {"--source-channels", "3,4"}, onDevice(topAligned(sixChannels(), 16), 6, {2, 3}), 0,
            "6 ch, 44100 Hz, channels 3,4 of 6"};
}

// A header that claims far more channels than any recording has: refused before qavplay sizes
// anything from it (two frames of 65535 8-bit channels would otherwise take hundreds of MB).
OwnerFile manyChannels() {
    return {"wav_65535_channels", wavFile(wavOf(65535, 8, std::vector<uint8_t>(2 * 65535, 0x80))), {}, {}, 1,
            ": the file claims 65535 channels; qavplay plays files of up to 256"};
}

OwnerFile textAsWav() {
    return {"text_named_wav", Bytes().text("These are my favourite songs:\n1. ...\n").v, {}, {}, 1,
            ": not a WAV, FLAC, AIFF, DSF or DFF file"};
}

OwnerFile corruptFlac() {
    OwnerFile c = flacCase("flac_corrupt", 2, 44100, 16, 44100);
    for (size_t i = c.file.size() / 2; i < c.file.size() / 2 + 16; ++i) c.file[i] ^= 0x5A;
    c.exitCode = 1;
    c.message = ": corrupt FLAC data at ";
    c.prefixOnly = true;
    return c;
}

// The tag writers put in front: an ID3v2 header (version 2.4, no flags, its size in 7-bit
// bytes) and frames of `size` bytes.
std::vector<uint8_t> id3v2(uint32_t size) {
    Bytes b;
    b.text("ID3").le(4, 1).le(0, 1).le(0, 1);
    for (int shift : {21, 14, 7, 0}) b.le((size >> shift) & 0x7F, 1);
    b.text("TIT2").be(size - 10, 4).le(0, 2).bytes(std::vector<uint8_t>(size - 10, 'a'));
    return b.v;
}

OwnerFile flacAfterId3() {
    OwnerFile c = flacCase("flac_after_id3v2", 2, 44100, 16, 13230);
    std::vector<uint8_t> tagged = id3v2(300);
    tagged.insert(tagged.end(), c.file.begin(), c.file.end());
    c.file = tagged;
    return c;
}

OwnerFile mp3WithId3() {
    Bytes mp3;
    mp3.bytes(id3v2(100)).le(0xFF, 1).le(0xFB, 1).le(0x90, 1).le(0x64, 1).bytes(std::vector<uint8_t>(400, 0));
    return {"mp3_with_id3", mp3.v, {}, {}, 1, ": an ID3 tag without a FLAC stream after it (an MP3?)"};
}

OwnerFile cutFlac() {
    OwnerFile c = flacCase("flac_cut_short", 2, 44100, 16, 44100);
    c.file.resize(c.file.size() - 3000);
    c.message = ": the file ends early, at ";
    c.prefixOnly = true;
    return c;
}

OwnerFile emptyDataThenList() {
    WavSpec s = wavOf(2, 16, {});
    s.afterData = Bytes().text("LIST").le(26, 4).text("INFOISFT").le(14, 4).text("Lavf58.76.100").le(0, 1).v;
    return {"wav_empty_data_then_list", wavFile(s), {}, {}, 1, ": the file holds no audio: its data chunk is empty"};
}

std::vector<uint8_t> bigEndian(const std::vector<int32_t>& samples, int bytes) {
    Bytes b;
    for (int32_t s : samples) b.be(uint64_t(uint32_t(s)), bytes);
    return b.v;
}

// The same stereo signal as Mac rippers and editors write it.
OwnerFile aiffCase(const char* name, bool aifc, const char* compression, uint16_t bits, const char* message) {
    const uint32_t depth = bits == 24 || bits == 64 ? 24 : 16;
    const std::vector<int32_t> samples = flacSignal(2, depth, kFrames);
    AiffSpec s;
    s.aifc = aifc;
    s.compression = compression;
    s.sampleSize = bits;
    if (std::strcmp(compression, "sowt") == 0) s.data = littleEndian(samples, 2);
    else if (bits == 16 || bits == 24) s.data = bigEndian(samples, bits / 8);
    else {
        Bytes b;  // exact in float: a sample over full scale
        for (int32_t v : samples) {
            const double x = double(v) / double(1u << (depth - 1));
            if (bits == 32) {
                const float f = float(x);
                uint32_t w;
                std::memcpy(&w, &f, 4);
                b.be(w, 4);
            } else {
                uint64_t w;
                std::memcpy(&w, &x, 8);
                b.be(w, 8);
            }
        }
        s.data = b.v;
    }
    return {name, aiffFile(s), {}, onDevice(topAligned(samples, depth), 2), 0, message};
}

void PrintTo(const OwnerFile& c, std::ostream* os) { *os << c.name; }

class OwnersFiles : public SimDriver, public testing::WithParamInterface<OwnerFile> {};

TEST_P(OwnersFiles, TheDeviceReceivesTheSourceFromItsFirstFrame) {
    const OwnerFile& c = GetParam();
    TempFile input((std::string("owner_") + c.name + ".wav").c_str()), capture("owner_capture.raw");
    input.write(c.file);
    std::vector<std::string> args = {"play", "--driver", kDriver, input.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SetEnvironmentVariableA("QAV_SIM_CAPTURE", capture.path().c_str());
    RunResult r = runQavplay(args);
    SetEnvironmentVariableA("QAV_SIM_CAPTURE", nullptr);
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.message << "\n" << r.output;

    const std::vector<uint8_t> bytes = capture.read();
    Frames got(bytes.size() / 4);
    if (!got.empty()) std::memcpy(got.data(), bytes.data(), got.size() * 4);
    if (c.device.empty()) {
        EXPECT_TRUE(got.empty()) << "a refused file reached the device (" << got.size() / 2 << " frames)";
        if (c.exitCode) {
            EXPECT_NE(r.output.find(input.path()), std::string::npos) << "the message names no file\n" << r.output;
        }
        std::printf("[ figures ] %s: refused, exit code %lu, the device received %zu frames\n", c.name,
                    (unsigned long)r.exitCode, got.size() / 2);
        return;
    }
    // The first write is half 1 as qavplay left it before start: one silent half of its buffer.
    const size_t lead = 2 * static_cast<size_t>(numberAfter(r.output, "Hz, buffer "));
    ASSERT_GT(lead, 0u) << r.output;
    ASSERT_GE(got.size(), lead);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + long(lead), [](int32_t w) { return w == 0; }))
        << "the first write is not the silent half 1";
    got.erase(got.begin(), got.begin() + long(lead));
    // The data, then silence: the part of the capture before the first of the trailing zeros
    // is what the device received of the source.
    size_t data = got.size();
    while (data > 0 && got[data - 1] == 0) --data;
    size_t expected = c.device.size();
    if (c.prefixOnly) {
        expected = data + (data & 1);
        EXPECT_GT(expected, 0u);
        EXPECT_LT(expected, c.device.size()) << "all of a corrupt file played";
    }
    ASSERT_GE(got.size(), expected) << "frames expected " << expected / 2 << ", received " << got.size() / 2;
    const bool exact = std::equal(c.device.begin(), c.device.begin() + long(expected), got.begin());
    bool silentAfter = true;
    for (size_t i = expected; i < got.size(); ++i) silentAfter = silentAfter && got[i] == 0;
    EXPECT_TRUE(exact) << "the device received other data than the source's";
    EXPECT_TRUE(silentAfter) << "the device received more than the source";
    std::printf("[ figures ] %s: exit code %lu, the device received %zu frames: %zu of the source's %zu from "
                "its first, then silence; bit-exact %s\n",
                c.name, (unsigned long)r.exitCode, got.size() / 2, expected / 2, c.device.size() / 2,
                exact && silentAfter ? "yes" : "NO");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnersFiles,
    testing::Values(flacCase("flac_16bit_44100_stereo", 2, 44100, 16, 17640),  // 0.4 s
                    flacCase("flac_24bit_96000_stereo", 2, 96000, 24, 28800),  // 0.3 s
                    flacCase("flac_24bit_192000_mono", 1, 192000, 24, 57600),  // 0.3 s
                    pipeWav(), rf64(), cutWav(),
                    eightBit(), float64(), extensible(), sixRefused(), sixPicked(), manyChannels(), textAsWav(), corruptFlac(),
                    flacAfterId3(), mp3WithId3(), cutFlac(), emptyDataThenList(),
                    aiffCase("aiff_16bit", false, "", 16, "playing AIFF, 16-bit PCM, 2 ch, 44100 Hz"),
                    aiffCase("aifc_none_24bit", true, "NONE", 24, "playing AIFF-C NONE, 24-bit PCM"),
                    aiffCase("aifc_sowt_16bit", true, "sowt", 16, "playing AIFF-C sowt, 16-bit PCM"),
                    aiffCase("aifc_fl32", true, "fl32", 32, "playing AIFF-C fl32, 32-bit float"),
                    aiffCase("aifc_fl64", true, "fl64", 64, "playing AIFF-C fl64, 64-bit float")),
    [](const testing::TestParamInfo<OwnerFile>& i) { return std::string(i.param.name); });

}  // namespace
