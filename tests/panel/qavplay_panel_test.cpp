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

}  // namespace
