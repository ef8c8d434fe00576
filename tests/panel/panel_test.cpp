// The settings panel as a host and its user meet it: the real dialog on a virtual display,
// driven by window messages from the test's thread while controlPanel runs on a host thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asio/control_panel.h"
#include "asio/panel_resource.h"
#include "dac.h"
#include "panel/panel_host.h"
#include "stream/stream_fixture.h"
#include "support/driver_access.h"
#include "support/fake_host.h"
#include "version.h"

using namespace paneltest;
using qavtest::Driver;
using qavtest::FakeHost;
using qavtest::HostOptions;
using qavtest::OfferedBufferSize;

namespace {

constexpr DWORD kWaitMs = 20000;  // for a window or a return; a hang, not a figure
using Calls = std::vector<qavtest::HostMessage>;

long OutputLatency(IASIO* driver) {
    long input = 0, output = 0;
    driver->getLatencies(&input, &output);
    return output;
}

// Gives 0 both for a stored 0 and for no REG_DWORD at all. 0 is not a size the panel lists, so the
// tests read it as nothing chosen.
DWORD Stored() {
    DWORD value = 0;
    return ReadSettingDword(&value) ? value : 0;
}

// A host with buffers of `frames` frames that answers the size-change and reset questions as given.
HostOptions Buffers(long frames, bool sizeChange = true, bool reset = true) {
    HostOptions o;
    o.frames = frames;
    o.supportsSizeChange = sizeChange;
    o.supportsReset = reset;
    return o;
}

// init (with the host's window, or none), the host's buffers, and the messages that
// createBuffers sent forgotten.
void HostWithBuffers(FakeHost& host, HWND owner) {
    // A failed ASSERT leaves this helper but not the test that called it, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(host.driver()->init(owner), ASIOTrue);
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    host.messages.clear();
    host.messageThreads.clear();
}

// Every message the host got came on `thread`.
bool AllOn(const FakeHost& host, DWORD thread) {
    // Also true when no message came, so a test has to check the messages themselves as well.
    for (DWORD t : host.messageThreads)
        if (t != thread) return false;
    return true;
}

// The user picks the entry that begins with `prefix` and closes the panel with `button`.
void ChooseAndPress(HWND panel, const wchar_t* prefix, int button, PanelCall& call) {
    ASSERT_TRUE(ChooseItem(panel, IDC_QAV_BUFFER_SIZE, prefix));
    Press(panel, button);
    // The result means something only after the return: until then PanelCall holds its initial
    // ASE_HWMalfunction.
    ASSERT_TRUE(call.waitForReturn(kWaitMs)) << "controlPanel did not return";
    EXPECT_EQ(call.result(), ASE_OK);
}

// Each test leaves the user's stored choice as it found it.
class Panel : public testing::Test {
protected:
    // As a fixture member it is built before the test's body and destroyed after the body's
    // locals. Any PanelCall has been joined by then, so a closing panel cannot store a size after
    // the old value is back.
    SavedSetting m_saved;
};

TEST_F(Panel, ShowsTheSizesAndTheDriversStateAndStoresTheChoiceOnOk) {
    // With no stored value the driver falls back to 1024, which is the selection expected below.
    DeleteSetting();
    OwnerWindow owner;
    Driver driver;
    ASSERT_EQ(driver->init(owner.handle()), ASIOTrue);

    // Declared after the owner and the driver, and so destroyed before them: its destructor waits
    // for controlPanel while both still exist, even when an ASSERT ends the test early.
    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr) << "no dialog appeared";
    EXPECT_EQ(GetWindow(panel, GW_OWNER), owner.handle());
    EXPECT_EQ(GetWindowThreadProcessId(panel, nullptr), call.threadId()) << "the dialog runs on the caller's thread";
    // The time is the frame count over the rate, rounded to one decimal: 64 / 44.1 = 1.45 shows as
    // 1.5 ms, and 1024 / 44.1 = 23.22 as 23.2 ms.
    const std::vector<std::wstring> expected = {
        L"64 samples (1.5 ms at 44.1 kHz)",  L"128 samples (2.9 ms at 44.1 kHz)",
        L"256 samples (5.8 ms at 44.1 kHz)", L"512 samples (11.6 ms at 44.1 kHz)",
        L"1024 samples (23.2 ms at 44.1 kHz)", L"2048 samples (46.4 ms at 44.1 kHz)"};
    EXPECT_EQ(ListItems(panel, IDC_QAV_BUFFER_SIZE), expected);
    // The index counts from 0 in the list above, so 4 is the fifth entry.
    EXPECT_EQ(SendDlgItemMessageW(panel, IDC_QAV_BUFFER_SIZE, CB_GETCURSEL, 0, 0), 4) << "1024 is selected";
    EXPECT_EQ(ControlText(panel, IDC_QAV_RATE), L"44.1 kHz");
    EXPECT_EQ(ControlText(panel, IDC_QAV_MODE), L"PCM");
    EXPECT_EQ(ControlText(panel, IDC_QAV_DEVICE), L"found");
    // Joining the empty wide literal to the macro's text makes the whole a wide literal, as the
    // control's text is.
    EXPECT_NE(ControlText(panel, IDC_QAV_VERSION).find(L"" QAV_VERSION_TEXT), std::wstring::npos);
    const std::wstring latencyBefore = ControlText(panel, IDC_QAV_LATENCY);
    EXPECT_EQ(latencyBefore, qav::LatencyText(OutputLatency(driver.get()), 44100.0));

    ASSERT_TRUE(ChooseItem(panel, IDC_QAV_BUFFER_SIZE, L"256 "));
    // Kept for the end of the test, where it is compared with the latency that a new object
    // reports after OK.
    const std::wstring latencyShown = ControlText(panel, IDC_QAV_LATENCY);
    EXPECT_NE(latencyShown, latencyBefore) << "the latency follows the chosen size";
    EXPECT_EQ(Stored(), 0u) << "nothing applies before OK";
    Press(panel, IDOK);
    ASSERT_TRUE(call.waitForReturn(kWaitMs));
    EXPECT_EQ(call.result(), ASE_OK);

    EXPECT_EQ(Stored(), 256u);
    EXPECT_EQ(OfferedBufferSize(driver.get()), 256) << "an object without buffers takes the size at once";
    // A second object has no memory of the panel, so 256 can reach it only by way of the stored
    // value.
    Driver fresh;
    EXPECT_EQ(OfferedBufferSize(fresh.get()), 256);
    EXPECT_EQ(latencyShown, qav::LatencyText(OutputLatency(fresh.get()), 44100.0))
        << "the panel showed the latency a host then reads";
}

// An owner who has not plugged the DAC in yet chooses the size all the same: init finds no
// device, the panel says so, and OK stores the choice for when the DAC is there.
TEST_F(Panel, OpensWithoutTheDeviceAndStoresTheChoice) {
    DeleteSetting();
    qavsim::Dac::instance().setDevices({});
    // Puts the default device back for the tests that follow. It is declared before the owner and
    // the driver, so it runs after both are gone, and it runs on an early ASSERT return too.
    struct DeviceBack {
        ~DeviceBack() { qavsim::Dac::instance().setDevices({qavsim::Dac::defaultDevice()}); }
    } deviceBack;
    OwnerWindow owner;
    Driver driver;
    ASSERT_EQ(driver->init(owner.handle()), ASIOFalse);

    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr) << "no dialog appeared without the device";
    EXPECT_EQ(ControlText(panel, IDC_QAV_DEVICE), L"not found");
    // The sizes do not depend on a device, so the list is as long as with one.
    EXPECT_EQ(ListItems(panel, IDC_QAV_BUFFER_SIZE).size(), 6u);
    ChooseAndPress(panel, L"512 ", IDOK, call);
    EXPECT_EQ(Stored(), 512u);
    Driver fresh;
    EXPECT_EQ(OfferedBufferSize(fresh.get()), 512);
}

enum class Close { CancelButton, CloseBox };

class PanelClosed : public Panel, public testing::WithParamInterface<Close> {};

TEST_P(PanelClosed, WithoutOkChangesNothingAndTellsNoOne) {
    // 512 differs from the default of 1024 and from the 256 picked below, so a panel that stored
    // the choice or dropped the value would both show.
    WriteSettingDword(512);
    OwnerWindow owner;
    Driver driver;
    FakeHost host(driver.get(), Buffers(512));
    ASSERT_NO_FATAL_FAILURE(HostWithBuffers(host, owner.handle()));

    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(ChooseItem(panel, IDC_QAV_BUFFER_SIZE, L"256 "));
    // The choice has been made but not confirmed. SC_CLOSE is the system command that the title
    // bar's close box sends, so both ways out are tried as a user would take them.
    if (GetParam() == Close::CancelButton)
        Press(panel, IDCANCEL);
    else
        SendMessageW(panel, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(call.waitForReturn(kWaitMs));
    EXPECT_EQ(call.result(), ASE_OK);
    EXPECT_EQ(Stored(), 512u);
    EXPECT_EQ(OfferedBufferSize(driver.get()), 512);
    // HostWithBuffers cleared the messages of createBuffers, so anything in the list would have
    // come from the panel.
    EXPECT_TRUE(host.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, PanelClosed, testing::Values(Close::CancelButton, Close::CloseBox));

// The device keeps the rate a host set: a panel opened later, on a new object, shows it.
TEST_F(Panel, ANewObjectShowsTheRateAHostLastSet) {
    DeleteSetting();
    {
        // The inner scope ends this object before the next one is made, so the rate has to survive
        // outside it.
        Driver host;
        ASSERT_EQ(host->init(nullptr), ASIOTrue);
        ASSERT_EQ(host->setSampleRate(96000.0), ASE_OK);
    }
    Driver driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(ControlText(panel, IDC_QAV_RATE), L"96 kHz");
    // Entry 4 is 1024 again, now timed at the new rate: 1024 / 96 = 10.67, shown as 10.7 ms.
    EXPECT_EQ(ListItems(panel, IDC_QAV_BUFFER_SIZE)[4], L"1024 samples (10.7 ms at 96 kHz)");
    Press(panel, IDCANCEL);
    ASSERT_TRUE(call.waitForReturn(kWaitMs));
}

struct NoticeCase {
    const char* name;
    bool sizeChange;  // the host supports kAsioBufferSizeChange and accepts it
    bool reset;       // the host supports kAsioResetRequest
    // The exact messages in order, each a selector and its value. The questions about support are
    // part of the list.
    Calls expected;
};

class PanelWithBuffers : public Panel, public testing::WithParamInterface<NoticeCase> {};

TEST_P(PanelWithBuffers, OkAsksTheHostAndTellsItFromThePanelsThread) {
    const NoticeCase& c = GetParam();
    DeleteSetting();
    OwnerWindow owner;
    Driver driver;
    FakeHost host(driver.get(), Buffers(1024, c.sizeChange, c.reset));
    ASSERT_NO_FATAL_FAILURE(HostWithBuffers(host, owner.handle()));

    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr);
    ASSERT_NO_FATAL_FAILURE(ChooseAndPress(panel, L"256 ", IDOK, call));

    EXPECT_EQ(host.messages, c.expected);
    // The host's calls must arrive on the thread it called controlPanel from, not on one it does
    // not know.
    EXPECT_TRUE(AllOn(host, call.threadId())) << "the notices come from the thread of controlPanel";
    EXPECT_EQ(Stored(), 256u);
    // The driver holds two sizes at this point: the one its present buffers were made with, and
    // the one it offers for the next ones. Mixing them up would change the buffers under a running
    // host.
    EXPECT_EQ(DriverTestAccess::bufferFrames(driver.get()), 1024) << "the host's buffers keep their size";
    EXPECT_EQ(OfferedBufferSize(driver.get()), 256) << "what the host finds when it makes new ones";
    // Creating buffers again at the offered size is what turns 256 into the size in use.
    FakeHost again(driver.get(), Buffers(256));
    ASSERT_EQ(again.createBuffers(), ASE_OK);
    EXPECT_EQ(DriverTestAccess::bufferFrames(driver.get()), 256);
}

// The cases follow the order of the questions. The driver first asks whether the host supports a
// size change and, if so, sends the new size, 256. If not, it asks about a reset and requests one.
// A host that supports neither gets the two questions and no notice.
INSTANTIATE_TEST_SUITE_P(
    Hosts, PanelWithBuffers,
    testing::Values(
        NoticeCase{"SizeChange", true, true, {{kAsioSelectorSupported, kAsioBufferSizeChange}, {kAsioBufferSizeChange, 256}}},
        NoticeCase{"ResetOnly",
                   false, true,
                   {{kAsioSelectorSupported, kAsioBufferSizeChange},
                    {kAsioSelectorSupported, kAsioResetRequest},
                    {kAsioResetRequest, 0}}},
        NoticeCase{"Neither",
                   false, false,
                   {{kAsioSelectorSupported, kAsioBufferSizeChange}, {kAsioSelectorSupported, kAsioResetRequest}}}),
    [](const testing::TestParamInfo<NoticeCase>& p) { return std::string(p.param.name); });

TEST_F(Panel, InDsdModeCountsDsdSamplesAndTellsTheHostInThem) {
    DeleteSetting();
    Driver driver;
    ASSERT_EQ(driver->setSampleRate(2822400.0), ASE_OK);
    // Sizes are still given in frames of 32 DSD samples each: 1024 x 32 = 32768.
    HostOptions dsd = Buffers(1024);
    dsd.dsd = true;  // 32768 DSD samples
    FakeHost host(driver.get(), dsd);
    ASSERT_NO_FATAL_FAILURE(HostWithBuffers(host, nullptr));  // some hosts give init no window

    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(GetWindow(panel, GW_OWNER), nullptr);
    const std::vector<std::wstring> items = ListItems(panel, IDC_QAV_BUFFER_SIZE);
    ASSERT_EQ(items.size(), 6u);
    // 256 frames are 256 x 32 = 8192 DSD samples, and 8192 / 2822.4 per ms = 2.9 ms.
    EXPECT_EQ(items[2], L"256 samples (8192 DSD samples, 2.9 ms at 2.8224 MHz)");
    EXPECT_EQ(ControlText(panel, IDC_QAV_RATE), L"2.8224 MHz");
    EXPECT_EQ(ControlText(panel, IDC_QAV_MODE), L"DSD, 32768 DSD samples per buffer");
    ASSERT_NO_FATAL_FAILURE(ChooseAndPress(panel, L"256 ", IDOK, call));
    // The host counts its buffers in DSD samples in this mode, so the notice carries 8192 where a
    // PCM host would get 256.
    EXPECT_EQ(host.messages, (Calls{{kAsioSelectorSupported, kAsioBufferSizeChange}, {kAsioBufferSizeChange, 8192}}));
    EXPECT_EQ(OfferedBufferSize(driver.get()), 8192);
    EXPECT_EQ(Stored(), 256u) << "stored in frames, whatever the mode";
}

TEST_F(Panel, ASecondCallBringsTheOpenPanelForwardAndReturns) {
    Driver driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    Driver other;
    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr);

    const auto t0 = std::chrono::steady_clock::now();
    // Called straight from the test's thread, without a PanelCall, because it has to return while
    // the first panel is still open. A second dialog would block here with nobody left to close
    // it.
    EXPECT_EQ(other->controlPanel(), ASE_OK);
    std::printf("second controlPanel returned after %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Comparing with the first handle shows both that there is one dialog and that it is still the
    // same one.
    EXPECT_EQ(PanelWindows(), std::vector<HWND>{panel}) << "one panel per process";
    EXPECT_EQ(GetForegroundWindow(), panel);
    Press(panel, IDCANCEL);
    ASSERT_TRUE(call.waitForReturn(kWaitMs));
    EXPECT_EQ(call.result(), ASE_OK);
}

TEST_F(Panel, AHostThatReleasesTheDriverWhileThePanelIsOpenLosesNothing) {
    DeleteSetting();
    Driver driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr);
    // The thread in PanelCall has a plain pointer and takes no reference, so from here on the
    // object has to be kept alive by the running controlPanel itself until OK has been handled.
    driver.release();  // the host's last reference, while controlPanel still runs on the object
    ASSERT_NO_FATAL_FAILURE(ChooseAndPress(panel, L"256 ", IDOK, call));
    EXPECT_EQ(Stored(), 256u);
}

TEST_F(Panel, AStreamRunsOnUntilTheHostActsThenPlaysBitExactAtTheNewSize) {
    DeleteSetting();
    // The simulator is renewed before the driver is made, and it runs on the real-time clock so
    // that the stream advances by itself while the panel is open.
    qavsim::Dac& dac = qavtest::FreshDac(qavsim::Clock::RealTime);
    Driver driver;
    FakeHost host(driver.get(), Buffers(1024));
    ASSERT_NO_FATAL_FAILURE(HostWithBuffers(host, nullptr));
    ASSERT_EQ(driver->start(), ASE_OK);

    PanelCall call(driver.get());
    HWND panel = WaitForPanel(kWaitMs);
    ASSERT_NE(panel, nullptr);
    ASSERT_NO_FATAL_FAILURE(ChooseAndPress(panel, L"256 ", IDOK, call));
    EXPECT_EQ(host.messages, (Calls{{kAsioSelectorSupported, kAsioBufferSizeChange}, {kAsioBufferSizeChange, 256}}));
    // Counts three more switches from now, after the panel has closed and the host was told, so
    // switches made earlier cannot satisfy it.
    EXPECT_TRUE(host.waitForSwitches(host.switchCount() + 3, kWaitMs)) << "the stream stopped before the host acted";
    EXPECT_EQ(DriverTestAccess::bufferFrames(driver.get()), 1024);

    // What a host does on kAsioBufferSizeChange: stop, new buffers of the size offered, start.
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    // Copied after the old buffers are disposed of and before the new stream starts, so it holds
    // the first stream alone. Its length marks where the second one begins.
    const std::vector<qavsim::CapturedWrite> first = dac.writes();
    // A frame takes 8 bytes here, so each old write is 1024 x 8 = 8192 bytes; a write at the new
    // size would have 2048.
    for (const qavsim::CapturedWrite& w : first) EXPECT_EQ(w.data.size(), 1024u * 8) << "the old stream kept its size";
    ASSERT_EQ(OfferedBufferSize(driver.get()), 256);
    FakeHost again(driver.get(), Buffers(OfferedBufferSize(driver.get())));
    ASSERT_EQ(again.createBuffers(), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    EXPECT_TRUE(again.waitForSwitches(40, kWaitMs));
    // Stopped before the writes and the switch count are read, so that the two belong to the same
    // finished stream.
    ASSERT_EQ(driver->stop(), ASE_OK);
    const std::vector<qavsim::CapturedWrite> writes = dac.writes();
    std::printf("at 256 frames: %d switches, %zu writes\n", again.switchCount(), writes.size() - first.size());
    // The simulator's log still begins with the first stream's writes, so the comparison starts at
    // first.size().
    EXPECT_TRUE(qavtest::ReceivedEverySwitch(writes, again, first.size(), 1, again.switchCount()));
}

struct StoredCase {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    long frames;  // what a new object offers
};

// The value's bytes in memory order, which is how the registry stores a REG_DWORD on Windows.
std::vector<BYTE> Dword(DWORD v) {
    std::vector<BYTE> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

class StoredSize : public Panel, public testing::WithParamInterface<StoredCase> {};

TEST_P(StoredSize, ANewObjectOffersAnOfferedSizeAndElse1024) {
    const StoredCase& c = GetParam();
    WriteSetting(c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    Driver driver;
    EXPECT_EQ(OfferedBufferSize(driver.get()), c.frames);
    // The stored size has to reach both the size offered to a host and the size the object itself
    // holds before any buffers exist.
    EXPECT_EQ(DriverTestAccess::bufferFrames(driver.get()), c.frames);
}

// An array, not a pointer, so that sizeof gives the whole text with its terminator: 4 characters
// of 2 bytes, 8 bytes.
const wchar_t kText256[] = L"256";

// A stored value counts only as a REG_DWORD that holds a listed size. 0, 3, 99999 and 0xFFFFFFC0
// (-64 if read as signed) have the right type but a wrong number. The string and the REG_QWORD
// both say 256 in a wrong type, and the binary value is just the first two bytes of 256. These all
// fall back to 1024.
INSTANTIATE_TEST_SUITE_P(
    Values, StoredSize,
    testing::Values(StoredCase{"Dword64", REG_DWORD, Dword(64), 64}, StoredCase{"Dword256", REG_DWORD, Dword(256), 256},
                    StoredCase{"Dword2048", REG_DWORD, Dword(2048), 2048}, StoredCase{"Zero", REG_DWORD, Dword(0), 1024},
                    StoredCase{"Three", REG_DWORD, Dword(3), 1024},
                    StoredCase{"Dword99999", REG_DWORD, Dword(99999), 1024},
                    StoredCase{"MinusSixtyFour", REG_DWORD, Dword(0xFFFFFFC0u), 1024},
                    StoredCase{"String", REG_SZ,
                               std::vector<BYTE>(reinterpret_cast<const BYTE*>(kText256),
                                                 reinterpret_cast<const BYTE*>(kText256) + sizeof kText256),
                               1024},
                    StoredCase{"Qword", REG_QWORD, {0, 1, 0, 0, 0, 0, 0, 0}, 1024},
                    StoredCase{"ShortBinary", REG_BINARY, {0, 1}, 1024}),
    [](const testing::TestParamInfo<StoredCase>& p) { return std::string(p.param.name); });

// The case that the table above cannot express, since each of its entries writes some value first.
TEST_F(Panel, WithoutAStoredValueANewObjectOffers1024) {
    DeleteSetting();
    Driver driver;
    EXPECT_EQ(OfferedBufferSize(driver.get()), 1024);
}

// Run by CTest once more without DISPLAY (test_panel_no_display), in the prefix whose desktop
// has a display: a host process that has none must get an error at once, never a dialog that
// nobody can see or close.
TEST(PanelWithoutDisplay, ControlPanelReturnsAnErrorAtOnce) {
    // Asked with no buffer, the call returns the size needed, which is 0 when the variable is not
    // set. An ordinary run, which has a display, therefore skips this test.
    if (!GetEnvironmentVariableW(L"QAV_PANEL_NO_DISPLAY", nullptr, 0)) GTEST_SKIP() << "run by test_panel_no_display";
    Driver driver;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    const auto t0 = std::chrono::steady_clock::now();
    // No PanelCall is needed, as no dialog is expected. init succeeds without a display, so the
    // error comes from controlPanel alone.
    EXPECT_EQ(driver->controlPanel(), ASE_NotPresent);
    std::printf("controlPanel without a display returned after %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_TRUE(PanelWindows().empty());
}

}  // namespace
