// A seeded random host with several threads: every IASIO method with plausible and implausible
// arguments, some from two or three threads at once, callbacks that stop, sleep, ask for the
// position or return early, the last Release on a host thread or inside the callback, and
// faults of the simulated DAC in half of the sequences. After each sequence: no call over its
// bound, no switch after a stop returned, the device's capture only the host's words and
// silence, the heaps valid, the handle count back to its baseline, and nothing left that keeps
// the device or the module.
//
// QAV_RANDOM_HOST_SEQUENCES sets how many sequences run (default 200; a longer mode is a larger
// number), QAV_RANDOM_HOST_SEED the first sequence's seed; a failure names the seed that
// repeats it.
#include <gtest/gtest.h>

#include "ks/ks_types.h"

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "stream/stream_fixture.h"
#include "support/driver_access.h"

using qavsim::Clock;
using qavsim::Req;
using namespace qavtest;

namespace {

// A host's word of output channel c, as the host writes it into every frame of both halves.
uint32_t HostWord(long c) { return 0x5C3A0000u | (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(c); }
uint32_t Reversed(uint32_t w) { return __builtin_bswap32(w); }

// Any call longer than this has hung: calls may queue behind one another's stop, each bounded.
constexpr double kCallBoundMs = kHangMs;

// The harness uses Windows' own locks and threads: winpthreads keeps an event for a std::mutex
// that has been waited on (libstdc++ never destroys it) and caches per-thread events, which a
// handle count cannot tell from a leak of the driver's.
class SlimLock {
public:
    void lock() { AcquireSRWLockExclusive(&m_lock); }
    void unlock() { ReleaseSRWLockExclusive(&m_lock); }
    void lock_shared() { AcquireSRWLockShared(&m_lock); }
    void unlock_shared() { ReleaseSRWLockShared(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

template <class Lock>
struct Held {
    explicit Held(Lock& l) : lock(l) { lock.lock(); }
    ~Held() { lock.unlock(); }
    Lock& lock;
};

struct SharedHeld {
    explicit SharedHeld(SlimLock& l) : lock(l) { lock.lock_shared(); }
    ~SharedHeld() { lock.unlock_shared(); }
    SlimLock& lock;
};

class WinThread {
public:
    explicit WinThread(std::function<void()> f) : m_f(std::move(f)) {
        m_h = CreateThread(nullptr, 0, &WinThread::run, this, 0, nullptr);
    }
    ~WinThread() { join(); }
    WinThread(const WinThread&) = delete;
    WinThread& operator=(const WinThread&) = delete;
    void join() {
        if (!m_h) return;
        WaitForSingleObject(m_h, INFINITE);
        CloseHandle(m_h);
        m_h = nullptr;
    }

private:
    static DWORD WINAPI run(LPVOID self) {
        static_cast<WinThread*>(self)->m_f();
        return 0;
    }
    std::function<void()> m_f;
    HANDLE m_h = nullptr;
};

unsigned long EnvNumber(const char* name, unsigned long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

// What every sequence shares with its callbacks; one sequence runs at a time.
struct Sequence {
    IASIO* driver = nullptr;
    std::atomic<uint64_t> clock{0};  // one tick per switch and per returned stop
    std::atomic<int> startsBegun{0};
    std::atomic<int> startsReturned{0};
    // The callback's choices, drawn once per sequence.
    int stopInCallbackPercent = 0;
    int sleepPercent = 0;
    bool longSleep = false;        // one switch sleeps past the stop's wait
    std::atomic<bool> longSleepDone{false};
    std::atomic<bool> releaseInCallback{false};  // the next switch makes the last Release
    std::atomic<bool> released{false};
    std::atomic<uint32_t> callbackRandom{1};

    struct Switch {
        uint64_t tick;
        int startsBegun;
    };
    struct StopReturn {
        uint64_t tick;
        int startsAtEntry;
    };
    // Guards the records below.
    SlimLock lock;
    std::vector<Switch> switches;
    std::vector<StopReturn> stops;   // stops made while no start was under way
    std::vector<std::string> overlong;  // calls over their bound
    double longestCallMs = 0;
};

std::atomic<Sequence*> g_sequence{nullptr};
// Held by a host thread while it fills buffers it created (exclusive) and while it disposes
// (shared).
SlimLock g_buffersInUse;

uint32_t NextCallbackRandom(Sequence& s) {
    uint32_t x = s.callbackRandom.load();
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.callbackRandom.store(x);
    return x;
}

void OnSwitch() {
    Sequence* current = g_sequence.load();
    if (!current) return;
    Sequence& s = *current;
    {
        Held<SlimLock> g(s.lock);
        s.switches.push_back({s.clock.fetch_add(1) + 1, s.startsBegun.load()});
    }
    if (s.releaseInCallback.exchange(false)) {
        s.released = true;
        s.driver->Release();
        return;
    }
    const uint32_t r = NextCallbackRandom(s);
    if (s.longSleep && !s.longSleepDone.exchange(true)) {
        Sleep(qav::stream::kStopWaitMs + qav::stream::kCancelGraceMs + 200);
        return;
    }
    if (static_cast<int>(r % 100) < s.sleepPercent) Sleep(r % 7);
    if (static_cast<int>((r >> 8) % 100) < s.stopInCallbackPercent) s.driver->stop();
    if ((r >> 16) % 8 == 0) {
        ASIOSamples pos;
        ASIOTimeStamp stamp;
        s.driver->getSamplePosition(&pos, &stamp);
    }
    if ((r >> 20) % 32 == 0) s.driver->start();  // refused inside the callback
}

void CbSwitch(long, ASIOBool) { OnSwitch(); }
ASIOTime* CbSwitchTimeInfo(ASIOTime* t, long, ASIOBool) {
    OnSwitch();
    return t;
}
void CbRate(ASIOSampleRate) {}
long CbMessage(long selector, long value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioResetRequest ? 1 : 0;
    if (selector == kAsioSupportsTimeInfo) return 1;
    return 0;
}
long CbNoTimeInfo(long selector, long value, void*, double*) {
    return selector == kAsioSupportsTimeInfo ? 0 : CbMessage(selector, value, nullptr, nullptr);
}
ASIOCallbacks g_timeInfoCallbacks = {CbSwitch, CbRate, CbMessage, CbSwitchTimeInfo};
// A host without time information leaves the member null.
ASIOCallbacks g_plainCallbacks = {CbSwitch, CbRate, CbNoTimeInfo, nullptr};

// One host thread's calls. Buffers a host creates it fills with its words at once; a host does
// not free buffers while it writes them, so fills exclude disposes (`buffersInUse`).
class HostThread {
public:
    HostThread(Sequence& s, SlimLock& buffersInUse, uint32_t seed)
        : m_s(s), m_buffersInUse(buffersInUse), m_rng(seed) {}

    void run(int calls) {
        for (int i = 0; i < calls; ++i) {
            oneCall();
            if (pick(4) == 0) Sleep(pick(15));
        }
    }

private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_rng); }

    template <class F>
    auto timed(const char* what, F f) {
        auto t0 = std::chrono::steady_clock::now();
        auto result = f();
        const double ms = MsSince(t0);
        Held<SlimLock> g(m_s.lock);
        m_s.longestCallMs = std::max(m_s.longestCallMs, ms);
        if (ms > kCallBoundMs) m_s.overlong.push_back(std::string(what) + " took " + std::to_string(ms) + " ms");
        return result;
    }

    void createBuffers() {
        IASIO* d = m_s.driver;
        std::vector<ASIOBufferInfo> infos;
        long size = 0;
        long a = 0, b = 0, g = 0;
        d->getBufferSize(&a, &b, &size, &g);
        switch (pick(8)) {
        case 0:
            size = static_cast<long>(pick(5000)) - 10;  // implausible sizes too
            break;
        case 1:
            size = 33;
            break;
        default:
            break;
        }
        const uint32_t shape = pick(10);
        if (shape == 0) {
            infos.push_back({ASIOFalse, 16, {}});  // no such channel
        } else if (shape == 1) {
            for (long c = 0; c < 17; ++c) infos.push_back({ASIOFalse, c % 16, {}});  // one too many
        } else if (shape == 2) {
            // no records at all
        } else {
            if (pick(3) == 0) infos.push_back({ASIOTrue, 0, {}});
            infos.push_back({ASIOFalse, 0, {}});
            if (pick(6) != 0) infos.push_back({ASIOFalse, 1, {}});
            if (pick(4) == 0) infos.push_back({ASIOFalse, 5, {}});
        }
        // Some hosts pass a record that lives only for the call.
        ASIOCallbacks onStack = pick(2) ? g_timeInfoCallbacks : g_plainCallbacks;
        ASIOCallbacks* cb = pick(3) == 0 ? &g_plainCallbacks : &g_timeInfoCallbacks;
        if (pick(4) == 0) cb = &onStack;
        Held<SlimLock> filling(m_buffersInUse);
        ASIOError e = timed("createBuffers", [&] {
            return d->createBuffers(infos.data(), static_cast<long>(infos.size()), size, cb);
        });
        if (e != ASE_OK) return;
        // Every frame of both halves of each output, with the host's word of its channel.
        long frames = 0;
        for (const ASIOBufferInfo& info : infos) {
            if (info.isInput || !info.buffers[0]) continue;
            if (!frames) frames = static_cast<uint32_t*>(info.buffers[1]) - static_cast<uint32_t*>(info.buffers[0]);
            std::fill_n(static_cast<uint32_t*>(info.buffers[0]), 2 * frames, HostWord(info.channelNum));
        }
    }

    void oneCall() {
        IASIO* d = m_s.driver;
        switch (pick(24)) {
        case 0:
            timed("init", [&] { return d->init(nullptr); });
            break;
        case 1:
        case 2:
        case 3:
            createBuffers();
            break;
        case 4:
        case 5: {
            SharedHeld notFilling(m_buffersInUse);
            timed("disposeBuffers", [&] { return d->disposeBuffers(); });
            break;
        }
        case 6:
        case 7:
        case 8:
            m_s.startsBegun.fetch_add(1);
            timed("start", [&] { return d->start(); });
            m_s.startsReturned.fetch_add(1);
            break;
        case 9:
        case 10:
        case 11: {
            // A stop with no start under way or begun meanwhile ends every switch.
            const int begun = m_s.startsBegun.load();
            const bool quiet = begun == m_s.startsReturned.load();
            timed("stop", [&] { return d->stop(); });
            Held<SlimLock> g(m_s.lock);
            const uint64_t tick = m_s.clock.fetch_add(1) + 1;
            if (quiet && m_s.startsBegun.load() == begun) m_s.stops.push_back({tick, begun});
            break;
        }
        case 12: {
            ASIOSamples pos;
            ASIOTimeStamp stamp;
            timed("getSamplePosition", [&] { return d->getSamplePosition(&pos, &stamp); });
            break;
        }
        case 13: {
            long mn, mx, pref, gran, in, out;
            timed("getBufferSize", [&] { return d->getBufferSize(&mn, &mx, &pref, &gran); });
            timed("getLatencies", [&] { return d->getLatencies(&in, &out); });
            timed("getChannels", [&] { return d->getChannels(&in, &out); });
            break;
        }
        case 14: {
            ASIOChannelInfo info{};
            info.channel = static_cast<long>(pick(20)) - 2;
            info.isInput = pick(2);
            timed("getChannelInfo", [&] { return d->getChannelInfo(&info); });
            break;
        }
        case 15: {
            static const double rates[] = {44100.0, 48000.0, 96000.0, 2822400.0, 0.0, -1.0,
                                           std::numeric_limits<double>::quiet_NaN(), 1e12};
            const double rate = rates[pick(8)];
            if (pick(2))
                timed("setSampleRate", [&] { return d->setSampleRate(rate); });
            else
                timed("canSampleRate", [&] { return d->canSampleRate(rate); });
            ASIOSampleRate now;
            timed("getSampleRate", [&] { return d->getSampleRate(&now); });
            break;
        }
        case 16: {
            ASIOClockSource clocks[4];
            long n = 4;
            timed("getClockSources", [&] { return d->getClockSources(clocks, &n); });
            timed("setClockSource", [&] { return d->setClockSource(static_cast<long>(pick(3))); });
            break;
        }
        case 17: {
            ASIOIoFormat format{};
            format.FormatType = pick(4) == 0 ? long{kASIODSDFormat} : (pick(8) == 0 ? 7L : long{kASIOPCMFormat});
            timed("future(set I/O format)", [&] { return d->future(kAsioSetIoFormat, &format); });
            break;
        }
        case 18: {
            ASIOIoFormat format{};
            timed("future(get I/O format)", [&] { return d->future(kAsioGetIoFormat, &format); });
            timed("future(time code)", [&] {
                return d->future(pick(2) ? kAsioEnableTimeCodeRead : kAsioDisableTimeCodeRead, nullptr);
            });
            timed("future(unknown)", [&] { return d->future(0x7777, nullptr); });
            break;
        }
        case 19: {
            char name[32], text[128];
            d->getDriverName(name);
            d->getErrorMessage(text);
            timed("getDriverVersion", [&] { return d->getDriverVersion(); });
            timed("outputReady", [&] { return d->outputReady(); });
            break;
        }
        case 20: {
            // The host holds a second reference for a moment, as COM wrappers do.
            timed("AddRef", [&] { return d->AddRef(); });
            timed("Release", [&] { return d->Release(); });
            break;
        }
        default: {
            long a, b, c, e;
            d->getBufferSize(&a, &b, &c, &e);
            break;
        }
        }
    }

    Sequence& m_s;
    SlimLock& m_buffersInUse;
    std::mt19937 m_rng;
};

// The device's faults a sequence may have, one of them in half the sequences.
struct FaultCase {
    Req kind;
    DWORD error;
    bool pendForever;
    bool late;          // every request of the kind completes 2 to 21 ms late
    bool removeDevice;
    uint32_t nthUpTo;   // the nth request, n drawn from 1 to this (0: every request)
};
const FaultCase kFaultCases[] = {
    {Req::WriteStream, ERROR_GEN_FAILURE, false, false, false, 40},  // a write refused
    {Req::WriteStream, 0, true, false, false, 40},                   // a write that never completes
    {Req::WriteStream, 0, false, true, false, 0},                    // writes late
    {Req::GetPosition, ERROR_GEN_FAILURE, false, false, false, 0},
    {Req::SetState, ERROR_GEN_FAILURE, false, false, false, 3},
    {Req::WriteStream, 0, false, false, true, 60},                   // the device pulled mid-stream
    {Req::DacControl, ERROR_GEN_FAILURE, false, false, false, 0},
};

qavsim::Fault RandomFault(std::mt19937& rng, Req* kind) {
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    const FaultCase& c = kFaultCases[pick(sizeof kFaultCases / sizeof kFaultCases[0])];
    *kind = c.kind;
    qavsim::Fault f;
    f.error = c.error;
    f.pendForever = c.pendForever;
    f.removeDevice = c.removeDevice;
    if (c.nthUpTo) f.nth = 1 + static_cast<int>(pick(c.nthUpTo));
    if (c.late) f.completeLateMs = 2 + pick(20);
    return f;
}

testing::AssertionResult CaptureIsHostWordsAndSilence(const std::vector<qavsim::CapturedWrite>& writes) {
    const uint32_t allowed[] = {0u,          0xAAAAAAAAu,           HostWord(0),          HostWord(1),
                                Reversed(HostWord(0)), Reversed(HostWord(1))};
    for (size_t k = 0; k < writes.size(); ++k) {
        const std::vector<BYTE>& d = writes[k].data;
        for (size_t i = 0; i + 4 <= d.size(); i += 4) {
            uint32_t w;
            std::memcpy(&w, d.data() + i, 4);
            if (std::find(std::begin(allowed), std::end(allowed), w) == std::end(allowed))
                return testing::AssertionFailure() << "write " << k << " word " << i / 4 << " is " << std::hex << w;
        }
    }
    return testing::AssertionSuccess();
}

// One sequence; returns false once a check failed (the caller stops there).
// The handles the warm-up ended with, to name what a sequence left behind.
std::vector<HANDLE> g_baselineHandles;

bool RunSequence(uint32_t seed, size_t handleBaseline) {
    SCOPED_TRACE(testing::Message() << "QAV_RANDOM_HOST_SEED=" << seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };

    qavsim::Dac& dac = FreshDac(pick(4) == 0 ? Clock::Immediate : Clock::RealTime);
    if (pick(2) == 0) {
        Req kind = Req::WriteStream;
        qavsim::Fault f = RandomFault(rng, &kind);
        dac.setFault(kind, f);
    }

    Sequence s;
    s.stopInCallbackPercent = pick(3) == 0 ? 2 : 0;
    s.sleepPercent = static_cast<int>(pick(30));
    s.longSleep = pick(25) == 0;
    s.callbackRandom = seed | 1;
    g_sequence = &s;
    Driver made;
    s.driver = made.detach();
    s.driver->init(nullptr);

    const int threads = 1 + static_cast<int>(pick(3));
    {
        std::vector<std::unique_ptr<WinThread>> hosts;
        for (int t = 0; t < threads; ++t) {
            const uint32_t threadSeed = static_cast<uint32_t>(rng());
            const int calls = 8 + static_cast<int>(pick(20));
            hosts.push_back(std::make_unique<WinThread>(
                [&s, threadSeed, calls] { HostThread(s, g_buffersInUse, threadSeed).run(calls); }));
        }
    }  // joined

    // The last Release: on this thread, or inside the callback of a stream started for it.
    auto t0 = std::chrono::steady_clock::now();
    bool inCallback = false;
    if (pick(3) == 0) {
        s.driver->disposeBuffers();
        ASIOBufferInfo out[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        long a, b, size, g;
        s.driver->getBufferSize(&a, &b, &size, &g);
        bool started = false;
        if (s.driver->createBuffers(out, 2, size, &g_timeInfoCallbacks) == ASE_OK) {
            s.startsBegun.fetch_add(1);
            started = s.driver->start() == ASE_OK;
            s.startsReturned.fetch_add(1);
        }
        if (started) {
            // Handed to the callback only once start has returned: a host releases from its
            // callback a driver it no longer calls.
            s.releaseInCallback = true;
            WaitUntil([&] { return s.released.load() || !qav::stream::StreamThreadsAlive(); },
                      static_cast<DWORD>(kCallBoundMs));
        }
    }
    // Unless the callback took it (a stream a fault ended never calls back), the reference is
    // released here.
    if (s.releaseInCallback.exchange(false) || !s.released.load()) {
        s.released = true;
        s.driver->Release();
    } else {
        inCallback = true;
    }
    const bool ended = WaitUntil([] { return !qav::stream::StreamThreadsAlive(); }, static_cast<DWORD>(kCallBoundMs));
    const double releaseMs = MsSince(t0);
    g_sequence = nullptr;

    bool ok = true;
    auto check = [&](bool good, const testing::Message& what) {
        if (!good) {
            ADD_FAILURE() << what;
            ok = false;
        }
    };
    check(ended, testing::Message() << "a streaming thread still lives " << releaseMs << " ms after the last Release"
                                    << (inCallback ? " (made inside the callback)" : ""));
    for (const std::string& o : s.overlong) check(false, testing::Message() << o);
    for (const Sequence::StopReturn& stop : s.stops)
        for (const Sequence::Switch& sw : s.switches)
            check(!(sw.tick > stop.tick && sw.startsBegun == stop.startsAtEntry),
                  testing::Message() << "a switch (tick " << sw.tick << ") after a stop returned (tick " << stop.tick
                                     << ")");
    check(dac.openHandleCount() == 0, testing::Message() << dac.openHandleCount() << " device handles left open");
    check(DllCanUnloadNow() == S_OK, testing::Message() << "DllCanUnloadNow says the module is in use");
    testing::AssertionResult capture = CaptureIsHostWordsAndSilence(dac.writes());
    check(static_cast<bool>(capture), testing::Message() << capture.message());
    check(HeapsValid(), testing::Message() << "a heap is damaged");
    if (handleBaseline) {
        const size_t handles = ProcessHandleCountSettled(handleBaseline + kWineOnDemandHandles);
        check(handles <= handleBaseline + kWineOnDemandHandles,
              testing::Message() << "process handles " << handleBaseline << " -> " << handles << ", new: "
                                 << NewHandleKinds(g_baselineHandles, ProcessHandles()));
    }
    static double longest = 0;
    if (s.longestCallMs > longest) {
        longest = s.longestCallMs;
        std::printf("seed %u: longest call so far %.1f ms (%d host threads, %zu switches)\n", seed, longest, threads,
                    s.switches.size());
    }
    return ok;
}

TEST(RandomHost, SequencesOfCallsFromSeveralThreadsLeaveNothingBehind) {
    const unsigned long count = EnvNumber("QAV_RANDOM_HOST_SEQUENCES", 200);
    const uint32_t firstSeed = static_cast<uint32_t>(EnvNumber("QAV_RANDOM_HOST_SEED", 21000));
    // What the process creates once (the device's clock threads, the first waits on the
    // harness's locks, Wine's own objects) is made by the first sequences, which are checked
    // for everything but the handle count; from then on each sequence must end with the count
    // the warm-up ended with.
    constexpr unsigned long kWarmUp = 5;
    size_t baseline = 0;
    auto t0 = std::chrono::steady_clock::now();
    unsigned long done = 0;
    for (; done < count + kWarmUp; ++done) {
        if (!RunSequence(firstSeed + static_cast<uint32_t>(done), baseline)) break;
        if (done + 1 == kWarmUp) {
            Sleep(50);
            g_baselineHandles = ProcessHandles();
            baseline = g_baselineHandles.size();
        }
    }
    std::printf("random host: %lu of %lu sequences (%lu of them warm-up) from seed %u in %.1f s, %zu handles\n",
                done, count + kWarmUp, kWarmUp, firstSeed, MsSince(t0) / 1000.0, baseline);
    RecordProperty("sequences", static_cast<int>(done));
}

}  // namespace
