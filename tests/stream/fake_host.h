// A recording ASIO host for the streaming tests, and the helpers that drive the simulated DAC.
//
// The host fills the half it is handed at every buffer switch with a pattern that names the
// switch, the output channel and the frame, so that every word the device receives can be traced
// back to the switch that wrote it. Its callbacks are plain __cdecl functions, as a host's are;
// they reach the one FakeHost alive at a time through a global.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "asio/asio_abi.h"
#include "dac.h"
#include "stream/stream.h"
#include "support/driver_access.h"

namespace qavtest {

// A call that has not returned within ten times the stop's wait has hung. How long calls take
// on this shared machine is printed as a figure, never asserted tighter than this.
constexpr double kHangMs = 10.0 * qav::stream::kStopWaitMs;

// Milliseconds from t0 to now.
inline double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Calls stop on this thread and prints how long it took, beside the stop's wait and the
// cancel's grace, as a figure to read on this shared machine; returns it in milliseconds.
double TimedStop(IASIO* driver, const char* what);

// Checks `done` every millisecond until it holds; false if it still does not once the time is up.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs);
// Waits until the stream of `driver` has no live thread; false if it still has one at the end.
bool WaitForStreamThreadEnd(IASIO* driver, DWORD timeoutMs);
// Waits until the stream of `driver` has closed its pin.
bool WaitForPinClosed(IASIO* driver, DWORD timeoutMs);

struct SwitchRecord {
    int number;        // 1 for the first switch of the stream
    long index;        // the half the host was told to fill
    bool timeInfo;     // bufferSwitchTimeInfo (true) or bufferSwitch
    ASIOTime time;     // the record handed to bufferSwitchTimeInfo
    DWORD threadId;
};

struct HostOptions {
    bool timeInfo = true;       // answer kAsioSupportsTimeInfo with 1 and provide the callback
    bool supportsReset = true;  // answer kAsioSelectorSupported(kAsioResetRequest) with 1
    bool dsd = false;           // select the DSD I/O format before createBuffers
    long frames = 64;           // 32-bit words per channel and half
    std::vector<long> outputs = {0, 1};  // channel numbers of the output records, in order
    std::vector<long> inputs;            // input records, placed before the outputs
    // Pass createBuffers a callback record on a stack frame that ends with the call and is
    // overwritten right after, as some hosts do.
    bool recordOnStack = false;
};

class FakeHost {
public:
    FakeHost(IASIO* driver, HostOptions options);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // The host's word j of the output buffer of channel c at switch n.
    static uint32_t Pattern(int n, long c, size_t j) {
        return 0x80000000u | (static_cast<uint32_t>(n) << 16) | (static_cast<uint32_t>(c) << 12) |
               static_cast<uint32_t>(j & 0xFFF);
    }
    // What the device must receive as word w (0 or 1) of frame j of switch n's half: channel
    // w's word (byte-reversed in DSD), or the mode's silence when no record names channel w.
    uint32_t DeviceWord(int n, int w, size_t j) const;

    ASIOError createBuffers();
    long frames() const { return m_options.frames; }
    const HostOptions& options() const { return m_options; }

    int switchCount() const { return m_switches.load(); }
    std::vector<SwitchRecord> records() const;
    int resetRequests() const { return m_resets.load(); }
    // Waits until at least n switches have called the host.
    bool waitForSwitches(int n, DWORD timeoutMs) const;

    // Runs inside the callback, on the driver's thread, after the half has been filled.
    std::function<void(int number)> onSwitch;
    // Reads getSamplePosition from inside every callback, as some hosts do.
    bool positionInCallback = false;

    IASIO* driver() const { return m_driver; }

private:
    friend struct HostCallbacks;
    void onBufferSwitch(long index, bool timeInfo, const ASIOTime* time);
    long onMessage(long selector, long value);

    IASIO* m_driver;
    HostOptions m_options;
    ASIOCallbacks m_callbacks{};
    std::vector<ASIOBufferInfo> m_infos;
    std::vector<uint32_t*> m_outputs;  // host view of the output records' buffers, half 0
    std::vector<long> m_outputChannels;  // their channel numbers
    std::atomic<int> m_switches{0};
    std::atomic<int> m_resets{0};
    mutable std::mutex m_lock;
    std::vector<SwitchRecord> m_records;
};

// The simulated DAC, fresh, with the given clock.
qavsim::Dac& FreshDac(qavsim::Clock clock);

// Manual clock: lets the stream submit `count` writes, completing each but the last as soon as
// it is submitted, so that exactly one is in flight at the end.
testing::AssertionResult CompleteWritesInTurn(qavsim::Dac& dac, size_t count, DWORD timeoutMs = 2000);
// Completes the device's writes (manual clock) until `done` holds or the time runs out.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
// Calls stop on another thread while completing writes on this one; returns stop's duration
// in milliseconds (or a huge number if it never returned within timeoutMs).
double StopWhilePumping(IASIO* driver, DWORD timeoutMs = 5000);

// What the device must have received from one stream of `host`, from `first` on: write k
// carries the half of switch k (each switch that called the host, once, in order, whole), and
// then exactly 16 writes of the mode's silence. `switches` counts the host's switches of the
// stream; `firstSwitch` is the number the host gave the stream's first switch.
testing::AssertionResult ReceivedEverySwitch(const std::vector<qavsim::CapturedWrite>& writes, const FakeHost& host,
                                             size_t first, int firstSwitch, int switches);
// The same for a host's only stream: every write the device received, and nothing more.
inline testing::AssertionResult ReceivedEverySwitch(const std::vector<qavsim::CapturedWrite>& writes,
                                                    const FakeHost& host) {
    const size_t expected = static_cast<size_t>(host.switchCount()) + qav::stream::kDrainPackets;
    if (writes.size() != expected)
        return testing::AssertionFailure() << writes.size() << " writes for " << host.switchCount()
                                           << " switches and the drain";
    return ReceivedEverySwitch(writes, host, 0, 1, host.switchCount());
}

// Manual clock: starts the host's driver, lets the stream make `writes` writes, stops it and
// checks that the device received every switch of the stream (ReceivedEverySwitch).
testing::AssertionResult StreamAndStop(qavsim::Dac& dac, const FakeHost& host, size_t writes);

// The requests from pin creation on: what a stream looks like to the device.
std::vector<qavsim::LoggedRequest> StreamRequests();

// Handles the process holds, counted in the system's handle table.
size_t ProcessHandleCount();

}  // namespace qavtest
