/*
 * Plays the host for the streaming tests: it hands the driver its callbacks, fills the output
 * buffers at each switch with a pattern made from switch number, channel and frame, and records
 * the switch. The callbacks carry no context, so they find the FakeHost through one global
 * pointer. createBuffers has to come before streaming, because it notes the buffers that the
 * switches fill. The free functions drive the simulated DAC, wait with a time limit, and compare
 * the captured writes with the same pattern, worked out again by DeviceWord.
 */
#include "stream/fake_host.h"

#include <winternl.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <thread>

#include "asio/driver.h"
#include "com/clsid.h"
#include "support/driver_access.h"

namespace qavtest {

namespace {
// Holds one host at a time, the one constructed last. It is atomic because callbacks can read it
// on the driver's thread while the test thread changes it.
std::atomic<FakeHost*> g_host{nullptr};

// The record lives in this frame only.
__attribute__((noinline)) ASIOError CreateWithRecordOnStack(IASIO* driver, ASIOBufferInfo* infos, long count,
                                                            long size, const ASIOCallbacks& callbacks) {
    // The driver gets the address of a copy that ends with this call. A driver that kept the
    // pointer instead of the contents would later call through dead stack memory.
    ASIOCallbacks record = callbacks;
    return driver->createBuffers(infos, count, size, &record);
}

// Fills the stack below the caller with a pattern that no code address has.
__attribute__((noinline)) void OverwriteStack() {
    // volatile stops the compiler from dropping writes that nothing reads.
    volatile uint8_t junk[8192];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xCC;
}
}  // namespace

// Plain C callbacks, as a host hands them over.
struct HostCallbacks {
    static void bufferSwitch(long index, ASIOBool) {
        // With no host registered, a callback does nothing.
        if (FakeHost* h = g_host.load()) h->onBufferSwitch(index, false, nullptr);
    }
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool) {
        if (FakeHost* h = g_host.load()) h->onBufferSwitch(index, true, params);
        return params;
    }
    static void sampleRateDidChange(ASIOSampleRate) {}
    static long asioMessage(long selector, long value, void*, double*) {
        FakeHost* h = g_host.load();
        return h ? h->onMessage(selector, value) : 0;
    }
};

FakeHost::FakeHost(IASIO* driver, HostOptions options) : m_driver(driver), m_options(std::move(options)) {
    m_callbacks.bufferSwitch = HostCallbacks::bufferSwitch;
    m_callbacks.sampleRateDidChange = HostCallbacks::sampleRateDidChange;
    m_callbacks.asioMessage = HostCallbacks::asioMessage;
    // A host without time information leaves the member null, as some do.
    m_callbacks.bufferSwitchTimeInfo = m_options.timeInfo ? HostCallbacks::bufferSwitchTimeInfo : nullptr;
    // Comes after the callbacks and options are in place, as from here on a callback can reach
    // this object.
    g_host = this;
}

FakeHost::~FakeHost() {
    FakeHost* self = this;
    // Clears the pointer only if it still names this host, so a newer host stays registered. The
    // exchange needs a local variable because it overwrites its expected value when it fails.
    g_host.compare_exchange_strong(self, nullptr);
}

ASIOError FakeHost::createBuffers() {
    if (m_options.dsd) {
        ASIOIoFormat format{};
        format.FormatType = kASIODSDFormat;
        // The format is chosen before the buffers are created, because the size passed below
        // depends on it.
        m_driver->future(kAsioSetIoFormat, &format);
    }
    m_infos.clear();
    for (long ch : m_options.inputs) m_infos.push_back({ASIOTrue, ch, {nullptr, nullptr}});
    for (long ch : m_options.outputs) m_infos.push_back({ASIOFalse, ch, {nullptr, nullptr}});
    // ASIO counts DSD in one-bit samples, and frames counts 32-bit words for each channel: 64
    // frames become 2048 samples.
    long size = m_options.dsd ? m_options.frames * 32 : m_options.frames;
    ASIOError e;
    if (m_options.recordOnStack) {
        e = CreateWithRecordOnStack(m_driver, m_infos.data(), static_cast<long>(m_infos.size()), size, m_callbacks);
        OverwriteStack();
    } else {
        e = m_driver->createBuffers(m_infos.data(), static_cast<long>(m_infos.size()), size, &m_callbacks);
    }
    m_outputs.clear();
    m_outputChannels.clear();
    for (const ASIOBufferInfo& info : m_infos) {
        if (info.isInput) continue;
        // Only the first half's address is kept, since onBufferSwitch reaches the second half by
        // an offset from it. Inputs are left out, as the host writes nothing to them.
        m_outputs.push_back(static_cast<uint32_t*>(info.buffers[0]));
        m_outputChannels.push_back(info.channelNum);
    }
    return e;
}

// Gives the word the device should receive for switch n at frame j, where w is 0 or 1 within the
// frame. DSD words are expected with their bytes reversed.
uint32_t FakeHost::DeviceWord(int n, int w, size_t j) const {
    for (long c : m_outputChannels)
        if (c == w) return m_options.dsd ? __builtin_bswap32(Pattern(n, c, j)) : Pattern(n, c, j);
    // A channel the host did not open must carry silence, which in DSD is a run of 0xAA bytes and
    // not zero.
    return m_options.dsd ? 0xAAAAAAAAu : 0u;
}

void FakeHost::onBufferSwitch(long index, bool timeInfo, const ASIOTime* time) {
    // Switches are numbered from 1, and the new number is stored only at the end, once the record
    // is in place.
    int n = m_switches.load() + 1;
    size_t frames = static_cast<size_t>(m_options.frames);
    for (size_t b = 0; b < m_outputs.size(); ++b) {
        // Index 0 selects the first half and index 1 the second: with 64 frames the second begins
        // at word 64.
        uint32_t* half = m_outputs[b] + static_cast<size_t>(index) * frames;
        for (size_t j = 0; j < frames; ++j) half[j] = Pattern(n, m_outputChannels[b], j);
    }
    SwitchRecord r{n, index, timeInfo, {}, GetCurrentThreadId()};
    if (time) r.time = *time;
    // The values read are dropped; what counts is that the driver is called back from inside its
    // own callback.
    if (positionInCallback) {
        ASIOSamples pos;
        ASIOTimeStamp stamp;
        m_driver->getSamplePosition(&pos, &stamp);
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_records.push_back(r);
    }
    // Stored after the record is added, so a thread that sees n switches in waitForSwitches also
    // finds n records. onSwitch runs later still, so such a thread can wake before it has
    // finished.
    m_switches = n;
    if (onSwitch) onSwitch(n);
}

long FakeHost::onMessage(long selector, long value) {
    switch (selector) {
    case kAsioSelectorSupported:
        // Whether a reset request is supported follows the test's options, which lets a test play
        // a host that cannot be reset.
        return value == kAsioResetRequest ? (m_options.supportsReset ? 1 : 0) : 1;
    case kAsioSupportsTimeInfo:
        return m_options.timeInfo ? 1 : 0;
    case kAsioResetRequest:
        ++m_resets;
        return 1;
    default:
        return 0;
    }
}

std::vector<SwitchRecord> FakeHost::records() const {
    // Returns a copy made under the lock, because switches may add records while the caller reads.
    std::lock_guard<std::mutex> g(m_lock);
    return m_records;
}

bool FakeHost::waitForSwitches(int n, DWORD timeoutMs) const {
    return WaitUntil([&] { return m_switches.load() >= n; }, timeoutMs);
}

qavsim::Dac& FreshDac(qavsim::Clock clock) {
    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.reset();
    // The clock is set after the reset, which puts the device back to its defaults.
    dac.setClock(clock);
    return dac;
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    qavsim::Dac& dac = qavsim::Dac::instance();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Pending writes are completed one after another without a pause; the thread sleeps only
        // when there is none.
        if (!dac.completeNextWrite()) Sleep(1);
    }
    return true;
}

double TimedStop(IASIO* driver, const char* what) {
    auto t0 = std::chrono::steady_clock::now();
    // Stop runs on the calling thread, so nothing here completes writes in the meantime, unlike in
    // StopWhilePumping.
    driver->stop();
    double ms = MsSince(t0);
    std::printf("%s: stop took %.1f ms (wait %lu ms, cancel grace %lu ms)\n", what, ms,
                static_cast<unsigned long>(qav::stream::kStopWaitMs),
                static_cast<unsigned long>(qav::stream::kCancelGraceMs));
    return ms;
}

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the time, so one that already holds succeeds even with a
    // timeout of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        Sleep(1);
    }
    return true;
}

bool WaitForStreamThreadEnd(IASIO* driver, DWORD timeoutMs) {
    return WaitUntil([driver] { return !DriverTestAccess::streamThreadAlive(driver); }, timeoutMs);
}

bool WaitForPinClosed(IASIO* driver, DWORD timeoutMs) {
    return WaitUntil([driver] { return DriverTestAccess::pin(driver) == nullptr; }, timeoutMs);
}

testing::AssertionResult CompleteWritesInTurn(qavsim::Dac& dac, size_t count, DWORD timeoutMs) {
    for (size_t k = 1; k <= count; ++k) {
        if (!dac.waitForWrites(k, timeoutMs)) return testing::AssertionFailure() << "write " << k << " never came";
        // The last write is left pending: with a count of 4, three are completed and the fourth is
        // only waited for.
        if (k < count && !dac.completeNextWrite())
            return testing::AssertionFailure() << "write " << k << " could not be completed";
    }
    return testing::AssertionSuccess();
}

double StopWhilePumping(IASIO* driver, DWORD timeoutMs) {
    std::atomic<bool> stopped{false};
    auto t0 = std::chrono::steady_clock::now();
    double ms = 1e9;
    // stop may wait for writes that only this thread completes, so it runs on a thread of its own.
    std::thread t([&] {
        driver->stop();
        ms = MsSince(t0);
        stopped = true;
    });
    // Nothing completes before stop has begun, so that the stream stops where the caller left it.
    WaitUntil([&] { return stopped.load() || !DriverTestAccess::running(driver); }, timeoutMs);
    // The time limit holds for each of the two waits but not for the join, which waits until stop
    // has returned.
    PumpUntil([&] { return stopped.load(); }, timeoutMs);
    t.join();
    return ms;
}

// Checks that the writes from index first on carry the halves of successive switches, followed by
// the silent drain packets. With first 1, firstSwitch 1 and 5 switches, writes 1 to 5 must match
// switches 1 to 5, and the next kDrainPackets writes must be silent. Writes beyond those are not
// looked at.
testing::AssertionResult ReceivedEverySwitch(const std::vector<qavsim::CapturedWrite>& writes, const FakeHost& host,
                                             size_t first, int firstSwitch, int switches) {
    const size_t frames = static_cast<size_t>(host.frames());
    const size_t expected = first + static_cast<size_t>(switches) + qav::stream::kDrainPackets;
    if (writes.size() < expected)
        return testing::AssertionFailure() << writes.size() - first << " writes for " << switches
                                           << " switches and the drain";
    const uint32_t silence = host.options().dsd ? 0xAAAAAAAAu : 0u;
    for (size_t k = first; k < expected; ++k) {
        const qavsim::CapturedWrite& w = writes[k];
        if (w.data.size() != frames * 8) return testing::AssertionFailure() << "write " << k << " size " << w.data.size();
        const size_t data = k - first;  // 0 for the half of the stream's first switch
        const int n = firstSwitch + static_cast<int>(data);
        for (size_t j = 0; j < frames; ++j) {
            for (int word = 0; word < 2; ++word) {
                uint32_t got;
                // The two channels alternate word by word, so word 1 of frame 3 starts at byte (2
                // x 3 + 1) x 4 = 28. Copying avoids assuming that the bytes are aligned.
                std::memcpy(&got, w.data.data() + (2 * j + word) * 4, 4);
                const uint32_t want = data < static_cast<size_t>(switches) ? host.DeviceWord(n, word, j) : silence;
                if (got != want)
                    return testing::AssertionFailure()
                           << "write " << k << " frame " << j << " word " << word << ": " << std::hex << got
                           << " instead of " << want << (data < static_cast<size_t>(switches) ? "" : " (silence)");
            }
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult StreamAndStop(qavsim::Dac& dac, const FakeHost& host, size_t writes) {
    ASIOError e = host.driver()->start();
    if (e != ASE_OK) return testing::AssertionFailure() << "start returned " << e;
    testing::AssertionResult made = CompleteWritesInTurn(dac, writes);
    // The stream is stopped even when a write never came, so that a failed test does not leave it
    // running; that first failure is then the one returned.
    StopWhilePumping(host.driver());
    if (!made) return made;
    return ReceivedEverySwitch(dac.writes(), host);
}

std::vector<qavsim::LoggedRequest> StreamRequests() {
    std::vector<qavsim::LoggedRequest> all = qavsim::Dac::instance().requests(), out;
    bool started = false;
    for (const auto& r : all) {
        // Requests made before the first pin was created are dropped, and position queries are
        // dropped throughout, so a test compares only the stream's other requests.
        if (r.kind == qavsim::Req::CreatePin) started = true;
        if (started && r.kind != qavsim::Req::GetPosition) out.push_back(r);
    }
    return out;
}

size_t ProcessHandleCount() {
    std::vector<BYTE> buffer(1 << 20);
    ULONG needed = 0;
    NTSTATUS status;
    // The table covers the handles of the whole system, so its size is not known beforehand; the
    // buffer doubles until the table fits.
    while ((status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16), buffer.data(),
                                              static_cast<ULONG>(buffer.size()), &needed)) ==
           static_cast<NTSTATUS>(0xC0000004L))  // STATUS_INFO_LENGTH_MISMATCH
        buffer.resize(buffer.size() * 2);
    // Zero stands for a failed query, so a caller comparing two counts should first check that
    // they are not zero.
    if (status < 0) return 0;
    auto* info = reinterpret_cast<SYSTEM_HANDLE_INFORMATION*>(buffer.data());
    size_t n = 0;
    DWORD pid = GetCurrentProcessId();
    for (ULONG i = 0; i < info->Count; ++i)
        if (info->Handle[i].OwnerPid == pid) ++n;
    return n;
}

}  // namespace qavtest
