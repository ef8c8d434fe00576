// The one fake ASIO host of the tests: it finds and creates the driver as hosts do (or is given
// one), hands it a callback record of plain __cdecl functions, as a host does, records what the driver calls back, and, given a driver, creates
// its buffers and fills the half it is handed at every buffer switch with a pattern that names
// the switch, the output channel and the frame, so that every word the device receives can be
// traced back to the switch that wrote it. The callbacks reach the most recently constructed
// FakeHost alive.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "abi/asio_abi.h"

namespace qavtest {

struct SwitchRecord {
    int number;        // 1 for the host's first switch (the count goes on over its streams)
    long index;        // the half the host was told to fill
    bool timeInfo;     // bufferSwitchTimeInfo (true) or bufferSwitch
    ASIOTime time;     // the record handed to bufferSwitchTimeInfo
    DWORD threadId;
};

struct HostOptions {
    bool timeInfo = true;       // answer kAsioSupportsTimeInfo with 1 and provide the callback
    bool supportsReset = true;  // answer kAsioSelectorSupported(kAsioResetRequest) with 1
    // Answer kAsioSelectorSupported(kAsioBufferSizeChange) with 1 and accept the change.
    bool supportsSizeChange = false;
    // Answer kAsioSelectorSupported(kAsioOverload) with 1 and count the overloads (overloads()).
    bool supportsOverload = false;
    bool dsd = false;           // select the DSD I/O format before createBuffers
    long frames = 64;           // 32-bit words per channel and half
    std::vector<long> outputs = {0, 1};  // channel numbers of the output records, in order
    std::vector<long> inputs;            // input records, placed before the outputs
    // Pass createBuffers a callback record on a stack frame that ends with the call and is
    // overwritten right after, as some hosts do.
    bool recordOnStack = false;
    // Set this rate (after the format, before createBuffers) unless it is already the current
    // one; 0 leaves the rate alone.
    double rate = 0;
};

struct HostMessage {
    long selector;
    long value;
    void* message;
    double* opt;
    bool operator==(const HostMessage& o) const {
        return selector == o.selector && value == o.value && message == o.message && opt == o.opt;
    }
};

class FakeHost {
public:
    FakeHost(IASIO* driver, HostOptions options);
    // A host that only hands its record over (to createBuffers calls the test makes itself),
    // answering `timeInfoAnswer` to the time-info question.
    explicit FakeHost(long timeInfoAnswer = 1);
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

    // Selects the format, sets the rate as the options say, and creates the buffers.
    ASIOError createBuffers();
    // Fills half 1 of every output before start, as hosts do, with the pattern of switch number
    // kBeforeStart.
    void fillBeforeStart();
    static constexpr int kBeforeStart = 0;
    // The number of the switch whose pattern half 1 held when the switch numbered `firstSwitch`
    // began (kBeforeStart for fillBeforeStart), or -1 when nothing was written there since
    // createBuffers: what the first write of a stream whose first switch is `firstSwitch` carries.
    int halfOneBefore(int firstSwitch) const;
    long frames() const { return m_options.frames; }
    const HostOptions& options() const { return m_options; }

    int switchCount() const { return m_switches.load(); }
    std::vector<SwitchRecord> records() const;
    int resetRequests() const { return m_resets.load(); }
    // kAsioOverload messages, which the driver sends from its streaming thread; they are counted
    // here, not kept in `messages`.
    int overloads() const { return m_overloads.load(); }
    // For each overload, the number of the host's latest switch when it came.
    std::vector<int> overloadsAfter() const;
    // Waits until at least n switches have called the host.
    bool waitForSwitches(int n, DWORD timeoutMs) const;

    // Runs inside the callback, on the driver's thread, after the half has been filled.
    std::function<void(int number)> onSwitch;
    // Reads getSamplePosition from inside every callback, as some hosts do.
    bool positionInCallback = false;

    IASIO* driver() const { return m_driver; }

    // The record the host hands createBuffers.
    ASIOCallbacks callbacks{};
    // Every asioMessage call and every sampleRateDidChange, in order. Read them while no stream
    // of this host runs (the driver's thread adds reset requests).
    std::vector<HostMessage> messages;
    std::vector<DWORD> messageThreads;  // the thread of each entry of `messages`
    std::vector<double> rateChanges;

private:
    friend struct HostCallbacks;
    void onBufferSwitch(long index, bool timeInfo, const ASIOTime* time);
    long onMessage(long selector, long value, void* message, double* opt);

    IASIO* m_driver;
    HostOptions m_options;
    std::vector<ASIOBufferInfo> m_infos;
    std::vector<uint32_t*> m_outputs;  // host view of the output records' buffers, half 0
    // Switch count at createBuffers and at the latest fillBeforeStart (-1: none since).
    int m_createdAfter = 0;
    int m_filledAfter = -1;
    std::vector<long> m_outputChannels;  // their channel numbers
    std::atomic<int> m_switches{0};
    std::atomic<int> m_resets{0};
    std::atomic<int> m_overloads{0};
    std::vector<int> m_overloadsAfter;  // under m_lock
    mutable std::mutex m_lock;
    std::vector<SwitchRecord> m_records;
    FakeHost* m_previous;  // the host the callbacks reach again once this one is gone
};

// A host's way to the driver: the subkey of HKLM\SOFTWARE\ASIO with the driver's name, its class
// id, and the file its class key names, which hosts check exists. False when it is not listed.
bool FindDriver(CLSID* clsid, std::wstring* inprocPath);
// CoCreateInstance(clsid, ..., clsid) as hosts do: the class id is also IASIO's interface id.
// Null on failure.
IASIO* CreateDriver(const CLSID& clsid);

// The size getBufferSize offers; this driver offers one size, so minimum and maximum are checked
// to be the same.
long OfferedBufferSize(IASIO* driver);

}  // namespace qavtest
