// Malformed audio-position replies while a stream runs: the position the host asks for from its
// own thread and the one of every time-info switch (with the time code on) come from them. Each
// seeded reply may make the position meaningless, but the stream plays every switch, and
// nothing traps or writes outside a record (the heap check after the test).
#include <gtest/gtest.h>

#include <random>

#include "stream/stream_fixture.h"
#include "support/hostile_bytes.h"

using qavsim::Clock;
using qavsim::Req;
using namespace qavtest;

namespace {

TEST(PositionFuzz, MalformedPositionRepliesNeverBreakTheStream) {
    std::mt19937 rng(0x0006F022);
    for (int iteration = 0; iteration < 40; ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        qavsim::Dac& dac = FreshDac(Clock::Manual);
        dac.setFault(Req::GetPosition, {}, HostileValue(rng, sizeof(KSAUDIO_POSITION)));
        Driver drv;
        ASSERT_EQ(drv->init(nullptr), ASIOTrue);
        ASSERT_EQ(drv->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
        FakeHost host(drv.get(), HostOptions{});
        host.positionInCallback = rng() % 2 == 0;
        ASSERT_EQ(host.createBuffers(), ASE_OK);
        ASSERT_EQ(drv->start(), ASE_OK);
        ASSERT_TRUE(CompleteWritesInTurn(dac, 4));
        ASIOSamples position;
        ASIOTimeStamp stamp;
        EXPECT_EQ(drv->getSamplePosition(&position, &stamp), ASE_OK);
        StopWhilePumping(drv.get());
        EXPECT_TRUE(ReceivedEverySwitch(dac.writes(), host));
    }
}

}  // namespace
