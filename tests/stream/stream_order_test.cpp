// What the device receives: the requests of a stream in order, and every word of its writes.
#include <gtest/gtest.h>

#include "ks/ks_types.h"

#include <cstdio>
#include <cstring>

#include "support/driver_access.h"
#include "stream/fake_host.h"

using qavsim::Clock;
using qavsim::Req;
using namespace qavtest;

namespace {

uint32_t WordAt(const qavsim::CapturedWrite& w, size_t i) {
    uint32_t v = 0;
    if ((i + 1) * 4 <= w.data.size()) std::memcpy(&v, w.data.data() + i * 4, 4);
    return v;
}

// Writes 1..count carry the host's output: write 1 the half of switch 2, write k the half of
// switch k; word 0 of a frame from the first output buffer, word 1 from the second.
void ExpectHostData(const std::vector<qavsim::CapturedWrite>& writes, size_t count, size_t frames, bool dsd,
                    size_t outputs) {
    const uint32_t silence = dsd ? 0xAAAAAAAAu : 0u;
    for (size_t k = 1; k <= count; ++k) {
        const qavsim::CapturedWrite& w = writes[k - 1];
        ASSERT_EQ(w.data.size(), frames * 8) << "write " << k;
        int n = k == 1 ? 2 : static_cast<int>(k);
        for (size_t j = 0; j < frames; ++j) {
            for (size_t b = 0; b < 2; ++b) {
                uint32_t host = FakeHost::Pattern(n, static_cast<int>(b), j);
                uint32_t expected = b < outputs ? (dsd ? __builtin_bswap32(host) : host) : silence;
                ASSERT_EQ(WordAt(w, 2 * j + b), expected) << "write " << k << " frame " << j << " word " << b;
            }
        }
    }
}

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
    Driver drv;
    ASSERT_EQ(drv->init(nullptr), ASIOTrue);
    HostOptions o;
    o.dsd = c.dsd;
    FakeHost host(drv.get(), o);
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    // After the I/O format is chosen (createBuffers does it): the device's rates depend on it.
    ASSERT_EQ(drv->setSampleRate(c.rate), ASE_OK);
    ASSERT_EQ(drv->start(), ASE_OK);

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
    ASSERT_TRUE(host.waitForSwitches(static_cast<int>(dataWrites) + 1, 2000));
    const double stopMs = StopWhilePumping(drv.get());
    std::printf("%s: stop with the drain took %.1f ms\n", c.name, stopMs);
    EXPECT_LT(stopMs, kHangMs);
    EXPECT_EQ(DriverTestAccess::pin(drv.get()), nullptr);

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

    // The words: host data in the order of the switches, then 16 packets of silence, each
    // submitted only after the previous write completed.
    std::vector<qavsim::CapturedWrite> writes = dac.writes();
    ASSERT_EQ(writes.size(), writesBeforeEnd + 16);
    ExpectHostData(writes, dataWrites, static_cast<size_t>(host.frames()), c.dsd, 2);
    const uint32_t silence = c.dsd ? 0xAAAAAAAAu : 0u;
    for (size_t k = writesBeforeEnd; k < writes.size(); ++k) {
        ASSERT_EQ(writes[k].data.size(), static_cast<size_t>(host.frames()) * 8);
        for (size_t i = 0; i < writes[k].data.size() / 4; ++i) ASSERT_EQ(WordAt(writes[k], i), silence) << k;
    }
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

struct ChannelCase {
    const char* name;
    bool dsd;
    std::vector<long> inputs, outputs;
};

class StreamChannels : public testing::TestWithParam<ChannelCase> {};

// Only the first two output records reach the device, in the host's array order, whatever
// their channel numbers; a missing one is silence.
TEST_P(StreamChannels, FirstTwoOutputRecordsBecomeTheTwoWords) {
    const ChannelCase& c = GetParam();
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    Driver drv;
    ASSERT_EQ(drv->init(nullptr), ASIOTrue);
    HostOptions o;
    o.dsd = c.dsd;
    o.inputs = c.inputs;
    o.outputs = c.outputs;
    o.frames = 37;  // not a multiple of any vector width
    FakeHost host(drv.get(), o);
    ASSERT_EQ(host.createBuffers(), ASE_OK);
    if (c.dsd) {
        ASSERT_EQ(drv->setSampleRate(2822400.0), ASE_OK);
    }
    ASSERT_EQ(drv->start(), ASE_OK);
    ASSERT_TRUE(CompleteWritesInTurn(dac, 4));
    StopWhilePumping(drv.get());
    ExpectHostData(dac.writes(), 4, 37, c.dsd, c.outputs.size());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StreamChannels,
    testing::Values(ChannelCase{"Channels5And9AfterInputs", false, {0, 1, 2}, {5, 9}},
                    ChannelCase{"Channels5And9Dsd", true, {}, {5, 9}},
                    ChannelCase{"ThreeOutputsSendTwo", false, {}, {7, 3, 0}},
                    ChannelCase{"OneOutputPcm", false, {0}, {3}},
                    ChannelCase{"OneOutputDsd", true, {}, {3}},
                    ChannelCase{"NoOutputPcm", false, {0, 1}, {}},
                    ChannelCase{"NoOutputDsd", true, {}, {}}),
    [](const testing::TestParamInfo<ChannelCase>& i) { return std::string(i.param.name); });

}  // namespace
