/*
 * Drives the simulated DAC and the driver through streams for the tests and compares what the
 * device captured with what the host supplied. A test resets the one Dac instance, starts the
 * driver, completes writes one at a time, stops while completions keep coming, then hands the
 * captured writes to ReceivedEverySwitch. Under the manual clock a stream advances only as its
 * writes are completed, so there are two ways to wait: PumpUntil completes writes as it waits,
 * while WaitUntil only looks. Failed checks name the step or the word that went wrong.
 */
#include "stream/stream_fixture.h"

#include <chrono>
#include <cstring>
#include <cstdio>
#include <thread>

#include "asio/driver.h"
#include "com/clsid.h"
#include "support/driver_access.h"

namespace qavtest {

qavsim::Dac& FreshDac(qavsim::Clock clock) {
    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.reset();
    dac.setClock(clock);
    return dac;
}

void UseDeviceWithChannels(qavsim::Dac& dac, ULONG channels) {
    qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
    // Every data range of pin 0 is changed, so none is left with the default limit.
    for (qavsim::DataRangeDesc& range : device.pins[0].dataRanges) range.maximumChannels = channels;
    dac.setDevices({device});
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    qavsim::Dac& dac = qavsim::Dac::instance();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Sleeps only when there was no write to complete, so pending writes are completed without
        // delay.
        if (!dac.completeNextWrite()) Sleep(1);
    }
    return true;
}

double TimedStop(IASIO* driver, const char* what) {
    auto t0 = std::chrono::steady_clock::now();
    driver->stop();
    double ms = MsSince(t0);
    std::printf("%s: stop took %.1f ms (wait %lu ms, cancel grace %lu ms)\n", what, ms,
                static_cast<unsigned long>(qav::stream::kStopWaitMs),
                static_cast<unsigned long>(qav::stream::kCancelGraceMs));
    return ms;
}

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        Sleep(1);
    }
    return true;
}

bool HeapsValid() {
    HANDLE heaps[64];
    const DWORD n = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < n && i < 64; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
    // A count of 0 means the heaps could not be listed, which must not pass as valid.
    return n > 0;
}

bool WaitForStreamThreadEnd(IASIO* driver, DWORD timeoutMs) {
    return WaitUntil([driver] { return !DriverTestAccess::streamThreadAlive(driver); }, timeoutMs);
}

bool WaitForPinClosed(IASIO* driver, DWORD timeoutMs) {
    return WaitUntil([driver] { return DriverTestAccess::pin(driver) == nullptr; }, timeoutMs);
}

testing::AssertionResult CompleteWritesInTurn(qavsim::Dac& dac, size_t count, DWORD timeoutMs) {
    // With count 4, writes 1 to 3 are completed and write 4 is awaited but left in flight. k
    // counts from the first write since the DAC was reset, so this suits only the first stream;
    // timeoutMs bounds each wait, not the whole loop.
    for (size_t k = 1; k <= count; ++k) {
        if (!dac.waitForWrites(k, timeoutMs)) return testing::AssertionFailure() << "write " << k << " never came";
        if (k < count && !dac.completeNextWrite())
            return testing::AssertionFailure() << "write " << k << " could not be completed";
    }
    return testing::AssertionSuccess();
}

double StopWhilePumping(IASIO* driver, DWORD timeoutMs) {
    std::atomic<bool> stopped{false};
    auto t0 = std::chrono::steady_clock::now();
    double ms = 1e9;
    // stop waits for the drain, whose writes complete only while somebody pumps them, so it runs
    // on its own thread. ms is written before stopped is set and read after the join, so the two
    // threads never touch it at once.
    std::thread t([&] {
        driver->stop();
        ms = MsSince(t0);
        stopped = true;
    });
    // Nothing completes before stop has begun, so that the stream stops where the caller left it.
    WaitUntil([&] { return stopped.load() || !DriverTestAccess::running(driver); }, timeoutMs);
    PumpUntil([&] { return stopped.load(); }, timeoutMs);
    t.join();
    return ms;
}

testing::AssertionResult ReceivedEverySwitch(const std::vector<qavsim::CapturedWrite>& writes, const FakeHost& host,
                                             size_t first, int firstSwitch, int switches) {
    const size_t frames = static_cast<size_t>(host.frames());
    const size_t dataWrites = 1 + static_cast<size_t>(switches);
    // With first 0 and 6 switches, 7 data writes and 16 of drain make 23.
    const size_t expected = first + dataWrites + qav::stream::kDrainPackets;
    if (writes.size() < expected)
        return testing::AssertionFailure() << writes.size() - first << " writes for half 1, " << switches
                                           << " switches and the drain";
    const uint32_t silence = host.options().dsd ? 0xAAAAAAAAu : 0u;
    const int before = host.halfOneBefore(firstSwitch);
    for (size_t k = first; k < expected; ++k) {
        const qavsim::CapturedWrite& w = writes[k];
        if (w.data.size() != frames * 8) return testing::AssertionFailure() << "write " << k << " size " << w.data.size();
        // 0: half 1 as it was at start; d: the half of the stream's d-th switch.
        const size_t data = k - first;
        // With firstSwitch 7, data 1 is switch 7 and data 2 is switch 8.
        const int n = data == 0 ? before : firstSwitch + static_cast<int>(data) - 1;
        // A negative number from halfOneBefore makes the first write expected as silence.
        const bool hostWords = data < dataWrites && n >= 0;
        for (size_t j = 0; j < frames; ++j) {
            for (int word = 0; word < 2; ++word) {
                uint32_t got;
                // Frame 3, word 1 lies at byte (2 * 3 + 1) * 4 = 28.
                std::memcpy(&got, w.data.data() + (2 * j + word) * 4, 4);
                const uint32_t want = hostWords ? host.DeviceWord(n, word, j) : silence;
                if (got != want)
                    return testing::AssertionFailure()
                           << "write " << k << " frame " << j << " word " << word << ": " << std::hex << got
                           << " instead of " << want
                           << (data == 0 ? " (half 1 before start)" : data < dataWrites ? "" : " (silence)");
            }
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult HostWithDriver::initAndCreateBuffers() {
    const ASIOBool inited = driver()->init(nullptr);
    if (inited != ASIOTrue) return testing::AssertionFailure() << "init returned " << inited;
    const ASIOError made = createBuffers();
    if (made != ASE_OK) return testing::AssertionFailure() << "createBuffers returned " << made;
    return testing::AssertionSuccess();
}

testing::AssertionResult HostWithDriver::initAndStart() {
    testing::AssertionResult ready = initAndCreateBuffers();
    if (!ready) return ready;
    const ASIOError started = driver()->start();
    if (started != ASE_OK) return testing::AssertionFailure() << "start returned " << started;
    return testing::AssertionSuccess();
}

testing::AssertionResult StreamAndStop(qavsim::Dac& dac, const FakeHost& host, size_t writes) {
    ASIOError e = host.driver()->start();
    if (e != ASE_OK) return testing::AssertionFailure() << "start returned " << e;
    testing::AssertionResult made = CompleteWritesInTurn(dac, writes);
    // Stops before looking at made, so that a failed run does not leave the stream running.
    StopWhilePumping(host.driver());
    if (!made) return made;
    return ReceivedEverySwitch(dac.writes(), host);
}

std::vector<qavsim::LoggedRequest> StreamRequests() {
    std::vector<qavsim::LoggedRequest> all = qavsim::Dac::instance().requests(), out;
    bool started = false;
    for (const auto& r : all) {
        if (r.kind == qavsim::Req::CreatePin) started = true;
        // Position queries are dropped so that they cannot shift the fixed indexes the order test
        // checks, such as reqs[3] for the first write.
        if (started && r.kind != qavsim::Req::GetPosition) out.push_back(r);
    }
    return out;
}

}  // namespace qavtest
