// qavplay.exe through the shipped DLL (build/<arch>/ship/qavasio.dll, registered in the device
// prefix) into the kernel-mode simulated DAC: Wine's SetupAPI finds the device, its I/O manager
// carries every request to the fixture, and the fixture's capture holds what the device played.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/fixture_device.h"
#include "device_stream.h"
#include "flac_fixture.h"
#include "run_qavplay.h"

using namespace qavplay_test;

namespace {

const char kDriver[] = "ASIO QAV_DAC Driver";

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(ShippedDriverInPrefix, IsTheRegisteredDriver) {
    RunResult r = runQavplay({"list"});
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    std::string lower = r.output;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("\\ship\\qavasio.dll"), std::string::npos) << r.output;
}

struct StreamCase {
    const char* name;
    std::vector<std::string> args;  // "FILE" stands for `file`, written to a temporary file
    const char* format;             // what qavplay says it sends
    FlacStream flac;                // the file's stream (no samples: no file)
};

FlacStream HalfSecondFlac() {
    FlacStream s;
    s.samples = flacSignal(2, 16, 44100 / 2);
    return s;
}

class ShippedPlays : public testing::TestWithParam<StreamCase> {};

TEST_P(ShippedPlays, BitExactFromTheFirstFrame) {
    const StreamCase& c = GetParam();
    devicetest::TempPath input(L"input"), record(L"record.bin"), capture(L"capture.raw"), log(L"log.jsonl");
    const bool file = !c.flac.samples.empty();
    if (file) {
        const std::vector<uint8_t> bytes = flacFile(c.flac);
        input.write(std::string(bytes.begin(), bytes.end()));
    }
    ASSERT_TRUE(devicetest::SetSetting(L"Capture", capture.path()));
    ASSERT_TRUE(devicetest::SetSetting(L"Log", log.path()));
    std::vector<std::string> args = {"play", "--driver", kDriver};
    for (const std::string& a : c.args) args.push_back(a == "FILE" ? Narrow(input.path()) : a);
    args.insert(args.end(), {"--record", Narrow(record.path())});
    RunResult r = runQavplay(args);
    devicetest::SetSetting(L"Capture", L"");
    devicetest::SetSetting(L"Log", L"");
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_NE(r.output.find(c.format), std::string::npos) << r.output;

    const bool dsd = std::string(c.format).find("DSD") != std::string::npos;
    const size_t halfBytes = 4096;  // 1024 words per channel in both modes
    const std::vector<uint8_t> sent = record.read(), got = capture.read();
    const std::vector<uint8_t> expected = deviceStream(sent, halfBytes, dsd);
    const size_t lead = 2 * halfBytes;  // the first write: half 1 as qavplay left it
    ASSERT_GT(expected.size(), 0u) << r.output;
    ASSERT_GE(got.size(), lead + expected.size())
        << "frames expected " << (lead + expected.size()) / 8 << ", received " << got.size() / 8;
    EXPECT_TRUE(onlySilence(got, 0, dsd, lead)) << "the first write is not the silent half 1";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + lead)) << "the device received other data";
    EXPECT_TRUE(onlySilence(got, lead + expected.size(), dsd)) << "not silence after the data";
    if (file) {
        // The file's samples from the first frame, then the last block's silence.
        const std::vector<uint8_t> samples = pcmOnDevice(c.flac);
        ASSERT_GE(expected.size(), samples.size());
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), expected.begin()))
            << "qavplay did not send the file as it is";
        EXPECT_TRUE(onlySilence(expected, samples.size(), false));
    }
    // The device's own account: every write it took completed, and played without running dry.
    const std::vector<nlohmann::json> entries = devicetest::ReadLog(log);
    const std::vector<nlohmann::json> writes = devicetest::OfKind(entries, "WriteStream");
    ASSERT_FALSE(writes.empty()) << "the fixture logged no write";
    size_t underruns = 0;
    for (const nlohmann::json& w : writes) underruns += w.value("underrun", false) ? 1 : 0;
    std::printf("%s: %zu writes, %zu device underruns\n", c.name, writes.size(), underruns);
    EXPECT_EQ(numberAfter(r.output, "underruns: "), 0u) << r.output;
    EXPECT_FALSE(r.timedOut) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ShippedPlays,
    testing::Values(StreamCase{"pcm_tone", {"--tone", "1000", "--seconds", "1"}, "as Int32LSB, 44100 Hz"},
                    StreamCase{"dsd64_tone", {"--dsd-tone", "1000", "--dsd", "64", "--seconds", "1"},
                               "as DSDInt8MSB1, 2822400 Hz"},
                    StreamCase{"flac_file", {"FILE"}, "as Int32LSB, 44100 Hz", HalfSecondFlac()}),
    [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace
