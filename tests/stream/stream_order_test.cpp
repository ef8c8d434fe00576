// What the device receives: the requests of a stream in order, and every word of its writes.
#include <gtest/gtest.h>

#include "ks/ks_types.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "support/driver_access.h"
#include "stream/stream_fixture.h"
#include "stream/stream.h"

using qavsim::Clock;
using qavsim::Req;
using namespace qavtest;

namespace {

struct StreamCase {
    const char* name;
    bool dsd;
    double rate;
    DWORD formatRate;
    DWORD control;
};

class StreamOrder : public testing::TestWithParam<StreamCase> {};

// One manual-clock stream from start to stop, checked request by request and word by word.
TEST_P(StreamOrder, DeviceSeesFormatControlRunDataEndDrainStop) {
    const StreamCase& c = GetParam();
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    HostOptions o;
    o.dsd = c.dsd;
    HostWithDriver host(o);
    ASSERT_TRUE(host.initAndCreateBuffers());
    // After the I/O format is chosen (createBuffers does it): the device's rates depend on it.
    ASSERT_EQ(host.drv->setSampleRate(c.rate), ASE_OK);
    ASSERT_EQ(host.drv->start(), ASE_OK);

    // The pin was created with the 58-byte format behind the connect and data format records.
    std::vector<BYTE> record = dac.lastPinCreateRecord();
    const size_t formatAt = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
    ASSERT_EQ(record.size(), formatAt + 58);
    if (sizeof(void*) == 4) {
        EXPECT_EQ(record.size(), 186u);
    }
    WAVEFORMATEXTENSIBLE x;
    std::memcpy(&x, record.data() + formatAt, sizeof x);
    EXPECT_EQ(x.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(x.Format.nSamplesPerSec, c.formatRate);
    EXPECT_EQ(x.Format.nAvgBytesPerSec, c.formatRate * 4);
    EXPECT_EQ(x.Format.cbSize, 40);

    const size_t dataWrites = 6;
    ASSERT_TRUE(CompleteWritesInTurn(dac, dataWrites));
    ASSERT_TRUE(host.waitForSwitches(static_cast<int>(dataWrites), 2000));
    EXPECT_EQ(dac.writes().size(), dataWrites) << "one write in flight";
    const double stopMs = StopWhilePumping(host.drv.get());
    std::printf("%s: stop with the drain took %.1f ms\n", c.name, stopMs);
    EXPECT_LT(stopMs, kHangMs);
    EXPECT_EQ(DriverTestAccess::pin(host.drv.get()), nullptr);

    // Request order: pin, one control word, run, writes, one end word, 16 writes, stop, close.
    std::vector<qavsim::LoggedRequest> reqs = StreamRequests();
    ASSERT_GE(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].kind, Req::CreatePin);
    EXPECT_EQ(reqs[1].kind, Req::DacControl);
    EXPECT_EQ(reqs[1].value, c.control);
    EXPECT_EQ(reqs[2].kind, Req::SetState);
    EXPECT_EQ(reqs[2].value, static_cast<DWORD>(KSSTATE_RUN));
    EXPECT_EQ(reqs[3].kind, Req::WriteStream);
    size_t end = 0, writesBeforeEnd = 0, writesAfterEnd = 0, controls = 0;
    for (size_t i = 1; i < reqs.size(); ++i) {
        if (reqs[i].kind == Req::DacControl) {
            ++controls;
            if (reqs[i].value == 0x8002) end = i;
        }
        if (reqs[i].kind == Req::WriteStream) ++(end ? writesAfterEnd : writesBeforeEnd);
    }
    EXPECT_EQ(controls, 2u);
    ASSERT_NE(end, 0u);
    EXPECT_GE(writesBeforeEnd, dataWrites);
    EXPECT_EQ(writesAfterEnd, 16u);
    ASSERT_GE(reqs.size(), end + 19);
    EXPECT_EQ(reqs[end + 17].kind, Req::SetState);
    EXPECT_EQ(reqs[end + 17].value, static_cast<DWORD>(KSSTATE_STOP));
    EXPECT_EQ(reqs[end + 18].kind, Req::ClosePin);
    EXPECT_EQ(reqs.size(), end + 19);

    // The words: half 1 as it was before start, then the half of every switch from the first,
    // once and in order, then 16 packets of silence, each submitted only after the previous
    // write completed.
    std::vector<qavsim::CapturedWrite> writes = dac.writes();
    EXPECT_EQ(writesBeforeEnd, 1 + static_cast<size_t>(host.switchCount()));
    EXPECT_TRUE(ReceivedEverySwitch(writes, host));
    for (size_t k = 1; k < writes.size(); ++k) {
        ASSERT_NE(writes[k - 1].completeQpc, 0) << k;
        EXPECT_GE(writes[k].submitQpc, writes[k - 1].completeQpc) << k;
    }
    EXPECT_EQ(dac.openHandleCount(), 1u);  // the filter; the pin is closed
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamOrder,
                         testing::Values(StreamCase{"Pcm44100", false, 44100.0, 44100, 0x10000},
                                         StreamCase{"Dsd64", true, 2822400.0, 44100, 0x8000},
                                         StreamCase{"Dsd128", true, 5644800.0, 88200, 0x8000},
                                         StreamCase{"Pcm44100point9", false, 44100.9, 44100, 0x10000}),
                         [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

enum class StopAt {
    AfterFirstWrite,       // write 1 (half 1 before start) in flight, switch 1 returned
    AfterSwitch,           // write 5 in flight, switch 5 returned
    RightAfterCompletion,  // write 5 just completed: the thread refills, submits and switches
    DuringCallback,        // stop from another thread while switch 4's callback runs
    InsideCallback,        // the host stops from inside switch 4's callback
};

struct StopCase {
    const char* name;
    bool dsd;
    bool timeInfo;
    StopAt at;
};

class StreamStops : public testing::TestWithParam<StopCase> {};

// Whenever the host stops, half 1 as it was before start and then every half whose callback
// returned before stop returned reach the device, once and in order, before the end word and the
// drain.
TEST_P(StreamStops, EveryFilledHalfReachesTheDeviceFromTheFirst) {
    const StopCase& c = GetParam();
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    HostOptions o;
    o.dsd = c.dsd;
    o.timeInfo = c.timeInfo;
    HostWithDriver host(o);
    IASIO* p = host.drv.get();
    std::atomic<bool> inCallback{false};
    if (c.at == StopAt::InsideCallback)
        host.onSwitch = [p](int n) {
            if (n == 4) p->stop();
        };
    if (c.at == StopAt::DuringCallback)
        host.onSwitch = [&inCallback, p](int n) {
            if (n != 4) return;
            inCallback = true;
            // Return only once stop has begun (it clears the running flag first).
            WaitUntil([p] { return !DriverTestAccess::running(p); }, 2000);
        };
    ASSERT_TRUE(host.initAndCreateBuffers());
    if (c.dsd) {
        ASSERT_EQ(host.drv->setSampleRate(2822400.0), ASE_OK);  // the DSD rate, once in DSD mode
    }
    ASSERT_EQ(host.drv->start(), ASE_OK);
    switch (c.at) {
    case StopAt::AfterFirstWrite:
        ASSERT_TRUE(CompleteWritesInTurn(dac, 1));
        ASSERT_TRUE(host.waitForSwitches(1, 2000));
        break;
    case StopAt::AfterSwitch:
        ASSERT_TRUE(CompleteWritesInTurn(dac, 5));
        ASSERT_TRUE(host.waitForSwitches(5, 2000));
        break;
    case StopAt::RightAfterCompletion:
        ASSERT_TRUE(CompleteWritesInTurn(dac, 5));
        ASSERT_TRUE(dac.completeNextWrite());
        break;
    case StopAt::DuringCallback:
        ASSERT_TRUE(CompleteWritesInTurn(dac, 4));
        ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }, 2000));
        break;
    case StopAt::InsideCallback:
        ASSERT_TRUE(CompleteWritesInTurn(dac, 4));
        ASSERT_TRUE(PumpUntil([p] { return !DriverTestAccess::streamThreadAlive(p); }, 5000));
        break;
    }
    EXPECT_LT(StopWhilePumping(p), kHangMs);
    EXPECT_EQ(DriverTestAccess::pin(p), nullptr);
    const int switches = host.switchCount();
    if (c.at == StopAt::AfterFirstWrite) {
        EXPECT_EQ(switches, 1);
    }
    if (c.at == StopAt::DuringCallback || c.at == StopAt::InsideCallback) {
        EXPECT_EQ(switches, 4) << "no switch calls the host once stop has begun";
    }
    EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host));
    for (const SwitchRecord& r : host.records()) EXPECT_EQ(r.timeInfo, c.timeInfo) << r.number;
}

std::vector<StopCase> StopCases() {
    const std::pair<StopAt, const char*> points[] = {{StopAt::AfterFirstWrite, "AfterFirstWrite"},
                                                     {StopAt::AfterSwitch, "AfterSwitch"},
                                                     {StopAt::RightAfterCompletion, "RightAfterCompletion"},
                                                     {StopAt::DuringCallback, "DuringCallback"},
                                                     {StopAt::InsideCallback, "InsideCallback"}};
    static std::vector<std::string> names;
    std::vector<StopCase> cases;
    for (bool dsd : {false, true})
        for (bool timeInfo : {true, false})
            for (const auto& point : points) {
                names.push_back(std::string(dsd ? "Dsd" : "Pcm") + (timeInfo ? "TimeInfo" : "Plain") + point.second);
                cases.push_back({nullptr, dsd, timeInfo, point.first});
            }
    for (size_t i = 0; i < cases.size(); ++i) cases[i].name = names[i].c_str();
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Points, StreamStops, testing::ValuesIn(StopCases()),
                         [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

struct ChannelCase {
    const char* name;
    bool dsd;
    ULONG deviceChannels;  // what the render pin's data range admits
    std::vector<long> outputs;
};

class StreamChannels : public testing::TestWithParam<ChannelCase> {};

// Output channel 0 is word 0 of every frame and channel 1 word 1, whatever the order of the
// host's records; other channels of a device that has more are not sent, and a word whose
// channel has no buffer is the mode's silence.
TEST_P(StreamChannels, ChannelsZeroAndOneByNumberBecomeTheTwoWords) {
    const ChannelCase& c = GetParam();
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    UseDeviceWithChannels(dac, c.deviceChannels);
    HostOptions o;
    o.dsd = c.dsd;
    o.outputs = c.outputs;
    o.frames = 37;  // not a multiple of any vector width
    HostWithDriver host(o);
    ASSERT_TRUE(host.initAndCreateBuffers());
    if (c.dsd) {
        ASSERT_EQ(host.drv->setSampleRate(2822400.0), ASE_OK);
    }
    EXPECT_TRUE(StreamAndStop(dac, host, 4));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StreamChannels,
    testing::Values(ChannelCase{"Channels1Then0", false, 2, {1, 0}},
                    ChannelCase{"Channels1Then0Dsd", true, 2, {1, 0}},
                    ChannelCase{"Channels0And1OfEight", false, 8, {0, 1}},
                    ChannelCase{"Channels2And3OfEightAreNotSent", false, 8, {2, 3}},
                    ChannelCase{"Channels2And3OfEightAreNotSentDsd", true, 8, {2, 3}},
                    ChannelCase{"Channels3120OfEight", false, 8, {3, 1, 2, 0}},
                    ChannelCase{"OnlyChannel1", false, 2, {1}},
                    ChannelCase{"OnlyChannel1Dsd", true, 2, {1}},
                    ChannelCase{"NoOutputPcm", false, 2, {}},
                    ChannelCase{"NoOutputDsd", true, 2, {}}),
    [](const testing::TestParamInfo<ChannelCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// As the ASIO convention has it, a host fills half 1 before start and the device plays it while
// the host fills half 0 in the first switch: it is the device's first output, then every switch's
// half follows. A host that writes nothing before start gives the device the silence its buffers
// were made with; a second stream starts with half 1 as the first one's last switch left it.
TEST(StreamFirstHalf, HalfOneAsTheHostLeftItBeforeStartIsTheDevicesFirstOutput) {
    for (bool dsd : {false, true}) {
        for (bool filled : {true, false}) {
            SCOPED_TRACE(std::string(dsd ? "DSD" : "PCM") + (filled ? ", half 1 filled" : ", nothing written"));
            qavsim::Dac& dac = FreshDac(Clock::Manual);
            HostOptions o;
            o.dsd = dsd;
            HostWithDriver host(o);
            ASSERT_TRUE(host.initAndCreateBuffers());
            if (dsd) {
                ASSERT_EQ(host.drv->setSampleRate(2822400.0), ASE_OK);
            }
            if (filled) host.fillBeforeStart();
            ASSERT_TRUE(StreamAndStop(dac, host, 5));
            const std::vector<qavsim::CapturedWrite> writes = dac.writes();
            uint32_t first;
            std::memcpy(&first, writes[0].data.data(), sizeof first);
            EXPECT_EQ(first, filled ? host.DeviceWord(FakeHost::kBeforeStart, 0, 0) : (dsd ? 0xAAAAAAAAu : 0u));
            EXPECT_EQ(host.records()[0].index, 0) << "the first switch hands the host half 0";

            // Again on the same buffers, without filling: the second stream's first write is the
            // half 1 of the first stream's last switch of it.
            const size_t before = writes.size();
            const int switches = host.switchCount();
            ASSERT_EQ(host.drv->start(), ASE_OK);
            ASSERT_TRUE(dac.waitForWrites(before + 1, 2000));
            for (size_t k = 1; k < 4; ++k) {
                ASSERT_TRUE(dac.completeNextWrite());
                ASSERT_TRUE(dac.waitForWrites(before + k + 1, 2000));
            }
            StopWhilePumping(host.drv.get());
            EXPECT_GE(host.halfOneBefore(switches + 1), 1);
            EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host, before, switches + 1, host.switchCount() - switches));
        }
    }
}

}  // namespace
