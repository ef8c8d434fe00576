// Nothing on the streaming path allocates: a stream runs for a few thousand periods while
// every malloc, calloc and realloc of the program is counted (operator new ends in malloc),
// and none may come from the streaming thread once the stream is primed.
//
// The C library's functions and the seam's DeviceIoControl are wrapped at link time
// (cmake/tests.cmake: -Wl,--wrap). The simulated DAC stands where the kernel driver is and
// allocates for its own bookkeeping on the caller's thread: while the streaming thread is inside
// the device, its allocations are the device's.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "asio/driver.h"
#include "com/clsid.h"
#include "dac.h"

namespace {

std::atomic<DWORD> g_streamThread{0};  // learnt at the first buffer switch
std::atomic<bool> g_counting{false};
std::atomic<long> g_streamAllocations{0};
std::atomic<long> g_deviceCalls{0};  // counted requests of the streaming thread
// How deep the streaming thread is inside the device. Not thread_local: MinGW's emulated TLS
// allocates on first use, from inside the allocator it would be counting.
std::atomic<int> g_streamInDevice{0};

bool OnStreamThread() { return GetCurrentThreadId() == g_streamThread.load(std::memory_order_relaxed); }

bool Counted() { return g_counting.load(std::memory_order_relaxed) && OnStreamThread(); }

void CountAllocation() {
    if (Counted() && g_streamInDevice.load(std::memory_order_relaxed) == 0) g_streamAllocations.fetch_add(1);
}

}  // namespace

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t size) {
    CountAllocation();
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    CountAllocation();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, size_t size) {
    CountAllocation();
    return __real_realloc(p, size);
}

BOOL __real__ZN3qav5devio15DeviceIoControlEPvmS1_mS1_mPmP11_OVERLAPPED(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD,
                                                                       LPDWORD, LPOVERLAPPED);
BOOL __wrap__ZN3qav5devio15DeviceIoControlEPvmS1_mS1_mPmP11_OVERLAPPED(HANDLE h, DWORD code, LPVOID in,
                                                                       DWORD inSize, LPVOID out, DWORD outSize,
                                                                       LPDWORD returned, LPOVERLAPPED ov) {
    const bool stream = OnStreamThread();
    if (stream && Counted()) g_deviceCalls.fetch_add(1);
    if (stream) ++g_streamInDevice;
    BOOL ok = __real__ZN3qav5devio15DeviceIoControlEPvmS1_mS1_mPmP11_OVERLAPPED(h, code, in, inSize, out, outSize,
                                                                               returned, ov);
    if (stream) --g_streamInDevice;
    return ok;
}
}

namespace {

constexpr int kPrimingSwitches = 8;   // the thread's start-up and first periods are not counted
constexpr int kCountedSwitches = 3000;

std::atomic<int> g_switches{0};
bool g_timeInfo = false;

// A host that allocates nothing: it counts, and turns the counting on and off.
void OnSwitch() {
    int n = ++g_switches;
    if (n == 1) g_streamThread = GetCurrentThreadId();
    if (n == kPrimingSwitches) g_counting = true;
    if (n == kPrimingSwitches + kCountedSwitches) g_counting = false;
}
void HostBufferSwitch(long, ASIOBool) { OnSwitch(); }
ASIOTime* HostBufferSwitchTimeInfo(ASIOTime* params, long, ASIOBool) {
    OnSwitch();
    return params;
}
void HostRateChanged(ASIOSampleRate) {}
long HostMessage(long selector, long value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioSupportsTimeInfo;
    if (selector == kAsioSupportsTimeInfo) return g_timeInfo;
    return 0;
}
ASIOCallbacks g_callbacks = {HostBufferSwitch, HostRateChanged, HostMessage, HostBufferSwitchTimeInfo};

struct Case {
    const char* name;
    bool dsd;
    bool timeInfo;
};

class NoAllocation : public testing::TestWithParam<Case> {};

// The counting itself works: an allocation on a watched thread is seen (and one made through
// operator new too, which ends in the wrapped malloc).
TEST(NoAllocationProbe, SeesAnAllocationOnTheWatchedThread) {
    g_streamAllocations = 0;
    g_streamThread = GetCurrentThreadId();
    g_counting = true;
    void* volatile block = std::malloc(16);  // volatile: the compiler may not drop the pair
    const long afterMalloc = g_streamAllocations.load();
    std::free(block);
    int* volatile object = new int(1);
    delete object;
    g_counting = false;
    g_streamThread = 0;
    EXPECT_EQ(afterMalloc, 1) << "malloc";
    EXPECT_EQ(g_streamAllocations.load(), 2) << "operator new";
}

TEST_P(NoAllocation, StreamingThreadAllocatesNothingAfterPriming) {
    const Case& c = GetParam();
    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.reset();
    dac.setClock(qavsim::Clock::Immediate);  // thousands of periods in well under a second
    g_switches = 0;
    g_streamThread = 0;
    g_streamAllocations = 0;
    g_deviceCalls = 0;
    g_timeInfo = c.timeInfo;

    HRESULT hr = S_OK;
    CUnknown* object = ASIOQAV_DAC::CreateInstance(nullptr, &hr);
    ASSERT_NE(object, nullptr);
    IASIO* asio = nullptr;
    object->InnerQueryInterface(CLSID_QavAsio, reinterpret_cast<void**>(&asio));
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    if (c.dsd) {
        ASIOIoFormat format = {};
        format.FormatType = kASIODSDFormat;
        ASSERT_EQ(asio->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
        ASSERT_EQ(asio->setSampleRate(2822400.0), ASE_OK);
    }
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(asio->createBuffers(infos, 2, c.dsd ? 64 * qav::stream::kDsdMode.samplesPerWord : 64, &g_callbacks), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    for (int waited = 0; g_switches < kPrimingSwitches + kCountedSwitches + 2 && waited < 20000; waited += 5) Sleep(5);
    asio->stop();
    g_counting = false;
    asio->disposeBuffers();
    asio->Release();

    ASSERT_GE(g_switches.load(), kPrimingSwitches + kCountedSwitches) << "the stream did not run long enough";
    EXPECT_EQ(g_streamAllocations.load(), 0) << "allocations by the driver on the streaming thread";
    // The device's requests did go through the wrapper: a write for every counted period.
    EXPECT_GE(g_deviceCalls.load(), kCountedSwitches);
}

INSTANTIATE_TEST_SUITE_P(Modes, NoAllocation,
                         testing::Values(Case{"Pcm", false, false}, Case{"PcmTimeInfo", false, true},
                                         Case{"Dsd", true, false}, Case{"DsdTimeInfo", true, true}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
