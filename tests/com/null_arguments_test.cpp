// A host's null pointers and short records, passed to every IASIO operation of the
// simulator-backed DLL created through its class factory as a host creates it: each call
// returns ASE_InvalidParameter (or, for the two without a result, returns) and writes nothing,
// in each state a host can be in when it makes the call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com/clsid.h"
#include "com/driver_dll.h"

using namespace comtest;

namespace {

// Everything a case may hand the driver to write into. Filled with a pattern first: after a
// refused call it must still hold only the pattern.
struct Scratch {
    long longs[4];
    ASIOSampleRate rate;
    ASIOClockSource clocks[2];
    ASIOSamples position;
    ASIOTimeStamp stamp;
    ASIOBufferInfo infos[2];
};
constexpr unsigned char kPattern = 0x5A;

bool Untouched(const Scratch& s) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
    for (size_t i = 0; i < sizeof s; ++i)
        if (bytes[i] != kPattern) return false;
    return true;
}

// The host side of a stream, enough for the driver to run one.
void OnSwitch(long, ASIOBool) {}
void OnRate(ASIOSampleRate) {}
long OnMessage(long selector, long, void*, double*) { return 0; }
ASIOTime* OnSwitchTimeInfo(ASIOTime* time, long, ASIOBool) { return time; }
ASIOCallbacks g_callbacks{OnSwitch, OnRate, OnMessage, OnSwitchTimeInfo};

enum class State { Created, Opened, Buffers, Streaming };
const char* Name(State s) {
    switch (s) {
    case State::Created: return "created";
    case State::Opened: return "after init";
    case State::Buffers: return "with buffers";
    case State::Streaming: return "streaming";
    }
    return "?";
}

// Brings a new driver object into a state. 64 frames: the stream stops within a few
// milliseconds when the object is released.
void Enter(IASIO* driver, State state) {
    if (state == State::Created) return;
    ASSERT_EQ(driver->init(nullptr), ASIOTrue) << "the simulated DAC's default device";
    if (state == State::Opened) return;
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 2, 64, &g_callbacks), ASE_OK);
    if (state == State::Buffers) return;
    ASSERT_EQ(driver->start(), ASE_OK);
}

struct Case {
    const char* call;
    std::function<long(IASIO*, Scratch&)> run;
    long expected = ASE_InvalidParameter;
    // createBuffers while a stream runs is refused first for the time it came at.
    long whileStreaming = ASE_InvalidParameter;
};

constexpr long kReturned = 0x7E57;  // the operations without a result returned

std::vector<Case> Cases() {
    ASIOIoFormat* noFormat = nullptr;
    return {
        {"getDriverName(null)", [](IASIO* d, Scratch&) { d->getDriverName(nullptr); return kReturned; }, kReturned,
         kReturned},
        {"getErrorMessage(null)", [](IASIO* d, Scratch&) { d->getErrorMessage(nullptr); return kReturned; },
         kReturned, kReturned},
        {"getChannels(null, out)", [](IASIO* d, Scratch& s) { return d->getChannels(nullptr, &s.longs[1]); }},
        {"getChannels(in, null)", [](IASIO* d, Scratch& s) { return d->getChannels(&s.longs[0], nullptr); }},
        {"getLatencies(null, out)", [](IASIO* d, Scratch& s) { return d->getLatencies(nullptr, &s.longs[1]); }},
        {"getLatencies(in, null)", [](IASIO* d, Scratch& s) { return d->getLatencies(&s.longs[0], nullptr); }},
        {"getBufferSize(null, ...)",
         [](IASIO* d, Scratch& s) { return d->getBufferSize(nullptr, &s.longs[1], &s.longs[2], &s.longs[3]); }},
        {"getBufferSize(., null, ...)",
         [](IASIO* d, Scratch& s) { return d->getBufferSize(&s.longs[0], nullptr, &s.longs[2], &s.longs[3]); }},
        {"getBufferSize(., ., null, .)",
         [](IASIO* d, Scratch& s) { return d->getBufferSize(&s.longs[0], &s.longs[1], nullptr, &s.longs[3]); }},
        {"getBufferSize(..., null)",
         [](IASIO* d, Scratch& s) { return d->getBufferSize(&s.longs[0], &s.longs[1], &s.longs[2], nullptr); }},
        {"getSampleRate(null)", [](IASIO* d, Scratch&) { return d->getSampleRate(nullptr); }},
        {"getClockSources(null, room 2)",
         [](IASIO* d, Scratch& s) {
             long room = 2;
             return d->getClockSources(nullptr, &room) == ASE_InvalidParameter && room == 2 ? ASE_InvalidParameter
                                                                                            : ASE_OK;
         }},
        {"getClockSources(clocks, null)", [](IASIO* d, Scratch& s) { return d->getClockSources(s.clocks, nullptr); }},
        {"getClockSources(clocks, room 0)",
         [](IASIO* d, Scratch& s) {
             long room = 0;
             return d->getClockSources(s.clocks, &room) == ASE_InvalidParameter && room == 0 ? ASE_InvalidParameter
                                                                                             : ASE_OK;
         }},
        {"getClockSources(clocks, room -1)",
         [](IASIO* d, Scratch& s) {
             long room = -1;
             return d->getClockSources(s.clocks, &room) == ASE_InvalidParameter && room == -1 ? ASE_InvalidParameter
                                                                                              : ASE_OK;
         }},
        {"getSamplePosition(null, stamp)",
         [](IASIO* d, Scratch& s) { return d->getSamplePosition(nullptr, &s.stamp); }},
        {"getSamplePosition(position, null)",
         [](IASIO* d, Scratch& s) { return d->getSamplePosition(&s.position, nullptr); }},
        {"getChannelInfo(null)", [](IASIO* d, Scratch&) { return d->getChannelInfo(nullptr); }},
        {"createBuffers(null, 2, ...)",
         [](IASIO* d, Scratch&) { return d->createBuffers(nullptr, 2, 64, &g_callbacks); }, ASE_InvalidParameter,
         ASE_InvalidMode},
        {"createBuffers(infos, 2, ..., null)",
         [](IASIO* d, Scratch& s) { return d->createBuffers(s.infos, 2, 64, nullptr); }, ASE_InvalidParameter,
         ASE_InvalidMode},
        {"future(kAsioSetIoFormat, null)",
         [noFormat](IASIO* d, Scratch&) { return d->future(kAsioSetIoFormat, noFormat); }},
        {"future(kAsioGetIoFormat, null)",
         [noFormat](IASIO* d, Scratch&) { return d->future(kAsioGetIoFormat, noFormat); }},
        // The record is not read: every format is asked about the same way.
        {"future(kAsioCanDoIoFormat, null)",
         [noFormat](IASIO* d, Scratch&) { return d->future(kAsioCanDoIoFormat, noFormat); }, ASE_SUCCESS,
         ASE_SUCCESS},
    };
}

class NullArguments : public testing::Test {
protected:
    void SetUp() override { m_dll = std::make_unique<LoadedDll>(SimDll()); }
    void TearDown() override { m_dll.reset(); }

    IASIO* Create() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(m_dll->getClassObject(CLSID_QavAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        if (!factory) return nullptr;
        IASIO* driver = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_QavAsio, reinterpret_cast<void**>(&driver)), S_OK);
        factory->Release();
        return driver;
    }

    std::unique_ptr<LoadedDll> m_dll;
};

TEST_F(NullArguments, EveryOperationRefusesThemAndWritesNothingInEveryState) {
    for (State state : {State::Created, State::Opened, State::Buffers, State::Streaming}) {
        for (const Case& c : Cases()) {
            SCOPED_TRACE(std::string(c.call) + ", " + Name(state));
            // A new object for each call: a refused createBuffers also disposes the buffers.
            IASIO* driver = Create();
            ASSERT_NE(driver, nullptr);
            Enter(driver, state);
            Scratch scratch;
            std::memset(&scratch, kPattern, sizeof scratch);
            EXPECT_EQ(c.run(driver, scratch), state == State::Streaming ? c.whileStreaming : c.expected);
            EXPECT_TRUE(Untouched(scratch)) << "the driver wrote into what the host passed";
            // The object still works: the call changed nothing a host would see.
            long in = 0, out = 0;
            EXPECT_EQ(driver->getChannels(&in, &out), ASE_OK);
            EXPECT_EQ(driver->Release(), 0u);
        }
    }
}

// The one clock source goes into the room the host gave, and no further.
TEST_F(NullArguments, ClockSourcesFillOnlyTheRoomGiven) {
    IASIO* driver = Create();
    ASSERT_NE(driver, nullptr);
    for (long room : {1L, 2L}) {
        SCOPED_TRACE("room " + std::to_string(room));
        Scratch scratch;
        std::memset(&scratch, kPattern, sizeof scratch);
        long count = room;
        EXPECT_EQ(driver->getClockSources(scratch.clocks, &count), ASE_OK);
        EXPECT_EQ(count, 1);
        EXPECT_STREQ(scratch.clocks[0].name, "Internal");
        const auto* after = reinterpret_cast<const unsigned char*>(&scratch.clocks[1]);
        for (size_t i = 0; i < sizeof scratch.clocks[1]; ++i) ASSERT_EQ(after[i], kPattern) << "byte " << i;
    }
    EXPECT_EQ(driver->Release(), 0u);
}

}  // namespace
