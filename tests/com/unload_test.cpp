// A host that gives up on a stream and unloads the driver at once: the streaming thread keeps
// the module loaded until it has ended, DllCanUnloadNow says so meanwhile, and the heaps stay
// valid.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "com/clsid.h"
#include "com/driver_dll.h"

using namespace comtest;

namespace {

// The host's callback hangs at its third switch for longer than stop waits.
constexpr DWORD kHangMs = 1500;
std::atomic<int> g_switches{0};
HANDLE g_inside = nullptr;    // set when the hanging switch begins
HANDLE g_returned = nullptr;  // set when it returns into the driver

void OnSwitch(long, ASIOBool) {
    if (++g_switches == 3) {
        SetEvent(g_inside);
        Sleep(kHangMs);
        SetEvent(g_returned);
    }
}
void OnRate(ASIOSampleRate) {}
long OnMessage(long, long, void*, double*) { return 0; }

bool AllHeapsValid() {
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    if (n == 0 || n > 64) return false;
    for (DWORD i = 0; i < n; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
    return true;
}

double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Unload, FreeLibraryRightAfterAGivenUpStopLeavesTheThreadItsModule) {
    // A copy of its own, so that no other test's load keeps the module in.
    TempDir dir;
    const std::wstring path = dir.copy(SimDll(), L"qavasio_unload.dll");
    g_inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    auto getClassObject = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    auto canUnloadNow =
        reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_TRUE(getClassObject && canUnloadNow);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_QavAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IASIO* asio = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_QavAsio, reinterpret_cast<void**>(&asio)), S_OK);
    factory->Release();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = {OnSwitch, OnRate, OnMessage, nullptr};
    ASSERT_EQ(asio->createBuffers(infos, 2, 256, &callbacks), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_EQ(WaitForSingleObject(g_inside, 5000), WAIT_OBJECT_0);

    // Stop gives the thread up; the host disposes, releases and unloads at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(asio->stop(), ASE_OK);
    std::printf("given-up stop took %.1f ms\n", MsSince(t0));
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(WaitForSingleObject(g_returned, 0), WAIT_TIMEOUT) << "the callback still hangs";
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a streaming thread still runs module code";
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(path.c_str()), module) << "the thread keeps the module loaded";

    // The callback returns into the driver's code; the thread ends and only then the module
    // goes.
    ASSERT_EQ(WaitForSingleObject(g_returned, 5000), WAIT_OBJECT_0);
    bool unloaded = false;
    for (int waited = 0; waited < 5000 && !unloaded; waited += 10) {
        unloaded = GetModuleHandleW(path.c_str()) == nullptr;
        if (!unloaded) Sleep(10);
    }
    EXPECT_TRUE(unloaded) << "the thread gave its module reference back as it ended";
    EXPECT_EQ(g_switches.load(), 3) << "no switch after the stop";
    EXPECT_TRUE(AllHeapsValid());
    CloseHandle(g_inside);
    CloseHandle(g_returned);
}

TEST(Unload, CanUnloadNowOnceTheStreamHasEnded) {
    LoadedDll dll(SimDll());
    ASSERT_NE(dll.module(), nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(dll.getClassObject(CLSID_QavAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IASIO* asio = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_QavAsio, reinterpret_cast<void**>(&asio)), S_OK);
    factory->Release();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = {[](long, ASIOBool) {}, OnRate, OnMessage, nullptr};
    ASSERT_EQ(asio->createBuffers(infos, 2, 256, &callbacks), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    EXPECT_EQ(dll.canUnloadNow(), S_FALSE);
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->Release(), 0u);
    // The thread hands its module reference back just after stop has seen it end.
    HRESULT hr = S_FALSE;
    for (int waited = 0; waited < 2000 && hr != S_OK; waited += 5) {
        hr = dll.canUnloadNow();
        if (hr != S_OK) Sleep(5);
    }
    EXPECT_EQ(hr, S_OK);
}

}  // namespace
