// qavplay.exe against the simulator-backed driver (build/<arch>/sim/qavasio.dll), registered in
// the test prefix as an installer would: the host finds it in the registry and plays PCM, DSD
// and a file into the simulated DAC on its real-time clock.
#include "device_stream.h"
#include "expected_blocks.h"
#include "flac_fixture.h"
#include "flac_reader.h"
#include "run_qavplay.h"
#include "sim_driver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>

using namespace qavplay_test;

namespace {

TEST_F(SimDriver, InfoFindsItInTheRegistryAndReportsIt) {
    RunResult r = runQavplay({"info", "--driver", kDriver});
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    for (const char* line : {"name: QAV_DAC ASIO 1.03", "version: 2", "channels: 0 in, 2 out",
                             "\"Internal\" (current)", "DSD accepted", "latencies: input 1024, output 1024"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// Owners are told to pick the registry name; the driver calls itself by its description.
// The list shows both on one line, and either names the driver.
TEST_F(SimDriver, ListShowsTheRegistryNameBesideTheDescriptionAndEitherNamesIt) {
    RunResult r = runQavplay({"list"});
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find("  ASIO QAV_DAC Driver  (\"QAV_DAC ASIO 1.03\")  {"), std::string::npos) << r.output;
    for (const char* name : {kDriver, "QAV_DAC ASIO 1.03", "asio qav_dac driver"}) {
        r = runQavplay({"info", "--driver", name});
        EXPECT_EQ(r.exitCode, 0u) << name << "\n" << r.output;
    }
}

struct StreamCase {
    const char* name;
    std::vector<std::string> args;  // "FILE" stands for `file`, written to a temporary file
    const char* format;             // what qavplay says it sends
    std::vector<uint8_t> file;
};

std::vector<uint8_t> ramp(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(i * 7 + (i >> 10));
    return v;
}

// Half a second of each: 24-bit stereo WAV, DSD64 stereo DSF and DFF.
std::vector<uint8_t> halfSecondWav() {
    WavSpec s;
    s.bits = 24;
    s.data = ramp(44100 / 2 * 2 * 3);
    return wavFile(s);
}
std::vector<uint8_t> halfSecondDsf() {
    DsfSpec s;
    s.sampleCount = 2822400 / 2;
    s.data = ramp(44 * 4096 * 2);  // 176400 bytes per channel in 44 blocks
    return dsfFile(s);
}
std::vector<uint8_t> halfSecondDff() {
    DffSpec s;
    s.data = ramp(2822400 / 2 / 8 * 2);
    return dffFile(s);
}

class SimPlays : public SimDriver, public testing::WithParamInterface<StreamCase> {};

TEST_P(SimPlays, ToTheEndWithStatistics) {
    TempFile input("sim_input");
    std::vector<std::string> args = {"play", "--driver", kDriver};
    for (const std::string& a : GetParam().args) args.push_back(a == "FILE" ? input.path() : a);
    if (!GetParam().file.empty()) input.write(GetParam().file);
    TempFile record("sim_record.bin"), capture("sim_capture.raw");
    args.insert(args.end(), {"--record", record.path()});
    SetEnvironmentVariableA("QAV_SIM_CAPTURE", capture.path().c_str());
    RunResult r = runQavplay(args);
    SetEnvironmentVariableA("QAV_SIM_CAPTURE", nullptr);
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find(GetParam().format), std::string::npos) << r.output;

    // Bit-exact from the first frame, then nothing but silence.
    const bool dsd = std::string(GetParam().format).find("DSD") != std::string::npos;
    const size_t halfBytes = 4096;  // 1024 words per channel in both modes
    const std::vector<uint8_t> sent = record.read(), got = capture.read();
    const std::vector<uint8_t> expected = deviceStream(sent, halfBytes, dsd);
    const size_t lead = 2 * halfBytes;  // the first write: half 1 as qavplay left it
    ASSERT_GT(expected.size(), 0u) << r.output;
    ASSERT_GE(got.size(), lead + expected.size()) << "frames expected " << (lead + expected.size()) / 8
                                                  << ", received " << got.size() / 8;
    EXPECT_TRUE(onlySilence(got, 0, dsd, lead)) << "the first write is not the silent half 1";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + long(lead)))
        << "the device received other data";
    EXPECT_TRUE(onlySilence(got, lead + expected.size(), dsd)) << "not silence after the data";
    if (!GetParam().file.empty()) {
        EXPECT_EQ(sent, expectedBlocks(sourceOf(GetParam().file), dsd ? ASIOSTDSDInt8MSB1 : ASIOSTInt32LSB, 2,
                                       dsd ? 32768 : 1024))
            << "qavplay did not send the file as it is";
    }
    EXPECT_GT(numberAfter(r.output, "blocks played: "), 0u) << r.output;
    EXPECT_EQ(numberAfter(r.output, "underruns: "), 0u) << r.output;
    // Our driver reports the writes the device had to wait for; how many there were depends on
    // this shared machine.
    EXPECT_NE(numberAfter(r.output, "driver overloads: "), UINT64_MAX) << r.output;
    EXPECT_EQ(r.output.find("driver overloads: not"), std::string::npos) << r.output;
    EXPECT_GT(numberAfter(r.output, "buffer switches: "), 10u) << r.output;
    EXPECT_NE(r.output.find("later than 1.5 periods: "), std::string::npos) << r.output;
    // How long stop took is a figure to read, not to assert on a shared machine; a stop that
    // hangs fails the run's time-out.
    EXPECT_NE(r.output.find("stop took "), std::string::npos) << r.output;
    EXPECT_FALSE(r.timedOut) << r.output;
}

// The device's side of one stream, from the simulated DAC's log: the rate its pin was created
// with, the control word it was sent, and how many captured bytes its completed writes hold.
struct DeviceStream {
    uint64_t rate = 0;
    uint64_t word = 0;
    size_t bytes = 0;
};

std::vector<DeviceStream> streamsInLog(const std::string& path) {
    std::vector<DeviceStream> streams;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
        if (has("\"kind\":\"CreatePin\"") && has("\"rate\":")) {
            streams.push_back({numberAfter(line, "\"rate\":"), 0, 0});
        } else if (streams.empty()) {
            continue;
        } else if (has("\"kind\":\"DacControl\"") && !streams.back().word) {
            streams.back().word = numberAfter(line, "\"word\":");
        } else if (has("\"kind\":\"Completion\"") && has("\"result\":0")) {
            streams.back().bytes += size_t(numberAfter(line, "\"dataUsed\":"));
        }
    }
    return streams;
}

// A folder of the owner's music, created for the test and removed after it.
class MusicFolder {
public:
    explicit MusicFolder(const char* name) : m_path(TempFile(name).path()) { CreateDirectoryA(m_path.c_str(), nullptr); }
    ~MusicFolder() {
        for (const std::string& f : m_files) DeleteFileA(f.c_str());
        RemoveDirectoryA(m_path.c_str());
    }
    void add(const char* name, const std::vector<uint8_t>& bytes) {
        m_files.push_back(m_path + "\\" + name);
        if (std::FILE* f = std::fopen(m_files.back().c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// Plays `args` into the simulated DAC, which writes its capture and request log to `capture`
// and `log`.
RunResult playCaptured(const std::vector<std::string>& args, const TempFile& capture, const TempFile& log) {
    SetEnvironmentVariableA("QAV_SIM_CAPTURE", capture.path().c_str());
    SetEnvironmentVariableA("QAV_SIM_LOG", log.path().c_str());
    RunResult r = runQavplay(args);
    SetEnvironmentVariableA("QAV_SIM_CAPTURE", nullptr);
    SetEnvironmentVariableA("QAV_SIM_LOG", nullptr);
    return r;
}

// What the device must receive in one stream of a run: its pin's rate (and control word), then
// half 1 as qavplay left it before that start (silent), the tracks' data, then only silence.
struct StreamWanted {
    uint64_t rate;
    uint64_t word;
    bool dsd;
    std::vector<uint8_t> data;
};

// Each stream of the run against its part of the capture, stream after stream.
void expectStreams(const char* run, const std::vector<StreamWanted>& want, const TempFile& log,
                   const std::vector<uint8_t>& got, const std::string& output) {
    const std::vector<DeviceStream> streams = streamsInLog(log.path());
    ASSERT_EQ(streams.size(), want.size()) << output;
    size_t at = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        const StreamWanted& w = want[k];
        EXPECT_EQ(streams[k].rate, w.rate) << "stream " << k;
        EXPECT_EQ(streams[k].word, w.word) << "stream " << k;
        ASSERT_LE(at + streams[k].bytes, got.size());
        const std::vector<uint8_t> part(got.begin() + long(at), got.begin() + long(at + streams[k].bytes));
        at += streams[k].bytes;
        // Each stream begins with half 1 as qavplay left it before that start: silent.
        const size_t lead = 2 * 4096;
        ASSERT_GE(part.size(), lead + w.data.size()) << "stream " << k;
        EXPECT_TRUE(onlySilence(part, 0, w.dsd, lead)) << "stream " << k << ": the first write is not silent";
        EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), part.begin() + long(lead)))
            << "stream " << k << ": the device received other data than the tracks'";
        EXPECT_TRUE(onlySilence(part, lead + w.data.size(), w.dsd)) << "stream " << k << ": not silence after the data";
        std::printf("[ figures ] %s stream %zu: pin at %llu Hz, %zu bytes captured, %zu of them the tracks'\n", run, k,
                    (unsigned long long)streams[k].rate, part.size(), w.data.size());
    }
    EXPECT_EQ(at, got.size());
}

// An album as a player meets it: two FLACs and a WAV written to a pipe at 44.1 kHz, a FLAC at
// 96 kHz, a DSF and a file that is no audio. One run plays it all; the three tracks of the same
// format follow each other in one stream, and each change of rate or of PCM and DSD is a new
// stream at the new rate.
TEST_F(SimDriver, AnAlbumFolderPlaysEachTrackBitExactAtItsOwnRate) {
    const FlacStream one{2, 44100, 16, flacSignal(2, 16, 17640)}, two{2, 44100, 16, flacSignal(2, 16, 8820)};
    const FlacStream three{2, 96000, 24, flacSignal(2, 24, 28800)};
    DsfSpec dsd;
    dsd.sampleCount = 2822400 / 4;
    dsd.data = ramp(22 * 4096 * 2);
    MusicFolder album("album");
    album.add("01 One.flac", flacFile(one));
    album.add("02 Two.flac", flacFile(two));
    // Written to a pipe: the warning comes when the track begins, in the middle of the stream.
    const std::vector<int32_t> pipeSamples = flacSignal(2, 16, 4410);
    WavSpec pipe;
    for (int32_t v : pipeSamples) pipe.data.insert(pipe.data.end(), {uint8_t(v), uint8_t(uint32_t(v) >> 8)});
    pipe.dataSize = pipe.riffSize = 0xFFFFFFFF;
    album.add("02b Pipe.wav", wavFile(pipe));
    album.add("10 Four.dsf", dsfFile(dsd));
    album.add("3 Three.flac", flacFile(three));
    album.add("cover.txt", std::vector<uint8_t>(100, 'x'));

    TempFile capture("album_capture.raw"), log("album_log.jsonl");
    const RunResult r = playCaptured({"play", "--driver", kDriver, album.path()}, capture, log);
    ASSERT_EQ(r.exitCode, 0u) << "a file in a folder that is no audio is skipped, not a failure\n" << r.output;
    for (const char* line : {"skipping ", "cover.txt: not a WAV, FLAC, AIFF", "track 1 of 5: ", "01 One.flac: FLAC, 16-bit",
                             "track 3 of 5: ", "02b Pipe.wav: WAV, 16-bit PCM", "track 4 of 5: ",
                             "3 Three.flac: FLAC, 24-bit, 2 ch, 96000 Hz", "track 5 of 5: ", "10 Four.dsf: DSF, DSD64",
                             "tracks: 5 in 3 streams"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    EXPECT_LT(r.output.find("track 3 of 5: "), r.output.find("02b Pipe.wav: the data chunk gives no size")) << r.output;
    EXPECT_LT(r.output.find("01 One"), r.output.find("02 Two")) << r.output;
    EXPECT_LT(r.output.find("3 Three"), r.output.find("10 Four")) << "names in number order\n" << r.output;

    std::vector<uint8_t> pcm1 = pcmOnDevice(one), pcm2 = pcmOnDevice(two), pcm3 = pcmOnDevice({2, 44100, 16, pipeSamples});
    pcm1.insert(pcm1.end(), pcm2.begin(), pcm2.end());  // no gap between the three
    pcm1.insert(pcm1.end(), pcm3.begin(), pcm3.end());
    expectStreams("album",
                  {{44100, 0x10000, false, pcm1},
                   {96000, 0x10000, false, pcmOnDevice(three)},
                   {44100, 0x8000, true,  // DSD64: 64 x 44100
                    deviceStream(expectedBlocks(sourceOf(dsfFile(dsd)), ASIOSTDSDInt8MSB1, 2, 32768), 4096, true)}},
                  log, capture.read(), r.output);
}

// The frames qavplay's reader delivers of a damaged FLAC before it stops (the reader's own
// tests check that they are the stream's first ones, and where it stops).
size_t framesBeforeTheDamage(const std::vector<uint8_t>& file) {
    std::string error;
    std::unique_ptr<qavplay::Source> source = qavplay::makeFlacSource(memory(file), error);
    if (!source) return 0;
    std::vector<int32_t> buffer(4096 * source->format().channels);
    size_t frames = 0;
    while (size_t n = source->readPcm(buffer.data(), 4096)) frames += n;
    return frames;
}

size_t lineCount(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.substr(at, end - at).find(part) != std::string::npos) ++count;
    }
    return count;
}

// A playlist with a FLAC that is corrupt in its middle and one cut short among good tracks:
// each damaged track plays up to where it breaks and is told with its track, the next one
// follows as gaplessly as ever, and the stream after a change of rate plays too. The run ends
// with 1 for the corrupt file.
TEST_F(SimDriver, ATrackThatFailsWhilePlayingEndsThereAndTheListGoesOn) {
    const FlacStream good{2, 44100, 16, flacSignal(2, 16, 8820)}, corrupt{2, 44100, 16, flacSignal(2, 16, 17640)};
    const FlacStream cut{2, 44100, 16, flacSignal(2, 16, 13230)}, after{2, 44100, 24, flacSignal(2, 24, 6615)};
    const FlacStream other{2, 96000, 24, flacSignal(2, 24, 19200)};
    std::vector<uint8_t> corruptFile = flacFile(corrupt), cutFile = flacFile(cut);
    for (size_t i = corruptFile.size() / 2; i < corruptFile.size() / 2 + 16; ++i) corruptFile[i] ^= 0x5A;
    cutFile.resize(cutFile.size() - 3000);
    const size_t corruptFrames = framesBeforeTheDamage(corruptFile), cutFrames = framesBeforeTheDamage(cutFile);
    ASSERT_GT(corruptFrames, 0u);
    ASSERT_LT(corruptFrames, 17640u);
    ASSERT_GT(cutFrames, 0u);
    ASSERT_LT(cutFrames, 13230u);
    MusicFolder list("faults");
    list.add("1 Good.flac", flacFile(good));
    list.add("2 Corrupt.flac", corruptFile);
    list.add("3 Cut.flac", cutFile);
    list.add("4 After.flac", flacFile(after));
    list.add("5 Other.flac", flacFile(other));

    TempFile capture("faults_capture.raw"), log("faults_log.jsonl");
    const RunResult r = playCaptured({"play", "--driver", kDriver, list.path()}, capture, log);
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 1u) << "a track that did not play to its end fails the run\n" << r.output;
    EXPECT_EQ(lineCount(r.output, "2 Corrupt.flac: corrupt FLAC data at "), 1u) << r.output;
    EXPECT_EQ(lineCount(r.output, "3 Cut.flac: the file ends early, at "), 1u) << r.output;
    EXPECT_NE(r.output.find("tracks: 5 in 2 streams"), std::string::npos) << r.output;
    // Each track's end is told after it began and before the next one is announced.
    const size_t order[] = {r.output.find("track 2 of 5: "), r.output.find("2 Corrupt.flac: corrupt FLAC data at "),
                            r.output.find("track 3 of 5: "), r.output.find("3 Cut.flac: the file ends early, at "),
                            r.output.find("track 4 of 5: "), r.output.find("track 5 of 5: ")};
    for (size_t i = 0; i < std::size(order); ++i) ASSERT_NE(order[i], std::string::npos) << i << "\n" << r.output;
    EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order))) << r.output;

    // One stream at 44100 Hz: the good track whole, the corrupt one up to its bad frame, the
    // cut one up to its end, the next one whole, without a gap; then the other rate's stream.
    std::vector<uint8_t> first = pcmOnDevice(good);
    for (auto [stream, frames] : {std::pair<const FlacStream*, size_t>{&corrupt, corruptFrames}, {&cut, cutFrames},
                                  {&after, after.samples.size() / 2}}) {
        const std::vector<uint8_t> pcm = pcmOnDevice(*stream);
        first.insert(first.end(), pcm.begin(), pcm.begin() + long(frames * 8));
    }
    expectStreams("faults", {{44100, 0x10000, false, first}, {96000, 0x10000, false, pcmOnDevice(other)}}, log,
                  capture.read(), r.output);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SimPlays,
    testing::Values(StreamCase{"pcm_tone", {"--tone", "1000", "--seconds", "0.5"}, "as Int32LSB, 44100 Hz"},
                    StreamCase{"dsd64_tone", {"--dsd-tone", "1000", "--dsd", "64", "--seconds", "0.5"},
                               "as DSDInt8MSB1, 2822400 Hz"},
                    StreamCase{"wav24_file", {"FILE"}, "as Int32LSB, 44100 Hz", halfSecondWav()},
                    StreamCase{"dsf_file", {"FILE"}, "as DSDInt8MSB1, 2822400 Hz", halfSecondDsf()},
                    StreamCase{"dff_file", {"FILE"}, "as DSDInt8MSB1, 2822400 Hz", halfSecondDff()}),
    [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace
