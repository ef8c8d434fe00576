// `qavplay panel` opens the driver's panel as a host does and ends when the owner closes it.
#include <gtest/gtest.h>

#include <string>

#include "asio/panel_resource.h"
#include "com/driver_dll.h"
#include "panel/panel_host.h"
#include "run_qavplay.h"

using namespace paneltest;

namespace {

// The simulator-backed DLL, registered in this test's own prefix for the test's length.
class RegisteredSimDll {
public:
    RegisteredSimDll() : m_ok(comtest::RunRegsvr32(comtest::SimDll(), false) == 0) {}
    ~RegisteredSimDll() {
        if (m_ok) comtest::RunRegsvr32(comtest::SimDll(), true);
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

TEST(QavplayPanel, ShowsTheDriversPanelUntilItIsClosed) {
    SavedSetting saved;
    RegisteredSimDll dll;
    ASSERT_TRUE(dll.ok()) << "regsvr32 of the simulator-backed DLL failed";
    ChildProcess qavplay(L"\"" + qavplay_test::windowsPath(QAVPLAY_EXE) + L"\" panel --driver \"ASIO QAV_DAC Driver\"");
    ASSERT_TRUE(qavplay.started());
    HWND panel = WaitForPanelOf(qavplay.id(), 30000);
    ASSERT_NE(panel, nullptr) << "qavplay showed no panel";
    wchar_t title[64] = {};
    GetWindowTextW(panel, title, 64);
    EXPECT_STREQ(title, L"QAV_DAC ASIO settings");
    EXPECT_EQ(ListItems(panel, IDC_QAV_BUFFER_SIZE).size(), 6u);
    EXPECT_EQ(ControlText(panel, IDC_QAV_DEVICE), L"found");
    DWORD exitCode = ~0u;
    EXPECT_FALSE(qavplay.waitForExit(200, &exitCode)) << "qavplay must wait while the panel is open";
    Press(panel, IDCANCEL);
    ASSERT_TRUE(qavplay.waitForExit(30000, &exitCode)) << "qavplay did not end after Cancel";
    EXPECT_EQ(exitCode, 0u);
}

// The start-menu entry runs `qavplay panel` with or without the DAC: without it the driver's
// init fails, qavplay says so and opens the panel all the same, and the size chosen there is
// stored.
TEST(QavplayPanel, OpensWithoutTheDacAndTheSizeChosenIsStored) {
    SavedSetting saved;
    DeleteSetting();
    RegisteredSimDll dll;
    ASSERT_TRUE(dll.ok()) << "regsvr32 of the simulator-backed DLL failed";
    qavplay_test::TempFile noDevice("no_device.json");
    noDevice.write(std::vector<uint8_t>{'{', '"', 'd', 'e', 'v', 'i', 'c', 'e', 's', '"', ':', '[', ']', '}'});
    SetEnvironmentVariableA("QAV_SIM_DEVICE", noDevice.path().c_str());
    qavplay_test::TempFile output("panel_output.txt");
    const std::string outputPath = output.path();
    ChildProcess qavplay(L"\"" + qavplay_test::windowsPath(QAVPLAY_EXE) + L"\" panel --driver \"ASIO QAV_DAC Driver\"",
                         std::wstring(outputPath.begin(), outputPath.end()));
    SetEnvironmentVariableA("QAV_SIM_DEVICE", nullptr);
    ASSERT_TRUE(qavplay.started());
    HWND panel = WaitForPanelOf(qavplay.id(), 30000);
    ASSERT_NE(panel, nullptr) << "qavplay showed no panel without the DAC";
    EXPECT_EQ(ControlText(panel, IDC_QAV_DEVICE), L"not found");
    ASSERT_TRUE(ChooseItem(panel, IDC_QAV_BUFFER_SIZE, L"256 "));
    Press(panel, IDOK);
    DWORD exitCode = ~0u;
    ASSERT_TRUE(qavplay.waitForExit(30000, &exitCode)) << "qavplay did not end after OK";
    EXPECT_EQ(exitCode, 0u);
    DWORD stored = 0;
    EXPECT_TRUE(ReadSettingDword(&stored));
    EXPECT_EQ(stored, 256u);
    const std::vector<uint8_t> text = output.read();
    const std::string said(text.begin(), text.end());
    EXPECT_NE(said.find("the driver did not find its device (driver says: ASIO QAV_DAC Driver "), std::string::npos)
        << said;
    EXPECT_NE(said.find("its settings panel opens all the same"), std::string::npos) << said;
}

}  // namespace
