// A whole host session with every call made on a stack only 4-byte aligned, as 32-bit hosts
// built by other compilers call: the checked DLL traps on any local it then misaligns.
#include "com/misaligned_call.h"

#if defined(__i386__)

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "com/clsid.h"
#include "com/driver_dll.h"

namespace {

using namespace stacktest;

// What was being called when a trap hit, for the report (the trap ends the process).
std::atomic<const char*> g_step{""};
// Both report values are atomic because the handler runs on whichever thread trapped, which may be
// the driver's own.
std::atomic<uint32_t> g_offset{0};

// A vectored handler sees every exception in the process, so this one prints only for an illegal
// instruction, the exception a compiled-in trap raises. It swallows nothing: the search goes on
// and the trap still ends the process.
LONG CALLBACK ReportTrap(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION) {
        std::fprintf(stderr, "trap in the driver during %s, ESP %u bytes past a 16-byte boundary\n",
                     g_step.load(), static_cast<unsigned>(g_offset.load()));
        // Flushed at once, since nothing after the trap can be relied on to do it.
        std::fflush(stderr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The host's side, also used on the driver's thread inside its callbacks.
struct Host {
    void* driver = nullptr;
    // The callbacks call back into the driver with this same offset.
    uint32_t offset = 0;
    bool timeInfo = true;
    long frames = 0;
    // Indexed by channel number, then by buffer half.
    uint32_t* outputs[2][2] = {};
    // Counted on the driver's thread while the test thread polls it, hence atomic.
    std::atomic<int> switches{0};
    std::atomic<int> positionsInCallback{0};
};
// ASIO callbacks carry no context pointer, so they reach the host through this global. It is set
// before the buffers are created and cleared after the driver's last release.
Host* g_host = nullptr;

// Writes the ramp 0, 1, 2 up to frames - 1 as 32-bit samples into one half of both channels. While
// frames is still 0 it touches no buffer, but once it is set the output pointers must be filled in
// too.
void Fill(long index) {
    for (int c = 0; c < 2; ++c)
        for (long j = 0; j < g_host->frames; ++j) g_host->outputs[c][index][j] = static_cast<uint32_t>(j);
}

// Asks the position from inside the callback, as some hosts do, on the same kind of stack.
void PositionFromCallback() {
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    if (Misaligned(g_host->offset).thiscallMethod(g_host->driver, kGetSamplePosition, {&position, &stamp}) ==
        static_cast<uint32_t>(ASE_OK))
        ++g_host->positionsInCallback;
}

void OnSwitch(long index, ASIOBool) {
    Fill(index);
    PositionFromCallback();
    // Counted last: when the test sees 8 switches, their fills and position calls are already
    // done.
    ++g_host->switches;
}

// The switch used when the host has time info; it does the same work and hands the driver's own
// ASIOTime back unchanged.
ASIOTime* OnSwitchTimeInfo(ASIOTime* time, long index, ASIOBool) {
    Fill(index);
    PositionFromCallback();
    ++g_host->switches;
    return time;
}

void OnRate(ASIOSampleRate) {}

long OnMessage(long selector, long value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        // The comparison yields 1 for the two selectors answered below and 0 for the others.
        return value == kAsioSupportsTimeInfo || value == kAsioEngineVersion;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        // Has to agree with the callback table, whose time info entry is null when this answers 0.
        return g_host->timeInfo ? 1 : 0;
    default:
        return 0;
    }
}

struct Case {
    uint32_t offset;
    bool timeInfo;
};

class StackAlignment : public testing::TestWithParam<Case> {
protected:
    // The 1 puts the handler at the head of the list, so the report is printed before other
    // handlers see the trap.
    void SetUp() override { m_handler = AddVectoredExceptionHandler(1, ReportTrap); }
    void TearDown() override { RemoveVectoredExceptionHandler(m_handler); }

    // For the IASIO methods proper, which take the object as thiscall does on 32-bit Windows. The
    // step is stored before the call, so that a trap inside it is reported under the right name.
    uint32_t call(const char* step, void* object, int slot, std::initializer_list<Arg> args) {
        g_step = step;
        return m_call.thiscallMethod(object, slot, args);
    }
    // For the IUnknown and IClassFactory methods, which are stdcall even on the driver object, so
    // AddRef and Release go through here and not through call.
    uint32_t com(const char* step, void* object, int slot, std::initializer_list<Arg> args) {
        g_step = step;
        return m_call.stdcallMethod(object, slot, args);
    }
    uint32_t exported(const char* name, std::initializer_list<Arg> args) {
        g_step = name;
        const void* fn = reinterpret_cast<const void*>(GetProcAddress(m_dll.module(), name));
        EXPECT_NE(fn, nullptr) << name;
        // A missing export gives 0xFFFFFFFF, which equals none of the results the tests expect.
        return fn ? m_call.function(fn, args) : ~0u;
    }

    Misaligned m_call{GetParam().offset};
    comtest::LoadedDll m_dll{comtest::SimDll()};
    void* m_handler = nullptr;
};

constexpr uint32_t kOk = static_cast<uint32_t>(ASE_OK);

TEST(MisalignedCall, SetsTheStackPointerAtTheCallAsAsked) {
    for (uint32_t offset : {0u, 4u, 8u, 12u}) {
        EXPECT_EQ(Misaligned(offset).function(reinterpret_cast<const void*>(qav_stack_at_call), {}) % 16, offset);
        // A long and a double take 4 + 8 = 12 bytes of stack. The offset must hold with them in
        // place: asked for 4, ESP % 16 is 4 with or without arguments.
        EXPECT_EQ(Misaligned(offset).function(reinterpret_cast<const void*>(qav_stack_at_call), {1L, 2.0}) % 16,
                  offset);
    }
}

TEST_P(StackAlignment, WholeHostSessionAndTheExports) {
    const Case c = GetParam();
    g_offset = c.offset;
    Host host;
    host.offset = c.offset;
    host.timeInfo = c.timeInfo;
    g_host = &host;

    void* factory = nullptr;
    // Asserted, not expected: the next call goes through the vtable of the returned pointer.
    ASSERT_EQ(exported("DllGetClassObject", {&CLSID_QavAsio, &IID_IClassFactory, &factory}),
              static_cast<uint32_t>(S_OK));
    void* driver = nullptr;
    ASSERT_EQ(com("CreateInstance", factory, kCreateInstance, {nullptr, &CLSID_QavAsio, &driver}),
              static_cast<uint32_t>(S_OK));
    com("IClassFactory::Release", factory, kRelease, {});
    host.driver = driver;
    void* unknown = nullptr;
    EXPECT_EQ(com("QueryInterface", driver, kQueryInterface, {&IID_IUnknown, &unknown}), static_cast<uint32_t>(S_OK));
    if (unknown) com("IUnknown::Release", unknown, kRelease, {});
    // The reference from QueryInterface has been given back, so one is left from CreateInstance:
    // AddRef makes 2, Release makes 1, and the last Release of the session makes 0.
    EXPECT_EQ(com("AddRef", driver, kAddRef, {}), 2u);
    EXPECT_EQ(com("Release", driver, kRelease, {}), 1u);

    ASSERT_EQ(call("init", driver, kInit, {nullptr}), static_cast<uint32_t>(ASIOTrue));
    char name[32] = {};
    call("getDriverName", driver, kGetDriverName, {name});
    EXPECT_STREQ(name, "QAV_DAC ASIO 1.03");
    EXPECT_EQ(call("getDriverVersion", driver, kGetDriverVersion, {}), 2u);
    char message[128] = {};
    call("getErrorMessage", driver, kGetErrorMessage, {message});
    long inputs = 0, outputs = 0;
    EXPECT_EQ(call("getChannels", driver, kGetChannels, {&inputs, &outputs}), kOk);
    EXPECT_EQ(outputs, 2);  // the simulated DAC's render pin: stereo
    EXPECT_EQ(inputs, 0);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    EXPECT_EQ(call("getBufferSize", driver, kGetBufferSize, {&minSize, &maxSize, &preferred, &granularity}), kOk);
    long inLatency = 0, outLatency = 0;
    EXPECT_EQ(call("getLatencies", driver, kGetLatencies, {&inLatency, &outLatency}), kOk);
    EXPECT_EQ(call("canSampleRate", driver, kCanSampleRate, {48000.0}), kOk);
    EXPECT_EQ(call("setSampleRate", driver, kSetSampleRate, {48000.0}), kOk);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(call("getSampleRate", driver, kGetSampleRate, {&rate}), kOk);
    EXPECT_EQ(rate, 48000.0);
    // The stream below is started after this call, so 44100 is the last rate asked for.
    EXPECT_EQ(call("setSampleRate", driver, kSetSampleRate, {44100.0}), kOk);
    ASIOClockSource clocks[2] = {};
    long numClocks = 2;  // the room given
    EXPECT_EQ(call("getClockSources", driver, kGetClockSources, {clocks, &numClocks}), kOk);
    EXPECT_EQ(call("setClockSource", driver, kSetClockSource, {0L}), kOk);
    for (long ch : {0L, 1L}) {
        ASIOChannelInfo info{};
        info.channel = ch;
        info.isInput = ASIOFalse;
        EXPECT_EQ(call("getChannelInfo", driver, kGetChannelInfo, {&info}), kOk);
    }
    // A yes from future is ASE_SUCCESS, a different value from the ASE_OK the other methods
    // return.
    EXPECT_EQ(call("future(kAsioCanTimeInfo)", driver, kFuture, {static_cast<long>(kAsioCanTimeInfo), nullptr}),
              static_cast<uint32_t>(ASE_SUCCESS));
    ASIOIoFormat format{};
    // The answer is not checked; the call is here for the stack it runs on.
    call("future(kAsioGetIoFormat)", driver, kFuture, {static_cast<long>(kAsioGetIoFormat), &format});
    call("outputReady", driver, kOutputReady, {});  // asked before buffers exist, as hosts probe it

    // Channel 1 listed first, as some hosts list them.
    ASIOBufferInfo infos[2] = {{ASIOFalse, 1, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks callbacks = {OnSwitch, OnRate, OnMessage, c.timeInfo ? OnSwitchTimeInfo : nullptr};
    ASSERT_EQ(call("createBuffers", driver, kCreateBuffers, {infos, 2L, preferred, &callbacks}), kOk);
    // Frames and outputs must both be set before start, because the callbacks use them from the
    // driver's thread.
    host.frames = preferred;
    // The list is in reverse channel order, so channel 0 takes its pointers from infos[1] and
    // channel 1 from infos[0].
    for (int ch = 0; ch < 2; ++ch)
        for (int half = 0; half < 2; ++half) host.outputs[ch][half] = static_cast<uint32_t*>(infos[1 - ch].buffers[half]);

    ASSERT_EQ(call("start", driver, kStart, {}), kOk);
    int positionsFromHost = 0;
    // Ends at 8 switches, or after at most 2000 rounds of 5 ms, so that a stream which never runs
    // fails the checks below instead of hanging the test.
    for (int waited = 0; host.switches < 8 && waited < 10000; waited += 5) {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        // A single refusal is no failure; one good answer over the whole loop is enough.
        if (call("getSamplePosition", driver, kGetSamplePosition, {&position, &stamp}) == kOk) ++positionsFromHost;
        Sleep(5);
    }
    EXPECT_EQ(call("stop", driver, kStop, {}), kOk);
    // At least 8, as more switches can arrive between the loop's end and stop.
    EXPECT_GE(host.switches.load(), 8);
    EXPECT_GT(positionsFromHost, 0);
    EXPECT_GT(host.positionsInCallback.load(), 0);
    EXPECT_EQ(call("disposeBuffers", driver, kDisposeBuffers, {}), kOk);
    EXPECT_EQ(com("Release", driver, kRelease, {}), 0u);
    g_host = nullptr;

    // The streaming thread hands its module reference back just after stop has seen it end.
    uint32_t canUnload = static_cast<uint32_t>(S_FALSE);
    // Starting from S_FALSE makes the loop ask at least once.
    for (int waited = 0; waited < 2000 && canUnload != static_cast<uint32_t>(S_OK); waited += 5) {
        canUnload = exported("DllCanUnloadNow", {});
        if (canUnload != static_cast<uint32_t>(S_OK)) Sleep(5);
    }
    EXPECT_EQ(canUnload, static_cast<uint32_t>(S_OK));
    EXPECT_EQ(exported("DllRegisterServer", {}), static_cast<uint32_t>(S_OK));
    EXPECT_EQ(exported("DllUnregisterServer", {}), static_cast<uint32_t>(S_OK));
}

// Carries the arguments in and the result out through the one pointer a thread procedure gets.
struct EntryCall {
    const void* entry;
    HMODULE module;
    uint32_t offset;
    uint32_t result;
};

DWORD WINAPI CallEntryPoint(void* p) {
    EntryCall* c = static_cast<EntryCall*>(p);
    c->result = Misaligned(c->offset).function(c->entry, {c->module, static_cast<unsigned long>(DLL_THREAD_ATTACH), nullptr});
    return 0;
}

// The loader calls the entry point (the runtime's startup, then DllMain) for every thread a
// process starts. A thread that has already attached may see it again: nothing is set up twice.
TEST(EntryPointStack, ThreadAttachOnANewThread) {
    comtest::LoadedDll dll(comtest::SimDll());
    // A module handle is the address the image is mapped at, so the PE headers can be read
    // straight from it.
    const BYTE* base = reinterpret_cast<const BYTE*>(dll.module());
    ASSERT_NE(base, nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    void* handler = AddVectoredExceptionHandler(1, ReportTrap);
    g_step = "the DLL's entry point (DLL_THREAD_ATTACH)";
    for (uint32_t offset : {4u, 8u, 12u}) {
        g_offset = offset;
        // AddressOfEntryPoint is relative to the image base. The result starts at 0, so a call
        // that never finished cannot pass for TRUE.
        EntryCall call{base + nt->OptionalHeader.AddressOfEntryPoint, dll.module(), offset, 0};
        HANDLE thread = CreateThread(nullptr, 0, CallEntryPoint, &call, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // The thread uses the loop's local call, so its end is awaited before the result is read.
        EXPECT_EQ(WaitForSingleObject(thread, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(thread);
        EXPECT_EQ(call.result, static_cast<uint32_t>(TRUE)) << "offset " << offset;
    }
    RemoveVectoredExceptionHandler(handler);
}

INSTANTIATE_TEST_SUITE_P(OffPerBoundary, StackAlignment,
                         testing::Values(Case{4, true}, Case{8, true}, Case{12, true}, Case{4, false},
                                         Case{12, false}),
                         [](const testing::TestParamInfo<Case>& p) {
                             // Gives names such as Esp4TimeInfo or Esp12PlainSwitch; they must be
                             // unique and hold no punctuation.
                             return "Esp" + std::to_string(p.param.offset) +
                                    (p.param.timeInfo ? "TimeInfo" : "PlainSwitch");
                         });

}  // namespace

#endif  // __i386__
