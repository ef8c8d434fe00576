// `qavplay diag`: the report run in this process against the simulated DAC (the test program
// binds the driver's device seam to it, as qavplay binds it to Windows), and qavplay.exe itself
// in the plain test prefix, where Windows' own SetupAPI finds no device.
#include "diag/diag.h"
#include "options.h"
#include "run_qavplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dac.h"
#include "ks/ks_guids.h"

namespace {

// Cuts each wide character down to one char, which is right only for ASCII text such as the paths
// and IDs compared here.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// What one run of the report leaves behind: its lines in the order written, and the exit code,
// which stays -1 until runDiag has returned.
struct DiagRun {
    std::vector<std::string> lines;
    int exitCode = -1;

    std::string text() const {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        return all;
    }
    // Looks for the part within single lines, so a text that spans a line break is not found; the
    // expected texts must each fit on one line.
    bool has(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // The FAIL lines from the device search on: the registry sections above it depend on what
    // the test prefix has registered, the device part on the simulated DAC alone.
    std::vector<std::string> deviceFailures() const {
        std::vector<std::string> out;
        bool inDevicePart = false;
        for (const std::string& l : lines) {
            // rfind with position 0 can match only at the start of the line, so a line that
            // mentions the device search further in doesn't start the device part. Once set, the
            // flag stays set to the end of the report.
            if (l.rfind("device search", 0) == 0) inDevicePart = true;
            if (inDevicePart && l.find("FAIL: ") != std::string::npos) out.push_back(l);
        }
        return out;
    }
};

// Runs the report against the one simulated DAC of this process. Since that instance is shared
// between tests, it is reset before and after each of them, and faults, devices and logged
// requests of one test don't reach the next.
class DiagOnSimulatedDac : public testing::Test {
protected:
    void SetUp() override { dac().reset(); }
    void TearDown() override {
        // The open counts are read before the reset, while they still describe what the report
        // left behind.
        EXPECT_EQ(dac().openHandleCount(), 0u) << "diag left a filter or pin handle open";
        EXPECT_EQ(dac().openDeviceInfoSetCount(), 0u) << "diag left a device information set open";
        dac().reset();
    }
    static qavsim::Dac& dac() { return qavsim::Dac::instance(); }

    static DiagRun run() {
        DiagRun r;
        // The report hands over its text line by line; the callback stores the lines in r, which
        // must outlive the call to runDiag.
        qavplay::diag::Report report([&](const std::string& line) { r.lines.push_back(line); });
        r.exitCode = qavplay::diag::runDiag(report);
        return r;
    }
    // Counts the requests of one kind in the simulator's log, which is how a test shows what the
    // report did to the device as well as what it said.
    static size_t requestsOf(qavsim::Req kind) {
        const auto all = dac().requests();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const qavsim::LoggedRequest& q) { return q.kind == kind; }));
    }
};

// The default device takes 44100 to 384000 Hz, so 705600 Hz has to be reported as not offered,
// without counting as a failure. A DSD rate is asked for by the PCM format that carries it, 44100
// Hz for DSD64 and eight times that, 352800 Hz, for DSD512.
TEST_F(DiagOnSimulatedDac, NamesTheDeviceItsPinsAndItsRatesWithoutStreaming) {
    const qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
    const DiagRun r = run();
    for (const std::string& line : {
             "interface 0: " + narrow(device.path),
             "instance ID: " + narrow(device.instanceId),
             std::string("render alias: flags 0x1 (active)"),
             std::string("the driver takes it"),
             std::string("pin 0 \"Speakers\": dataflow in (1), communication sink (1)"),
             std::string("interfaces (1): KSINTERFACESETID_Standard id 0 flags 0x0"),
             std::string("0: KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX; "
                         "up to 2 channels, 16 to 32 bits, 44100 to 384000 Hz"),
             std::string("instances: 0 of 1 on this filter"),
             std::string("pin 0: render pin, 1 audio data range(s) kept"),
             std::string("pin 1: dropped: communication bridge: it cannot stream"),
             "init succeeds and keeps " + narrow(device.path),
             std::string("PCM 44100 Hz (format 44100 Hz): pin 0 admits it; the device creates pin 0 with it"),
             std::string("PCM 384000 Hz (format 384000 Hz): pin 0 admits it; the device creates pin 0 with it"),
             std::string("PCM 705600 Hz (format 705600 Hz): not offered: no render pin's data ranges admit it"),
             std::string("DSD64 (format 44100 Hz): pin 0 admits it; the device creates pin 0 with it"),
             std::string("DSD512 (format 352800 Hz): pin 0 admits it"),
         })
        EXPECT_TRUE(r.has(line)) << line << "\n" << r.text();
    // The device part alone is checked for failures, and the exit code is left out, because
    // missing registrations in the test prefix may add failures of their own.
    EXPECT_TRUE(r.deviceFailures().empty()) << r.text();

    // One pin made and closed for each format taken (44100 to 384000 Hz: eight), the DSD rates'
    // formats not asked for twice, and nothing that only streaming sends.
    EXPECT_EQ(requestsOf(qavsim::Req::CreatePin), 8u);
    // As many closes as creations: a pin still open would take up the single instance this filter
    // allows and make the next format fail.
    EXPECT_EQ(requestsOf(qavsim::Req::ClosePin), 8u);
    EXPECT_EQ(requestsOf(qavsim::Req::WriteStream), 0u);
    EXPECT_EQ(requestsOf(qavsim::Req::DacControl), 0u);
    // A request for the stop state is allowed but not required; a change to any other state would
    // mean that the report had begun to stream.
    for (const qavsim::LoggedRequest& q : dac().requests()) {
        if (q.kind == qavsim::Req::SetState) {
            EXPECT_EQ(q.value, static_cast<DWORD>(KSSTATE_STOP));
        }
    }
}

// With no device the report must still run to its end and explain the parts it skips. The exit
// code can be checked here whatever the registry holds, because the failed search is enough to
// make it 1.
TEST_F(DiagOnSimulatedDac, WithoutADeviceSaysSoOnceAndOpensNothing) {
    dac().setDevices({});
    const DiagRun r = run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.has("no KSCATEGORY_AUDIO interface is present")) << r.text();
    EXPECT_TRUE(r.has("init fails: \"ASIO QAV_DAC Driver Enum Failure!\" (see above)")) << r.text();
    EXPECT_TRUE(r.has("formats: not asked for (no device open)")) << r.text();
    // The init line points back with "(see above)" instead of failing again, so one missing device
    // gives one FAIL line.
    const std::vector<std::string> failures = r.deviceFailures();
    ASSERT_EQ(failures.size(), 1u) << r.text();
    EXPECT_NE(failures[0].find("the search finds no DAC"), std::string::npos) << failures[0];
    EXPECT_EQ(requestsOf(qavsim::Req::OpenFilter), 0u);
}

// A KSPROPERTY_PIN_DATARANGES reply: `count` in its header, then `ranges` as they are.
std::vector<BYTE> rangesReply(ULONG count, const std::vector<std::vector<BYTE>>& ranges) {
    std::vector<BYTE> body;
    for (const auto& range : ranges) body.insert(body.end(), range.begin(), range.end());
    // The size covers the header itself plus the ranges, which follow end to end without padding.
    // The count is the caller's and isn't checked against the ranges, so a reply can promise more
    // than it holds.
    KSMULTIPLE_ITEM header{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + body.size()), count};
    std::vector<BYTE> out(sizeof header);
    std::memcpy(out.data(), &header, sizeof header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One well-formed PCM range for two channels of 16 to 32 bits. FormatSize has to be the full size
// of the audio structure, since a reader uses it to step to the next range; fields not set here
// stay zero.
std::vector<BYTE> pcmRange(ULONG minHz, ULONG maxHz) {
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof r;
    r.DataRange.MajorFormat = qav::ks::kFormatTypeAudio;
    r.DataRange.SubFormat = qav::ks::kSubtypePcm;
    r.DataRange.Specifier = qav::ks::kSpecifierWaveFormatEx;
    r.MaximumChannels = 2;
    r.MinimumBitsPerSample = 16;
    r.MaximumBitsPerSample = 32;
    r.MinimumSampleFrequency = minHz;
    r.MaximumSampleFrequency = maxHz;
    std::vector<BYTE> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

// A range header whose FormatSize runs past the end of any reply.
std::vector<BYTE> overrunningRange() {
    KSDATARANGE h{};
    // Claims 65536 bytes while just the bare header is there, so a reader that trusts FormatSize
    // would run past the end of the reply.
    h.FormatSize = 0x10000;
    std::vector<BYTE> out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// One fault and what the report must say about it. The setup gets both the simulator, for requests
// that must fail, and the device description, for a device that is itself different.
struct DeviceCase {
    const char* name;
    std::function<void(qavsim::Dac&, qavsim::DeviceDesc&)> setUp;  // before the device is presented
    std::vector<std::string> lines;                                // each somewhere in the report
    size_t deviceFailures;                                         // FAIL lines from the search on
};

// Each case spoils one thing in the default device and then checks the words of the report and the
// number of its failures. The number matters as much as the words: it shows that one cause isn't
// reported again by the steps that depend on it, beyond the lines listed.
TEST_F(DiagOnSimulatedDac, SaysWhatIsWrongWithTheDeviceOnOneLineEach) {
    // An interface set the driver doesn't know. The report prints the first two bytes of the last
    // array as the fourth group, hence 0102-030405060708 in the expected line.
    const GUID otherSet = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    const DeviceCase cases[] = {
        {"render alias disabled", [](qavsim::Dac&, qavsim::DeviceDesc& d) { d.aliases[0].flags = 0; },
         {"render alias: flags 0x0 (disabled)",
          "FAIL: the driver passes the DAC's interface by: its KSCATEGORY_RENDER alias is disabled or removed",
          "(see above)"},
         1},
        {"no render alias", [](qavsim::Dac&, qavsim::DeviceDesc& d) { d.aliases.clear(); },
         {"FAIL: the driver passes the DAC's interface by: it has no KSCATEGORY_RENDER alias: "}, 1},
        {"another maker's device",
         [](qavsim::Dac&, qavsim::DeviceDesc& d) { d.instanceId = L"USB\\VID_1234&PID_0001&MI_00\\6&1&0&0000"; },
         {"instance ID: USB\\VID_1234&PID_0001&MI_00\\6&1&0&0000", "the driver passes it by: not the DAC",
          "FAIL: the search finds no DAC"},
         1},
        {"filter open by another program",
         [](qavsim::Dac& dac, qavsim::DeviceDesc&) { dac.setFault(qavsim::Req::OpenFilter, {ERROR_SHARING_VIOLATION}); },
         {"FAIL: the driver cannot open the filter: 32 (", "another program (an audio host) may have the DAC open",
          "(see above)"},
         1},
        {"pin creation refused",
         [](qavsim::Dac& dac, qavsim::DeviceDesc&) { dac.setFault(qavsim::Req::CreatePin, {ERROR_BUSY}); },
         {"FAIL: PCM 44100 Hz (format 44100 Hz): pin 0 admits it, but the device refuses to create the pin: 0x800700AA",
          "FAIL: the device takes none of these formats"},
         9},  // the eight formats the ranges admit, and the summary
        {"render pin's data ranges unreadable",
         [](qavsim::Dac& dac, qavsim::DeviceDesc&) {
             // One unreadable property leads to three FAIL lines: the read itself, the render pin
             // dropped for having no range, and the filter left without a usable pin. The init
             // line refers back to them and adds none.
             dac.setPinPropertyFault(0, KSPROPERTY_PIN_DATARANGES, {ERROR_NOT_FOUND});
         },
         {"FAIL: pin 0: KSPROPERTY_PIN_DATARANGES cannot be read",
          "FAIL: pin 0: the driver drops this render pin: no audio data range",
          "FAIL: no pin of the filter can stream audio: the driver drops the device", "(see above)"},
         3},
        {"render pin without the standard interface",
         [otherSet](qavsim::Dac&, qavsim::DeviceDesc& d) { d.pins[0].interfaceSets = {otherSet}; },
         {"interfaces (1): {12345678-1234-1234-0102-030405060708} id 0",
          "FAIL: pin 0: the driver drops this render pin: no standard streaming interface",
          "FAIL: no pin of the filter can stream audio"},
         2},
        {"only a capture pin", [](qavsim::Dac&, qavsim::DeviceDesc& d) { d.pins[0].dataFlow = KSPIN_DATAFLOW_OUT; },
         {"pin 0: kept, but not as a render pin", "FAIL: the filter has no render pin",
          "PCM 44100 Hz (format 44100 Hz): not offered", "FAIL: the device takes none of these formats"},
         2},
        {"render pin's dataflow unreadable",
         [](qavsim::Dac& dac, qavsim::DeviceDesc&) {
             // The line that describes the pin leaves out the dataflow and goes on with the
             // communication. The two failures are the unreadable property and the filter without
             // a usable pin; the line saying that the pin is dropped is not marked FAIL.
             dac.setPinPropertyFault(0, KSPROPERTY_PIN_DATAFLOW, {ERROR_NOT_FOUND});
         },
         {"pin 0 \"Speakers\": communication sink (1)", "FAIL: pin 0: KSPROPERTY_PIN_DATAFLOW cannot be read",
          "pin 0: dropped: its dataflow cannot be read", "FAIL: no pin of the filter can stream audio"},
         2},
        {"pin name unreadable",
         [](qavsim::Dac& dac, qavsim::DeviceDesc&) {
             // The name serves the report alone, so the pin line just loses its quoted name, the
             // pin is still kept as a render pin, and nothing counts as a failure.
             dac.setPinPropertyFault(0, KSPROPERTY_PIN_NAME, {ERROR_NOT_FOUND});
         },
         {"pin 0: dataflow in (1)", "pin 0: KSPROPERTY_PIN_NAME cannot be read (the driver does not need it here)",
          "pin 0: render pin"},
         0},
        {"a data range past the end of its reply",
         [](qavsim::Dac&, qavsim::DeviceDesc& d) {
             // The header promises two ranges, but the second can't be read. The first must still
             // count: its upper limit of 96000 Hz is what lets the 96000 Hz format through, and a
             // render pin with one good range is no failure.
             d.pins[0].rawDataRanges = rangesReply(2, {pcmRange(44100, 96000), overrunningRange()});
         },
         {"data ranges (2):", "44100 to 96000 Hz", "the reply ends after 1 of them", "pin 0: render pin",
          "PCM 96000 Hz (format 96000 Hz): pin 0 admits it; the device creates pin 0 with it"},
         0},
        {"rates from 48 kHz",
         [](qavsim::Dac&, qavsim::DeviceDesc& d) { d.pins[0].dataRanges[0].minimumSampleFrequency = 48000; },
         {"PCM 44100 Hz (format 44100 Hz): not offered", "PCM 48000 Hz (format 48000 Hz): pin 0 admits it",
          "DSD64 (format 44100 Hz): not offered", "DSD128 (format 88200 Hz): pin 0 admits it"},
         0},
    };
    // The order matters. The reset clears the faults of the case before, so it has to come ahead
    // of setUp, which may set new ones; and setUp edits a local copy of the device, so the copy is
    // handed to the simulator only afterwards.
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        dac().reset();
        qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
        c.setUp(dac(), device);
        dac().setDevices({device});
        const DiagRun r = run();
        for (const std::string& line : c.lines) EXPECT_TRUE(r.has(line)) << line << "\n" << r.text();
        EXPECT_EQ(r.deviceFailures().size(), c.deviceFailures) << r.text();
        // The registry part depends on what other test programs have registered in the shared
        // prefix at this moment, so the exit code is held to the report itself: 1 exactly when
        // some line of it failed.
        EXPECT_EQ(r.exitCode, r.has("FAIL: ") ? 1 : 0) << r.text();
        // Checked inside the loop because the reset at the start of the next case comes before
        // TearDown, which would then see the last case alone.
        EXPECT_EQ(dac().openHandleCount(), 0u);
    }
}

// diag looks at everything by itself, so even an option that other commands know, such as
// --driver, is refused after it with a message of its own.
TEST(DiagCommand, TakesNothingAfterIt) {
    qavplay::Options o;
    std::string error;
    ASSERT_TRUE(qavplay::parseOptions({"diag"}, o, error)) << error;
    EXPECT_EQ(o.command, qavplay::Command::Diag);
    EXPECT_FALSE(qavplay::parseOptions({"diag", "--driver", "1"}, o, error));
    EXPECT_EQ(error, "diag takes nothing after it");
}

// qavplay.exe with Windows' own device access: Wine's SetupAPI lists no KSCATEGORY_AUDIO
// interface in the test prefix, so the report says so and exits with 1, and still reports both
// registry views.
TEST(DiagExe, InThePlainTestPrefixFindsNoDevice) {
    const qavplay_test::RunResult r = qavplay_test::runQavplay({"diag"});
    // Comes first and ends the test, since the exit code and the text of a run that was cut short
    // prove nothing.
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 1u) << r.output;
    // The newline before FAIL ties that text to the start of a line. The closing line is matched
    // without its number, because the registry sections may add failures that depend on what is
    // registered in the prefix.
    for (const char* line : {"qavplay diag ", "ASIO drivers (64-bit view, what 64-bit hosts list):",
                             "ASIO drivers (32-bit view, what 32-bit hosts list):", "trace threshold (",
                             "no KSCATEGORY_AUDIO interface is present", "\nFAIL: the search finds no DAC",
                             "init fails: \"ASIO QAV_DAC Driver Enum Failure!\" (see above)",
                             "failure(s) found: the lines marked FAIL"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

}  // namespace
