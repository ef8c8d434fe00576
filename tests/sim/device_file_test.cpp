// The device description file and the request log lines of the simulator-backed DLL.
#include "sim_fixture.h"

#include <nlohmann/json.hpp>

#include "device_file.h"

namespace simtest {
namespace {

using qavsim::DeviceFile;

class DeviceFileTest : public SimTest {};

TEST_F(DeviceFileTest, DescriptionOverridesOnlyWhatItNames) {
    // In a raw string the backslashes reach the JSON parser as written, and it turns each pair
    // into one.
    const char* text = R"({
        "clock": "immediate",
        "sizeQueryAnswer": "moreData",
        "devices": [
            {},
            {"instanceId": "USB\\VID_1234&PID_5678\\1", "path": "\\\\?\\other", "aliases": [{"flags": 0}],
             "pins": [{"dataRanges": [{"maximumSampleFrequency": 96000}], "name": "Out"},
                      {"communication": 4, "rawDataRanges": "08 00 00 00 05 00 00 00"}]}
        ],
        "faults": [{"request": "WriteStream", "error": 31, "nth": 3, "keepsCancelledWrite": true}],
        "propertyFaults": [{"property": 3, "pin": 0, "reply": "04000000"}]
    })";
    DeviceFile f;
    std::string error;
    ASSERT_TRUE(qavsim::parseDeviceFile(text, &f, &error)) << error;
    EXPECT_EQ(f.clock, qavsim::Clock::Immediate);
    EXPECT_EQ(f.sizeQueryAnswer, qavsim::SizeQueryAnswer::MoreData);
    ASSERT_EQ(f.devices.size(), 2u);
    // The first device is an empty object, so it must come out as the default device.
    EXPECT_EQ(f.devices[0].path, qavsim::Dac::defaultDevice().path);
    const qavsim::DeviceDesc& d = f.devices[1];
    EXPECT_EQ(d.instanceId, L"USB\\VID_1234&PID_5678\\1");
    EXPECT_EQ(d.path, L"\\\\?\\other");
    ASSERT_EQ(d.aliases.size(), 1u);
    // The alias names only its flags; its interface class is filled in as the render category.
    EXPECT_TRUE(IsEqualGUID(d.aliases[0].interfaceClass, ks::kCategoryRender));
    EXPECT_EQ(d.aliases[0].flags, 0u);
    ASSERT_EQ(d.pins.size(), 2u);
    EXPECT_EQ(d.pins[0].dataRanges[0].maximumSampleFrequency, 96000u);
    // The range names only its maximum, so the minimum keeps its default.
    EXPECT_EQ(d.pins[0].dataRanges[0].minimumSampleFrequency, 44100u);
    EXPECT_EQ(d.pins[0].name, L"Out");
    EXPECT_EQ(d.pins[1].communication, 4u);
    EXPECT_EQ(d.pins[1].rawDataRanges, (std::vector<BYTE>{8, 0, 0, 0, 5, 0, 0, 0}));
    ASSERT_EQ(f.faults.size(), 1u);
    EXPECT_EQ(f.faults[0].first, qavsim::Req::WriteStream);
    EXPECT_EQ(f.faults[0].second.error, 31u);
    EXPECT_EQ(f.faults[0].second.nth, 3);
    EXPECT_TRUE(f.faults[0].second.keepsCancelledWrite);
    ASSERT_EQ(f.propertyFaults.size(), 1u);
    // Hex bytes may be written with spaces, as in rawDataRanges above, or without, as in this
    // reply of four bytes.
    EXPECT_EQ(f.propertyFaults[0].reply.size(), 4u);

    // Up to here only the parsed result was checked; this hands it to the simulated DAC, whose
    // clock must follow.
    qavsim::applyDeviceFile(f);
    EXPECT_EQ(dac().clock(), qavsim::Clock::Immediate);
}

TEST_F(DeviceFileTest, BadDescriptionsAreRefusedWithAReason) {
    // In order: JSON that is cut off, an array where an object is needed, a clock name that a file
    // may not use, an unknown request, a malformed GUID, and a string where topologyNodes needs
    // another type.
    for (const char* text :
         {"{", "[]", R"({"clock": "manual"})", R"({"faults": [{"request": "Nothing"}]})",
          R"({"devices": [{"interfaceClass": "{1234}"}]})", R"({"devices": [{"topologyNodes": "x"}]})"}) {
        DeviceFile f;
        std::string error;
        EXPECT_FALSE(qavsim::parseDeviceFile(text, &f, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST_F(DeviceFileTest, LogLinesAreJsonWithTheRequestsFields) {
    std::vector<std::string> lines;
    // The sink writes into the local lines vector by reference, so it must be taken off again
    // before this test returns.
    dac().setRequestSink([&](const qavsim::LoggedRequest& r) { lines.push_back(qavsim::requestLogLine(r, 0)); });
    OpenPin p;
    openPin(p);
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    p.close();
    std::vector<nlohmann::json> parsed;
    for (const std::string& line : lines) parsed.push_back(nlohmann::json::parse(line));
    std::vector<std::string> kinds;
    for (const auto& j : parsed) kinds.push_back(j["kind"]);
    // Opening the pin loads ksuser.dll and looks up a function in it first, hence the two entries
    // between OpenFilter and CreatePin. The order matters here, since the checks below pick their
    // lines by index.
    EXPECT_EQ(kinds, (std::vector<std::string>{"OpenFilter", "LoadLibrary", "GetProcAddress", "CreatePin", "SetState",
                                               "ClosePin", "CloseFilter"}));
    // Stops the test before an index below could run past the end.
    ASSERT_EQ(parsed.size(), 7u);
    EXPECT_EQ(parsed[0]["share"], 0);
    EXPECT_EQ(parsed[0]["result"], 0);
    EXPECT_EQ(parsed[1]["text"], "ksuser.dll");
    EXPECT_EQ(parsed[3]["recordSize"], sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) + 58);
    // The state is logged as its number: KSSTATE_RUN is 3.
    EXPECT_EQ(parsed[4]["state"], 3);
    // GUIDs are logged in lower case with braces, and the comparison is one of plain text.
    EXPECT_EQ(parsed[4]["propertySet"], "{1d58c920-ac9b-11cf-a5d6-28db04c10000}");
    // The time differs from run to run, so only its type can be checked.
    EXPECT_TRUE(parsed[4]["us"].is_number());
    dac().setRequestSink(nullptr);
}

}  // namespace
}  // namespace simtest
