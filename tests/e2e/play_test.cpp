// The simulator-backed qavasio.dll as a host meets it: registered with regsvr32, found in the
// registry, created through COM, played PCM and DSD, and the device's capture compared with what
// the host wrote.
#include <gtest/gtest.h>

#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "com/driver_dll.h"
#include "support/fake_host.h"

namespace {

struct PlayOptions {
    bool dsd = false;
    double rate = 44100.0;
    long bufferSize = 1024;         // as the host asks for it (DSD: samples, 32 per word)
    bool timeInfo = true;           // false: no bufferSwitchTimeInfo, answers 0
    DWORD playMs = 1500;
    // Plays on past playMs until the host has seen this many switches (a loaded machine runs
    // behind the clock), for ten times playMs at most.
    int minSwitches = 0;
    bool stopFromOtherThread = false;  // stop, dispose and release on a second thread
};

struct PlayResult {
    ASIOError start = ASE_NotPresent;
    int switches = 0;
    bool plainSwitchOnly = true;  // no bufferSwitchTimeInfo seen
    long frames = 0;              // 32-bit words per channel and half
};

// init, createBuffers with the two outputs (the device has no inputs), half 1 filled, start,
// play, stop, disposeBuffers, Release. `driver` is released in any case.
PlayResult Play(IASIO* driver, const PlayOptions& o) {
    PlayResult r;
    qavtest::HostOptions options;
    options.timeInfo = o.timeInfo;
    options.dsd = o.dsd;
    options.rate = o.rate;
    options.frames = o.dsd ? o.bufferSize / 32 : o.bufferSize;
    qavtest::FakeHost host(driver, options);

    if (driver->init(nullptr) == ASIOTrue && host.createBuffers() == ASE_OK) {
        r.frames = host.frames();
        host.fillBeforeStart();  // as the ASIO convention has it: half 1, then the first switch half 0
        r.start = driver->start();
        Sleep(o.playMs);
        for (DWORD waited = 0; host.switchCount() < o.minSwitches && waited < 9 * o.playMs; waited += 5) Sleep(5);
        if (o.stopFromOtherThread) {
            std::thread([driver] {
                driver->stop();
                driver->disposeBuffers();
                driver->Release();
            }).join();
            driver = nullptr;
        } else {
            driver->stop();
            driver->disposeBuffers();
        }
    }
    if (driver) driver->Release();
    r.switches = host.switchCount();
    for (const qavtest::SwitchRecord& record : host.records()) r.plainSwitchOnly = r.plainSwitchOnly && !record.timeInfo;
    return r;
}

std::wstring TempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name;
}

std::vector<BYTE> ReadFrom(const std::wstring& path, size_t offset) {
    std::vector<BYTE> bytes;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return bytes;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    if (size > static_cast<long>(offset)) {
        bytes.resize(static_cast<size_t>(size) - offset);
        std::fseek(f, static_cast<long>(offset), SEEK_SET);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    }
    std::fclose(f);
    return bytes;
}

size_t FileSize(const std::wstring& path) { return ReadFrom(path, 0).size(); }

class SimDriver : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_capture = TempFile(L"qav_e2e_capture.raw");
        s_log = TempFile(L"qav_e2e_log.jsonl");
        DeleteFileW(s_capture.c_str());
        DeleteFileW(s_log.c_str());
        // Read by the DLL once, when COM loads it for the first creation below.
        SetEnvironmentVariableW(L"QAV_SIM_CAPTURE", s_capture.c_str());
        SetEnvironmentVariableW(L"QAV_SIM_LOG", s_log.c_str());
        SetEnvironmentVariableW(L"QAV_SIM_DEVICE", nullptr);
        s_registered = !comtest::SimDll().empty() && comtest::RunRegsvr32(comtest::SimDll(), false) == 0;
        CoInitialize(nullptr);  // hosts create drivers on a single-threaded apartment
    }
    static void TearDownTestSuite() {
        CoUninitialize();
        if (s_registered) comtest::RunRegsvr32(comtest::SimDll(), true);
    }
    void SetUp() override {
        ASSERT_TRUE(s_registered) << "regsvr32 of the simulator-backed DLL (QAV_SIM_DLL_DIR) failed";
        std::wstring inproc;
        ASSERT_TRUE(qavtest::FindDriver(&m_clsid, &inproc)) << "the driver is not listed under SOFTWARE\\ASIO";
    }

    // Plays, then checks the capture: half 1 as the host filled it before start, the host's
    // halves in switch order from the first (write k+1 carries switch k), then silence, and
    // nothing else.
    void PlayAndCompare(const PlayOptions& o) {
        size_t before = FileSize(s_capture);
        IASIO* driver = qavtest::CreateDriver(m_clsid);
        ASSERT_NE(driver, nullptr);
        PlayResult r = Play(driver, o);
        ASSERT_EQ(r.start, ASE_OK);
        std::vector<BYTE> bytes = ReadFrom(s_capture, before);
        const size_t writeBytes = static_cast<size_t>(r.frames) * 8;
        ASSERT_GT(writeBytes, 0u);
        ASSERT_EQ(bytes.size() % writeBytes, 0u);
        const size_t writes = bytes.size() / writeBytes;
        const uint32_t silence = o.dsd ? 0xAAAAAAAAu : 0u;
        size_t data = 0;
        for (size_t k = 1; k <= writes && static_cast<int>(k) <= r.switches + 1; ++k) {
            const BYTE* w = bytes.data() + (k - 1) * writeBytes;
            int n = static_cast<int>(k) - 1;
            bool same = true;
            for (size_t j = 0; j < static_cast<size_t>(r.frames) && same; ++j) {
                for (int b = 0; b < 2; ++b) {
                    // Output buffer b is channel b's.
                    uint32_t word, want = qavtest::FakeHost::Pattern(n, b, j);
                    std::memcpy(&word, w + j * 8 + b * 4, 4);
                    same = same && word == (o.dsd ? __builtin_bswap32(want) : want);
                }
            }
            if (!same) break;
            data = k;
        }
        size_t silent = 0;
        for (size_t k = data; k < writes; ++k) {
            const BYTE* w = bytes.data() + k * writeBytes;
            bool quiet = true;
            for (size_t i = 0; i < writeBytes / 4 && quiet; ++i) {
                uint32_t word;
                std::memcpy(&word, w + i * 4, 4);
                quiet = word == silence;
            }
            if (quiet) ++silent;
        }
        std::printf("%s: %d switches, %zu writes played: %zu of host data, %zu of silence\n",
                    o.dsd ? "DSD" : "PCM", r.switches, writes, data, silent);
        // How many periods fit in the time played depends on this shared machine: a figure.
        double expectedPeriods = o.playMs / 1000.0 * (o.dsd ? o.rate / 32 : o.rate) / static_cast<double>(r.frames);
        std::printf("%s: %.0f periods fit in %lu ms, %.3f of them were played\n", o.dsd ? "DSD" : "PCM",
                    expectedPeriods, static_cast<unsigned long>(o.playMs),
                    static_cast<double>(data) / expectedPeriods);
        EXPECT_GE(r.switches, o.minSwitches);
        EXPECT_EQ(data, 1 + static_cast<size_t>(r.switches))
            << "half 1 of before start and every switch's half were played, once";
        // After the host's data, the drain: 16 silent writes, the last of them possibly still
        // in flight (and so not played) when the pin closed; nothing else.
        EXPECT_GE(silent, 15u);
        EXPECT_EQ(writes - data - silent, 0u);
    }

    CLSID m_clsid{};
    static std::wstring s_capture, s_log;
    static bool s_registered;
};

std::wstring SimDriver::s_capture, SimDriver::s_log;
bool SimDriver::s_registered = false;

TEST_F(SimDriver, PlaysPcmBitExact) {
    PlayOptions o;
    o.minSwitches = 40;
    PlayAndCompare(o);
}

TEST_F(SimDriver, PlaysDsdBitExact) {
    PlayOptions o;
    o.dsd = true;
    o.rate = 2822400.0;
    o.bufferSize = 32768;
    o.minSwitches = 40;
    PlayAndCompare(o);
}

// RtAudio's way: plain bufferSwitch with no time-info callback, and stop, disposeBuffers and
// Release from a helper thread.
TEST_F(SimDriver, HostWithoutTimeInfoStoppingFromAnotherThread) {
    PlayOptions o;
    o.timeInfo = false;
    o.stopFromOtherThread = true;
    o.playMs = 700;
    o.minSwitches = 21;
    IASIO* driver = qavtest::CreateDriver(m_clsid);
    ASSERT_NE(driver, nullptr);
    PlayResult r = Play(driver, o);
    EXPECT_EQ(r.start, ASE_OK);
    EXPECT_TRUE(r.plainSwitchOnly);
    EXPECT_GE(r.switches, o.minSwitches);
}

// PortAudio's probing: a new object per rate, created, opened and released at once.
TEST_F(SimDriver, FortyCreateInitReleaseCycles) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        IASIO* driver = qavtest::CreateDriver(m_clsid);
        ASSERT_NE(driver, nullptr) << i;
        EXPECT_EQ(driver->init(nullptr), ASIOTrue) << i;
        EXPECT_EQ(driver->canSampleRate(44100.0 + i * 1000.0), ASE_OK);
        EXPECT_EQ(driver->Release(), 0u) << i;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("40 create/init/release cycles through COM: %.1f ms\n", ms);
    // The device is free again: one more object can play.
    PlayOptions o;
    o.playMs = 300;
    IASIO* driver = qavtest::CreateDriver(m_clsid);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(Play(driver, o).start, ASE_OK);
}

}  // namespace
