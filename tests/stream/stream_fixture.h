// What the streaming tests share beside the fake host: the simulated DAC driven write by write,
// waits with their bounds, and the check that the device received every switch of a stream.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "abi/asio_abi.h"
#include "dac.h"
#include "stream/stream.h"
#include "support/handle_count.h"
#include "support/driver_access.h"
#include "support/fake_host.h"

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

// Whether every heap of the process validates (WINEDEBUG=warn+heap makes a write after free or
// an overrun show here).
bool HeapsValid();

// The simulated DAC, fresh, with the given clock.
qavsim::Dac& FreshDac(qavsim::Clock clock);
// Makes the simulated DAC one device whose render pin's data ranges admit `channels` channels.
void UseDeviceWithChannels(qavsim::Dac& dac, ULONG channels);

// The driver object of a HostWithDriver, in a base of its own so that it is made before the
// FakeHost it is handed to and released after it, as when a test declares the two itself.
struct HeldDriver {
    Driver drv;
};

// Where most streaming tests begin, once they have set the simulated DAC up: a driver object as a
// host holds it, and a host of it with `options`. Neither touches the device, so the test sets the
// host's callbacks up first; initAndCreateBuffers() then inits the driver on the DAC as it stands
// and makes the host's buffers, and initAndStart() also starts the stream. Both call the object
// the host was handed, which a test may already have taken over from drv (drv.detach()).
class HostWithDriver : public HeldDriver, public FakeHost {
public:
    explicit HostWithDriver(HostOptions options = {}) : FakeHost(drv.get(), std::move(options)) {}
    // init returned ASIOTrue and createBuffers ASE_OK.
    testing::AssertionResult initAndCreateBuffers();
    // The same, and then start returned ASE_OK.
    testing::AssertionResult initAndStart();
};

// Manual clock: lets the stream submit `count` writes, completing each but the last as soon as
// it is submitted, so that exactly one is in flight at the end.
testing::AssertionResult CompleteWritesInTurn(qavsim::Dac& dac, size_t count, DWORD timeoutMs = 2000);
// Completes the device's writes (manual clock) until `done` holds or the time runs out.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
// Calls stop on another thread while completing writes on this one; returns stop's duration
// in milliseconds (or a huge number if it never returned within timeoutMs).
double StopWhilePumping(IASIO* driver, DWORD timeoutMs = 5000);

// What the device must have received from one stream of `host`, from `first` on: the first
// write carries half 1 as the host left it before start (FakeHost::halfOneBefore), write k after
// it the half of the stream's switch k (each switch that called the host, once, in order,
// whole), and then exactly 16 writes of the mode's silence. `switches` counts the host's
// switches of the stream; `firstSwitch` is the number the host gave the stream's first switch.
testing::AssertionResult ReceivedEverySwitch(const std::vector<qavsim::CapturedWrite>& writes, const FakeHost& host,
                                             size_t first, int firstSwitch, int switches);
// The same for a host's only stream: every write the device received, and nothing more.
inline testing::AssertionResult ReceivedEverySwitch(const std::vector<qavsim::CapturedWrite>& writes,
                                                    const FakeHost& host) {
    const size_t expected = 1 + static_cast<size_t>(host.switchCount()) + qav::stream::kDrainPackets;
    if (writes.size() != expected)
        return testing::AssertionFailure() << writes.size() << " writes for half 1, " << host.switchCount()
                                           << " switches and the drain";
    return ReceivedEverySwitch(writes, host, 0, 1, host.switchCount());
}

// Manual clock: starts the host's driver, lets the stream make `writes` writes, stops it and
// checks that the device received every switch of the stream (ReceivedEverySwitch).
testing::AssertionResult StreamAndStop(qavsim::Dac& dac, const FakeHost& host, size_t writes);

// The requests from pin creation on: what a stream looks like to the device.
std::vector<qavsim::LoggedRequest> StreamRequests();

}  // namespace qavtest
