// The shipped DLL created through COM as a host creates it, in the device prefix, against the
// kernel-mode simulated DAC and its faults: what the device is sent, what the host is told,
// how long the host's thread is held, and that no handle is left behind.
#include <gtest/gtest.h>

#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "device/fixture_device.h"
#include "stream/stream.h"
#include "support/fake_host.h"
#include "support/handle_count.h"

using devicetest::OfKind;
using devicetest::ReadLog;
using devicetest::SetSetting;
using qavtest::FakeHost;

namespace {

// A call that has not returned within ten times the stop's wait has hung; how long calls take
// on this shared machine is printed, never asserted tighter than this.
constexpr double kHangMs = 10.0 * qav::stream::kStopWaitMs;

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    for (DWORD waited = 0; !done(); waited += 5) {
        if (waited >= timeoutMs) return false;
        Sleep(5);
    }
    return true;
}

double TimedStop(IASIO* driver, const char* what) {
    auto t0 = std::chrono::steady_clock::now();
    driver->stop();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: stop took %.1f ms (its wait: %lu ms)\n", what, ms,
                static_cast<unsigned long>(qav::stream::kStopWaitMs));
    return ms;
}

// Stops the driver's stream and frees its buffers when the scope ends, also when an assertion
// leaves it early: a stream must not outlive the host whose callbacks it calls.
struct StopOnExit {
    IASIO* driver;
    ~StopOnExit() {
        driver->stop();
        driver->disposeBuffers();
    }
};

// Releases the driver object when the scope ends, after the stream (declared before its guard).
struct ReleaseOnExit {
    IASIO* driver;
    ~ReleaseOnExit() { driver->Release(); }
};

std::string ErrorText(IASIO* driver) {
    char text[128] = {};
    driver->getErrorMessage(text);
    return text;
}

class ShippedDriver : public testing::Test {
protected:
    static void SetUpTestSuite() { CoInitialize(nullptr); }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override {
        ASSERT_TRUE(SetSetting(L"Device", L""));
        ASSERT_TRUE(SetSetting(L"Log", m_log.path()));
        if (!devicetest::DevicePresent()) {
            ASSERT_TRUE(devicetest::Plug());
        }
        std::wstring inproc;
        ASSERT_TRUE(qavtest::FindDriver(&m_clsid, &inproc)) << "no driver registered: run scripts/device-prefix";
        for (wchar_t& c : inproc) c = static_cast<wchar_t>(towlower(c));
        ASSERT_NE(inproc.find(L"\\ship\\qavasio.dll"), std::wstring::npos) << "not the shipped DLL";
    }
    void TearDown() override {
        SetSetting(L"Device", L"");
        SetSetting(L"Log", L"");
        if (!devicetest::DevicePresent()) devicetest::Plug();
    }

public:
    // The device the fixture presents from the next filter open on (a description as
    // docs/simulated-dac.md gives it).
    void UseDevice(const std::string& description) {
        m_device.write(description);
        ASSERT_TRUE(SetSetting(L"Device", m_device.path()));
    }
    IASIO* Create() { return qavtest::CreateDriver(m_clsid); }
    // A new driver object, opened, with a host whose buffers it has made: runs `body` with them,
    // then expects the buffers to be freed and releases the object. An assertion that leaves
    // `body` early still has the stream stopped, its buffers freed and the object released
    // (call it in ASSERT_NO_FATAL_FAILURE, so that the test ends there too).
    void WithBuffers(const std::function<void(IASIO*, FakeHost&)>& body) {
        IASIO* drv = Create();
        ASSERT_NE(drv, nullptr);
        const ReleaseOnExit release{drv};
        ASSERT_EQ(drv->init(nullptr), ASIOTrue) << ErrorText(drv);
        FakeHost host(drv, {});
        StopOnExit guard{drv};
        ASSERT_EQ(host.createBuffers(), ASE_OK);
        body(drv, host);
        if (HasFatalFailure()) return;
        EXPECT_EQ(drv->disposeBuffers(), ASE_OK);
    }
    // The same with the stream started before `body`.
    void Play(const std::function<void(IASIO*, FakeHost&)>& body) {
        WithBuffers([&](IASIO* drv, FakeHost& host) {
            ASSERT_EQ(drv->start(), ASE_OK);
            body(drv, host);
        });
    }
    std::vector<nlohmann::json> Log() const { return ReadLog(m_log); }
    // The kinds of the requests from the first pin creation on.
    std::vector<std::string> StreamKinds() const {
        std::vector<std::string> kinds;
        for (const nlohmann::json& e : Log()) {
            std::string k = e.value("kind", "");
            if (k == "CreatePin" || !kinds.empty()) kinds.push_back(k);
        }
        return kinds;
    }
    bool Logged(const char* kind) const { return !OfKind(Log(), kind).empty(); }

    CLSID m_clsid{};
    devicetest::TempPath m_log{L"driver_log.jsonl"};
    devicetest::TempPath m_device{L"device.json"};
};

// The DAC disappears while the host plays: the write in flight ends with the removal's status,
// the host is asked to reset and its thread is not held; plugged back in, the host's new driver
// object finds it and plays. Done twice: the second round leaves no more handles than the first
// (whose first creation brings up what COM and the DLL keep for the process).
void UnplugAndPlugBack(ShippedDriver& t) {
    ASSERT_NO_FATAL_FAILURE(t.Play([&](IASIO* drv, FakeHost& host) {
        ASSERT_TRUE(host.waitForSwitches(10, 5000));
        ASSERT_TRUE(devicetest::Unplug());
        EXPECT_TRUE(WaitUntil([&] { return host.resetRequests() == 1; }, 5000)) << "no reset request";
        EXPECT_LT(TimedStop(drv, "unplugged"), kHangMs);
        EXPECT_EQ(drv->start(), ASE_NotPresent) << "the removed device has no pin to create";
    }));

    // The stream's last write ended with the removal's status: cancelled in flight, or refused.
    const std::vector<nlohmann::json> log = t.Log();
    DWORD status = 0;
    bool pending = false;
    for (const nlohmann::json& e : log) {
        const std::string kind = e.value("kind", "");
        if (kind == "WriteStream") {
            status = e.value("result", 0u);
            pending = status == ERROR_IO_PENDING;
        } else if (kind == "Completion" && pending) {
            status = e.value("result", 0u);
            pending = false;
        }
    }
    std::printf("the stream's last write ended with %lu\n", static_cast<unsigned long>(status));
    EXPECT_NE(status, 0u) << "the last write completed as if played";
    EXPECT_FALSE(pending) << "the last write never ended";
    EXPECT_TRUE(t.Logged("ClosePin"));

    // The host's reset: a new object, whose init finds no device while it is away.
    IASIO* fresh = t.Create();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorText(fresh), "ASIO QAV_DAC Driver Enum Failure!");
    fresh->Release();

    ASSERT_TRUE(devicetest::Plug());
    ASSERT_NO_FATAL_FAILURE(t.Play([&](IASIO* drv, FakeHost& host) {
        EXPECT_TRUE(host.waitForSwitches(10, 5000)) << "no stream after the device came back";
        drv->stop();
    }));
}

TEST_F(ShippedDriver, UnpluggedMidStreamThenPluggedBack) {
    UnplugAndPlugBack(*this);
    if (HasFatalFailure()) return;
    const size_t first = qavtest::ProcessHandleCountSettled(0);
    UnplugAndPlugBack(*this);
    if (HasFatalFailure()) return;
    const size_t second = qavtest::ProcessHandleCountSettled(first + qavtest::kWineOnDemandHandles);
    EXPECT_LE(second, first + qavtest::kWineOnDemandHandles) << first << " handles after one round, " << second
                                                             << " after two";
}

// A write the device takes and never completes: stop gives the drain up after its wait, and the
// cancel it sends then reaches the device.
TEST_F(ShippedDriver, WriteThatNeverCompletesIsCancelledAtStop) {
    UseDevice(R"({"faults": [{"request": "WriteStream", "nth": 5, "pendForever": true}]})");
    ASSERT_NO_FATAL_FAILURE(Play([&](IASIO* drv, FakeHost& host) {
        ASSERT_TRUE(WaitUntil([&] { return OfKind(Log(), "WriteStream").size() >= 5; }, 5000));
        const double ms = TimedStop(drv, "write that never completes");
        EXPECT_GE(ms, 0.9 * qav::stream::kStopWaitMs);
        EXPECT_LT(ms, kHangMs);
        EXPECT_EQ(host.resetRequests(), 0) << "the host stopped the stream itself";
    }));
    // The stuck write, and only it, ended cancelled, before its pin was closed.
    ASSERT_TRUE(WaitUntil([&] { return Logged("ClosePin"); }, 5000));
    bool cancelled = false;
    for (const nlohmann::json& e : Log()) {
        if (e.value("kind", "") == "ClosePin") break;
        if (e.value("kind", "") == "Completion" && e.value("result", 0u) == ERROR_OPERATION_ABORTED) cancelled = true;
    }
    EXPECT_TRUE(cancelled) << "no write was cancelled before the pin was closed";
}

// A write the device refuses: the stream ends at once, the device is told and its pin closed,
// and the host is asked to reset; its stop has nothing left to wait for.
TEST_F(ShippedDriver, FailingWriteEndsTheStreamAndAsksForReset) {
    UseDevice(R"({"faults": [{"request": "WriteStream", "nth": 3, "error": 31}]})");
    ASSERT_NO_FATAL_FAILURE(Play([&](IASIO* drv, FakeHost& host) {
        EXPECT_TRUE(WaitUntil([&] { return host.resetRequests() == 1; }, 5000)) << "no reset request";
        EXPECT_TRUE(WaitUntil([&] { return Logged("ClosePin"); }, 5000));
        EXPECT_LT(TimedStop(drv, "failing write"), kHangMs);
    }));
    const std::vector<nlohmann::json> writes = OfKind(Log(), "WriteStream");
    ASSERT_EQ(writes.size(), 3u) << "nothing is written after a refused write";
    EXPECT_EQ(writes.back().value("result", 0u), 31u);
    // After the refused write: the end control word, the stop state and the close, nothing else.
    std::vector<std::string> after;
    bool seen = false;
    for (const std::string& k : StreamKinds()) {
        if (seen && k != "Completion" && k != "GetPosition" && k != "CloseFilter") after.push_back(k);
        if (k == "WriteStream") {
            seen = true;
            after.clear();
        }
    }
    EXPECT_EQ(after, (std::vector<std::string>{"DacControl", "SetState", "ClosePin"}));
}

struct PinCase {
    const char* name;
    const char* device;
    // Pin creations the driver asks for: the pin whose ranges admit the format, then, as a last
    // resort, every render pin again whatever its ranges say.
    size_t creations;
};

class RefusedPin : public ShippedDriver, public testing::WithParamInterface<PinCase> {};

// No pin: start fails with the driver's text, and nothing but the creation reaches the device.
TEST_P(RefusedPin, StartFailsAndSendsNothingElse) {
    UseDevice(GetParam().device);
    ASSERT_NO_FATAL_FAILURE(WithBuffers([&](IASIO* drv, FakeHost& host) {
        EXPECT_EQ(drv->start(), ASE_NotPresent);
        EXPECT_EQ(ErrorText(drv), "ASIO QAV_DAC No pins available for rendering");
        EXPECT_EQ(host.switchCount(), 0);
        EXPECT_LT(TimedStop(drv, GetParam().name), kHangMs);
    }));
    const std::vector<nlohmann::json> log = Log();
    const std::vector<nlohmann::json> creations = OfKind(log, "CreatePin");
    EXPECT_EQ(creations.size(), GetParam().creations);
    for (const nlohmann::json& c : creations) EXPECT_NE(c.value("result", 0u), 0u);
    for (const char* kind : {"DacControl", "SetState", "WriteStream"})
        EXPECT_TRUE(OfKind(log, kind).empty()) << kind << " after a failed pin creation";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPin,
    testing::Values(PinCase{"device_busy", R"({"faults": [{"request": "CreatePin", "error": 170}]})", 2},
                    PinCase{"no_32_bit_range",
                            R"({"devices": [{"pins": [{"dataRanges": [{"maximumBitsPerSample": 24}]}]}]})", 1}),
    [](const testing::TestParamInfo<PinCase>& i) { return std::string(i.param.name); });

// The position request fails: the host reads position 0 and the stream goes on.
TEST_F(ShippedDriver, FailingPositionRequestReadsZero) {
    UseDevice(R"({"faults": [{"request": "GetPosition", "error": 31}]})");
    ASSERT_NO_FATAL_FAILURE(Play([&](IASIO* drv, FakeHost& host) {
        ASSERT_TRUE(host.waitForSwitches(10, 5000));
        ASIOSamples pos{1, 1};
        ASIOTimeStamp stamp{};
        drv->getSamplePosition(&pos, &stamp);
        drv->stop();
        EXPECT_EQ(pos.hi, 0u);
        EXPECT_EQ(pos.lo, 0u);
        for (const qavtest::SwitchRecord& s : host.records()) {
            EXPECT_EQ(s.time.timeInfo.samplePosition.hi, 0u);
            EXPECT_EQ(s.time.timeInfo.samplePosition.lo, 0u);
        }
        EXPECT_EQ(host.resetRequests(), 0) << "the stream itself went on";
    }));
    EXPECT_FALSE(OfKind(Log(), "GetPosition").empty());
}

// 200 starts and stops on one object: every pin is closed, and the process's handle count does
// not grow with the cycles.
TEST_F(ShippedDriver, TwoHundredStartStopCyclesKeepTheHandleCount) {
    UseDevice(R"({"clock": "immediate"})");
    constexpr int kCycles = 200, kWarmUp = 10;
    ASSERT_NO_FATAL_FAILURE(WithBuffers([&](IASIO* drv, FakeHost& host) {
        size_t settled = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCycles; ++i) {
            if (i == kWarmUp) settled = qavtest::ProcessHandleCountSettled(0);
            const int before = host.switchCount();
            ASSERT_EQ(drv->start(), ASE_OK) << "cycle " << i;
            ASSERT_TRUE(host.waitForSwitches(before + 3, 5000)) << "cycle " << i;
            drv->stop();
        }
        std::printf("%d cycles in %.1f s\n", kCycles,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        const size_t after = qavtest::ProcessHandleCountSettled(settled + qavtest::kWineOnDemandHandles);
        EXPECT_LE(after, settled + qavtest::kWineOnDemandHandles)
            << settled << " handles after " << kWarmUp << " cycles, " << after << " after " << kCycles;
    }));
    const std::vector<nlohmann::json> log = Log();
    EXPECT_EQ(OfKind(log, "CreatePin").size(), static_cast<size_t>(kCycles));
    EXPECT_EQ(OfKind(log, "ClosePin").size(), static_cast<size_t>(kCycles));
}

}  // namespace
