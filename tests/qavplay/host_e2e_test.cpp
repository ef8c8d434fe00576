// qavplay.exe end to end against a stand-in driver that plays ideally and captures what it
// played (fake_driver/fake_asio.cpp): every path of the host, including the failures and the
// reset request that the real driver never produces.
#include "expected_blocks.h"
#include "run_qavplay.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>

using namespace qavplay;
using namespace qavplay_test;

namespace {

const wchar_t kFakeClsid[] = L"{6E0F3A52-8C1D-4B7E-9A43-2D5C71B0E9F4}";
// The ghost has a class of its own, so its registration with a DLL that does not exist leaves the
// fake's untouched.
const wchar_t kGhostClsid[] = L"{6E0F3A52-8C1D-4B7E-9A43-2D5C71B0E9F5}";
const char kFakeName[] = "qavplay fake driver";
const wchar_t kFakeKey[] = L"SOFTWARE\\ASIO\\qavplay fake driver";
const wchar_t kGhostKey[] = L"SOFTWARE\\ASIO\\qavplay ghost driver";

// Opens the key, creating it where needed, and writes one string; a null name sets the key's
// default value. The registry wants the size in bytes with the terminating null, hence size() + 1
// times the size of wchar_t. A failed ASSERT leaves this function only, and the caller goes on
// with its next value.
void setString(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// A host finds an ASIO driver in two steps, and both need an entry: the key under SOFTWARE\ASIO
// names a class id, and that class's InprocServer32 key has the DLL's path as its default value.
// On Windows, writing to these places takes administrator rights.
void registerDriver(const wchar_t* key, const wchar_t* clsid, const std::wstring& dll) {
    setString(HKEY_LOCAL_MACHINE, key, L"CLSID", clsid);
    setString(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32", nullptr, dll);
    setString(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32", L"ThreadingModel",
              L"Apartment");
}

// Removes the class key as a whole, with the InprocServer32 key below it, so the driver's key and
// the class id must be the pair given to registerDriver.
void unregisterDriver(const wchar_t* key, const wchar_t* clsid) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + clsid).c_str());
}

// Registers the two drivers once per test suite and gives each test its own settings and files.
// The suites derived from it inherit the static functions, so googletest registers and unregisters
// the drivers around each of them as well. Settings reach the fake driver through environment
// variables, so a test must set them before it starts qavplay.
class HostEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        registerDriver(kFakeKey, kFakeClsid, windowsPath(QAVPLAY_FAKE_DLL));
        setString(HKEY_LOCAL_MACHINE, kFakeKey, L"Description", L"qavplay fake driver");
        registerDriver(kGhostKey, kGhostClsid, L"C:\\nowhere\\ghost_asio.dll");
    }
    static void TearDownTestSuite() {
        unregisterDriver(kFakeKey, kFakeClsid);
        unregisterDriver(kGhostKey, kGhostClsid);
    }
    void SetUp() override {
        SetEnvironmentVariableA("QAVPLAY_FAKE_CAPTURE", m_capture.path().c_str());
        // A null value deletes the variable, so a setting from the shell that started the tests
        // cannot change what the fake does.
        for (const char* v : kSettings) SetEnvironmentVariableA(v, nullptr);
    }
    void TearDown() override {
        SetEnvironmentVariableA("QAVPLAY_FAKE_CAPTURE", nullptr);
        for (const char* v : kSettings) SetEnvironmentVariableA(v, nullptr);
    }
    // A variable that a test sets has to be listed here, as SetUp and TearDown clear just these;
    // one left out would still be set in the tests that run after it.
    static constexpr const char* kSettings[] = {"QAVPLAY_FAKE_RESET_AT", "QAVPLAY_FAKE_SIZE_CHANGE_AT",
                                                "QAVPLAY_FAKE_TYPE", "QAVPLAY_FAKE_INIT_FAIL",
                                                "QAVPLAY_FAKE_RATES", "QAVPLAY_FAKE_FRAMES"};

    // Plays `args` on the fake with a record and checks the transport: the device captured
    // exactly the blocks queued, in order, then only silence.
    RunResult playAndCheck(std::vector<std::string> args, uint8_t silence) {
        // Callers pass just what is to be played; the command and driver go in front and the
        // record option at the end.
        args.insert(args.begin(), {"play", "--driver", kFakeName});
        args.insert(args.end(), {"--record", m_record.path()});
        DeleteFileA(m_capture.path().c_str());  // the fake appends: one run at a time
        RunResult r = runQavplay(args);
        EXPECT_EQ(r.exitCode, 0u) << r.output;
        const uint64_t blocks = numberAfter(r.output, "blocks played: ");
        const std::vector<uint8_t> record = m_record.read(), capture = m_capture.read();
        EXPECT_GT(blocks, 0u) << r.output;
        EXPECT_GT(record.size(), 0u);
        // Without a record or a block count the comparisons below would have nothing to say, and
        // the failures noted so far already tell why.
        if (record.empty() || blocks == UINT64_MAX) return r;
        const size_t played = record.size();  // every queued block was played at the end
        EXPECT_EQ(numberAfter(r.output, "underruns: "), 0u) << r.output;
        // The fake does not offer kAsioCanReportOverload: no count that would read as "none".
        EXPECT_NE(r.output.find("driver overloads: not reported"), std::string::npos) << r.output;
        // The capture may be longer than the record, since the device can go on taking buffers
        // after the last queued one. What lies beyond the record is checked for silence further
        // down.
        EXPECT_GE(capture.size(), played);
        // The size is tested again because EXPECT_GE does not stop the function, and std::equal
        // would read past the end of a shorter capture.
        EXPECT_TRUE(capture.size() >= played && std::equal(record.begin(), record.end(), capture.begin()))
            << "capture differs from record\n" << r.output;
        for (size_t i = played; i < capture.size(); ++i) {
            if (capture[i] != silence) {
                ADD_FAILURE() << "not silence after the end, at byte " << i;
                // One wrong byte is enough to report; without the break a noisy tail would add a
                // failure for each of its bytes.
                break;
            }
        }
        EXPECT_NE(r.output.find("buffer switches: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("later than 1.5 periods: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("stop took "), std::string::npos) << r.output;
        return r;
    }

    TempFile m_capture{"capture.bin"};
    TempFile m_record{"record.bin"};
    TempFile m_input{"input.bin"};
};

TEST_F(HostEndToEnd, ListMarksADriverWhoseDllIsMissing) {
    RunResult r = runQavplay({"list"});
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    size_t fake = r.output.find("qavplay fake driver"), ghost = r.output.find("qavplay ghost driver");
    ASSERT_NE(fake, std::string::npos) << r.output;
    ASSERT_NE(ghost, std::string::npos) << r.output;
    // Cuts the output from the driver's name to the end of that line, so that a "(missing)"
    // belonging to one driver is not taken for the other's.
    const std::string fakeLine = r.output.substr(fake, r.output.find('\n', fake) - fake);
    const std::string ghostLine = r.output.substr(ghost, r.output.find('\n', ghost) - ghost);
    EXPECT_EQ(fakeLine.find("(missing)"), std::string::npos) << fakeLine;
    EXPECT_NE(ghostLine.find("(missing)"), std::string::npos) << ghostLine;
    r = runQavplay({"info", "--driver", "qavplay ghost driver"});
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(r.output.find("is missing"), std::string::npos) << r.output;
}

TEST_F(HostEndToEnd, InfoPrintsWhatAHostLearns) {
    RunResult r = runQavplay({"info", "--driver", kFakeName});
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    // Each entry is looked for as a part of the output, so order and surrounding text are free.
    // Channels count from 0 here, which makes "out  3" the last of the four outputs.
    for (const char* line : {"name: qavplay fake", "version: 1", "channels: 2 in, 4 out",
                             "buffer size: min 256, max 256, preferred 256, granularity 0", "sample rate: 44100 Hz",
                             "384000 yes", "\"Internal\" (current)", "PCM accepted, DSD accepted, current PCM",
                             "out  3: \"Out 3\", group 0, Int32LSB (18)", "latencies: input 256, output 256"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// What a user who gets the command line wrong sees: the usage only when nothing was given,
// else one line that says what is wrong and where the help is.
TEST_F(HostEndToEnd, TheCommandLineIsAnsweredInOneLine) {
    struct Case {
        std::vector<std::string> args;
        DWORD exitCode;
        const char* output;  // a part of it
        bool oneLine;
    };
    // Exit code 2 stands for a command line that is wrong, while the other tests expect 1 when a
    // valid command fails. The texts that end in a newline also pin down that nothing follows the
    // help hint on that line.
    const Case cases[] = {
        {{}, 2, "usage:\n  qavplay list", false},
        {{"--version"}, 0, "qavplay 1.", true},
        {{"play", "--buffer", "0", "a.wav"}, 2, "qavplay: --buffer wants a positive number of samples (see qavplay --help)\n", true},
        {{"dance"}, 2, "qavplay: unknown command 'dance' (list, info, panel, play or diag) (see qavplay --help)\n", true},
        {{"play"}, 2, "play wants one of FILE|FOLDER..., --tone HZ or --dsd-tone HZ (see qavplay --help)\n", true},
    };
    for (const Case& c : cases) {
        const RunResult r = runQavplay(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << c.output << "\n" << r.output;
        if (c.oneLine) {
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        }
    }
}

TEST_F(HostEndToEnd, AFailedInitShowsTheDriversMessage) {
    SetEnvironmentVariableA("QAVPLAY_FAKE_INIT_FAIL", "1");
    RunResult r = runQavplay({"info", "--driver", kFakeName});
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(r.output.find("failed to initialise: fake device is unplugged"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("hint: the DAC seems to be unplugged"), std::string::npos) << r.output;
    // The same failure through play: the hint has to come on the line right after the driver's
    // message, which the single search string with a newline in it checks.
    r = runQavplay({"play", "--driver", kFakeName, "--tone", "1000", "--seconds", "0.1"});
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_NE(r.output.find("fake device is unplugged\nhint: the DAC seems to be unplugged"), std::string::npos)
        << r.output;
}

// One file and what the device should get from it: driverType is the sample format the fake is to
// take, and silence is the byte it should receive after the end.
struct FileCase {
    const char* name;
    std::vector<uint8_t> file;
    ASIOSampleType driverType;
    uint8_t silence;
};

class HostPlaysFiles : public HostEndToEnd, public testing::WithParamInterface<FileCase> {};

// Two checks work together. playAndCheck shows that the device got what was recorded, and the
// comparison at the end shows that the record is what the file's samples should become. Either one
// alone would miss a fault on the other's side.
TEST_P(HostPlaysFiles, BitExactFromFileToDevice) {
    const FileCase& c = GetParam();
    m_input.write(c.file);
    // The two types left out are what the fake takes for PCM and for DSD when no type is set, so
    // only the Int16 and Int24 cases need the variable.
    if (c.driverType != ASIOSTInt32LSB && c.driverType != ASIOSTDSDInt8MSB1)
        SetEnvironmentVariableA("QAVPLAY_FAKE_TYPE", std::to_string(c.driverType).c_str());
    playAndCheck({m_input.path()}, c.silence);
    std::unique_ptr<Source> source = sourceOf(c.file);
    ASSERT_TRUE(source);
    const bool dsd = source->format().kind == SourceKind::Dsd;
    // A mono source is expected on two outputs; otherwise there is one output per source channel.
    const uint32_t outputs = source->format().channels == 1 ? 2 : source->format().channels;
    // A DSD sample is one bit, so a block of 2048 samples is 256 bytes per channel, against 256
    // whole samples for PCM.
    EXPECT_EQ(m_record.read(), expectedBlocks(std::move(source), c.driverType, outputs, dsd ? 2048 : 256));
}

// The step of 13 alone repeats after 256 bytes, so a block repeated or out of place could go
// unseen. Adding i >> 9 moves the pattern on by one every 512 bytes: with seed 7, byte 0 is 7,
// byte 1 is 20 and byte 512 is 8.
std::vector<uint8_t> ramp(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(i * 13 + seed + (i >> 9));
    return v;
}

// The ramp is seeded with the bit depth, so files of different depths hold different bytes. subTag
// counts for the extensible tag 0xFFFE, where it comes out as 1, integer PCM.
WavSpec wav(uint16_t tag, uint16_t channels, uint16_t bits, size_t frames) {
    WavSpec s;
    s.tag = tag;
    s.channels = channels;
    s.bits = bits;
    s.subTag = bits == 32 && tag == 3 ? 3 : 1;
    s.data = ramp(frames * channels * bits / 8, uint8_t(bits));
    if (tag == 3)  // floats within [-1, 1): small exponents
        for (size_t i = 3; i < s.data.size(); i += 4) s.data[i] = 0x3E;
    return s;
}

// Three blocks of 4096 give 12288 bytes per channel, of which sampleCount makes 10000 valid. The
// other 2288 hold ramp data and not silence, so playing them by mistake would show in the
// comparison.
DsfSpec dsf() {
    DsfSpec s;
    s.sampleCount = 10000 * 8;
    s.data = ramp(3 * 4096 * 2, 7);  // 10000 bytes per channel use three blocks
    return s;
}

// 9000 bytes per channel are 72000 samples, a little over 35 blocks of 2048, so the last block is
// partly silence.
DffSpec dff() {
    DffSpec s;
    s.data = ramp(2 * 9000, 11);
    return s;
}

// The PCM lengths are no multiples of 256 either: 5000 frames fill 19 blocks and part of a
// twentieth. 0x69 is a DSD idle pattern with as many ones as zeros, whereas PCM silence is plain
// zero.
INSTANTIATE_TEST_SUITE_P(
    Formats, HostPlaysFiles,
    testing::Values(FileCase{"wav16_stereo", wavFile(wav(1, 2, 16, 5000)), ASIOSTInt32LSB, 0},
                    FileCase{"wav24_mono", wavFile(wav(1, 1, 24, 3000)), ASIOSTInt32LSB, 0},
                    FileCase{"wav32_extensible", wavFile(wav(0xFFFE, 2, 32, 3000)), ASIOSTInt32LSB, 0},
                    FileCase{"float_stereo", wavFile(wav(3, 2, 32, 3000)), ASIOSTInt32LSB, 0},
                    FileCase{"wav16_to_int16_driver", wavFile(wav(1, 2, 16, 3000)), ASIOSTInt16LSB, 0},
                    FileCase{"wav24_to_int24_driver", wavFile(wav(1, 2, 24, 3000)), ASIOSTInt24LSB, 0},
                    FileCase{"dsf", dsfFile(dsf()), ASIOSTDSDInt8MSB1, 0x69},
                    FileCase{"dff", dffFile(dff()), ASIOSTDSDInt8MSB1, 0x69}),
    [](const testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

TEST_F(HostEndToEnd, TonesPlayForTheirSecondsPcmAndDsd) {
    // 8820 samples divided by 256 are 34.45, which rounds up to 35 blocks.
    RunResult r = playAndCheck({"--tone", "1000", "--seconds", "0.2"}, 0);
    // 0.2 s at 44100 Hz in 256-frame blocks, the last one partly silent.
    EXPECT_EQ(numberAfter(r.output, "blocks played: "), 35u) << r.output;
    // 141120 samples divided by 2048 are 68.9, so 69 blocks. This second run can share the capture
    // file because playAndCheck deletes it first.
    r = playAndCheck({"--dsd-tone", "1000", "--dsd", "64", "--seconds", "0.05"}, 0x69);
    // 0.05 s at 2822400 Hz in 2048-sample blocks.
    EXPECT_EQ(numberAfter(r.output, "blocks played: "), 69u) << r.output;
    EXPECT_NE(r.output.find("as DSDInt8MSB1, 2822400 Hz"), std::string::npos) << r.output;
}

TEST_F(HostEndToEnd, AResetRequestReloadsTheDriverAndLosesNothing) {
    SetEnvironmentVariableA("QAVPLAY_FAKE_RESET_AT", "20");
    // Half a second is 22050 frames or 87 blocks, so the request at 20 comes well inside the play.
    const std::vector<uint8_t> file = wavFile(wav(1, 2, 16, 44100 / 2));
    m_input.write(file);
    RunResult r = playAndCheck({m_input.path()}, 0);
    EXPECT_NE(r.output.find("the driver asked for a reset: reloading it"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("resets: 1"), std::string::npos) << r.output;
    // The reset leaves the buffer size at 256, so the record must equal that of a play without any
    // reset. A block lost or played twice would shift what follows it.
    EXPECT_EQ(m_record.read(), expectedBlocks(sourceOf(file), ASIOSTInt32LSB, 2, 256));
}

// The driver asks for a reset in the middle of a play, and after it changes its buffer size (as
// its settings panel makes it do): qavplay goes on where it was each time, and the device
// receives the file once, from its first frame, in the two sizes. The fake counts switches per
// stream; the first stream ends well before its 60th.
TEST_F(HostEndToEnd, AResetAndABufferSizeChangeMidPlayLoseNothing) {
    SetEnvironmentVariableA("QAVPLAY_FAKE_RESET_AT", "10");
    SetEnvironmentVariableA("QAVPLAY_FAKE_SIZE_CHANGE_AT", "60");
    TempFile frames("frames.bin");
    SetEnvironmentVariableA("QAVPLAY_FAKE_FRAMES", frames.path().c_str());
    // One second is 173 blocks of 256, long enough for both events to fall inside the play.
    const WavSpec source = wav(1, 2, 16, 44100);
    m_input.write(wavFile(source));
    RunResult r = playAndCheck({m_input.path()}, 0);
    EXPECT_NE(r.output.find("the driver changed its buffer size: re-creating the buffers and resuming at"),
              std::string::npos) << r.output;
    EXPECT_NE(r.output.find("buffer 512 samples"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("the driver asked for a reset: reloading it"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("resets: 1, resyncs: 0, buffer size changes: 1"), std::string::npos) << r.output;
    // The whole play is counted: the last progress line has all of the file, and the switches
    // are those of the three streams together.
    EXPECT_NE(r.output.find("1.00 s of 1.00 s"), std::string::npos) << r.output;
    EXPECT_GE(numberAfter(r.output, "buffer switches: "), numberAfter(r.output, "blocks played: ")) << r.output;

    const std::vector<uint8_t> got = frames.read();
    // Each 16-bit sample takes four bytes on the device, so the whole file needs twice its own
    // size.
    ASSERT_GE(got.size(), source.data.size() * 2) << "the device received less than the file";
    for (size_t i = 0; i < source.data.size() / 2; ++i) {  // 16-bit samples as Int32LSB: two zero bytes first
        // Sample 3, for example, is bytes 12 to 15 of the device's data and bytes 6 and 7 of the
        // file. This goes sample by sample, since expectedBlocks is given a single block size and
        // this play has two.
        const uint8_t* p = got.data() + 4 * i;
        ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == source.data[2 * i] && p[3] == source.data[2 * i + 1])
            << "sample " << i << " differs";
    }
    for (size_t i = source.data.size() * 2; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << "not silence at byte " << i;
}

// In a list, a file that cannot be played is skipped with one line and the rest plays; the
// exit code then says that a file the user named did not play.
TEST_F(HostEndToEnd, APlaylistSkipsWhatItCannotPlayAndSaysSoInItsExitCode) {
    const std::vector<uint8_t> file = wavFile(wav(1, 2, 16, 3000));
    m_input.write(file);
    TempFile bad("not_audio.flac");
    bad.write(std::vector<uint8_t>(64, 'x'));
    DeleteFileA(m_capture.path().c_str());
    // The bad file comes first, so the good one plays only if qavplay goes on after the skip.
    RunResult r = runQavplay({"play", "--driver", kFakeName, bad.path(), m_input.path(), "--record", m_record.path()});
    EXPECT_EQ(r.exitCode, 1u) << r.output;
    EXPECT_NE(r.output.find("qavplay: skipping " + bad.path() + ": not a WAV"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("playing WAV, 16-bit PCM, 2 ch, 44100 Hz"), std::string::npos) << r.output;
    EXPECT_EQ(m_record.read(), expectedBlocks(sourceOf(file), ASIOSTInt32LSB, 2, 256)) << "the good file played whole";
    // With nothing left to play, the run ends with a message of its own and not just the skip
    // lines.
    r = runQavplay({"play", "--driver", kFakeName, bad.path(), bad.path()});
    EXPECT_EQ(r.exitCode, 1u) << r.output;
    EXPECT_NE(r.output.find("none of the files can be played"), std::string::npos) << r.output;
}

// One command that must fail. An empty file means that no input is written or named on the command
// line, and message is a part of the output that has to appear word for word.
struct RefusedCase {
    const char* name;
    std::vector<std::string> args;  // {} before them: play --driver fake; the file goes to m_input
    std::vector<uint8_t> file;
    const char* message;
    const char* setting = nullptr;  // a QAVPLAY_FAKE_ variable, "NAME=VALUE"
};

class HostRefuses : public HostEndToEnd, public testing::WithParamInterface<RefusedCase> {};

TEST_P(HostRefuses, WithOneLineAndNothingOnTheDevice) {
    const RefusedCase& c = GetParam();
    std::vector<std::string> args = {"play", "--driver", kFakeName};
    if (!c.file.empty()) {
        m_input.write(c.file);
        args.push_back(m_input.path());
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.setting) {
        const std::string setting = c.setting;
        // Splits at the first equals sign, so the commas in a list of rates stay in the value.
        const size_t eq = setting.find('=');
        SetEnvironmentVariableA(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str());
    }
    RunResult r = runQavplay(args);
    EXPECT_EQ(r.exitCode, 1u) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // An error message is not enough: the refusal has to come before any buffer reaches the
    // driver, or the capture would hold data.
    EXPECT_TRUE(m_capture.read().empty()) << "the device was played to";
}

// Keeps the first n bytes. A RIFF header takes 12 bytes and a chunk header 8, so the 30 used below
// stop 10 bytes into the body of the fmt chunk.
std::vector<uint8_t> truncated(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

// Source channels count from 1 and driver outputs from 0: with six source channels 7 is the first
// number too high, while with the fake's four outputs it is 4, and 3 still exists. The two cases
// with too many channels differ in whether --channels was given, which changes the wording of the
// advice.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostRefuses,
    testing::Values(
        RefusedCase{"truncated_header", {}, truncated(wavFile(wav(1, 2, 16, 1000)), 30), "fmt chunk runs past"},
        RefusedCase{"dsf_block_2048", {}, dsfFile([] { DsfSpec s = dsf(); s.blockSize = 2048; return s; }()),
                    "block size per channel 2048 is not 4096"},
        RefusedCase{"dff_zero_channels", {}, dffFile([] { DffSpec s = dff(); s.channels = 0; return s; }()),
                    "zero channels"},
        RefusedCase{"more_channels_than_outputs", {}, wavFile(wav(1, 6, 16, 1000)),
                    "the source has 6 channels and 2 outputs are chosen (the first ones): name the source "
                    "channels to play with --source-channels (e.g. --source-channels 1,2), or more outputs "
                    "with --channels"},
        RefusedCase{"more_channels_than_chosen_outputs", {"--channels", "0,1,2"}, wavFile(wav(1, 6, 16, 1000)),
                    "the source has 6 channels and 3 outputs are chosen: name the source channels to play "
                    "with --source-channels (e.g. --source-channels 1,2,3)"},
        RefusedCase{"source_channel_out_of_range", {"--source-channels", "1,7"}, wavFile(wav(1, 6, 16, 1000)),
                    "--source-channels names channel 7, the source has 6 channels (counted from 1)"},
        RefusedCase{"rate_not_taken", {}, [] { WavSpec s = wav(1, 2, 16, 1000); s.rate = 22050; return wavFile(s); }(),
                    "the driver cannot play at 22050 Hz; it takes 44100, 48000 and 96000 Hz",
                    "QAVPLAY_FAKE_RATES=44100,48000,96000"},
        RefusedCase{"channel_out_of_range", {"--channels", "3,4"}, wavFile(wav(1, 2, 16, 1000)),
                    "output channel 4 does not exist"},
        RefusedCase{"unsupported_sample_type", {}, wavFile(wav(1, 2, 16, 1000)), "is not one qavplay can send",
                    "QAVPLAY_FAKE_TYPE=0"},
        RefusedCase{"buffer_size_not_offered", {"--buffer", "512"}, wavFile(wav(1, 2, 16, 1000)),
                    "buffer size 512 is not one the driver offers (it offers 256 only); the driver's buffer size "
                    "is chosen with 'qavplay panel'"}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

}  // namespace
