// The simulator's handles are real events, and its clock runs on a thread of its own: a whole
// stream cycle must give back every real handle it took, or the driver's own leak tests would
// blame the driver.
#include "sim_fixture.h"

#include "support/handle_count.h"

#include <thread>

namespace simtest {
namespace {

class HandleLeak : public SimTest {};

TEST_F(HandleLeak, StreamCycleGivesBackEveryRealHandle) {
    auto cycle = [this] {
        OpenPin p;
        openPin(p);
        EXPECT_EQ(dacControl(p.pin, ks::kDacControlPcm), 0u);
        EXPECT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
        Packet a(441), b(441);
        EXPECT_EQ(submit(p.pin, a), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(submit(p.pin, b), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(WaitForSingleObject(b.event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        // A synchronous request left hanging, ended by the close.
        qavsim::Fault stuck;
        stuck.pendForever = true;
        dac().setFault(qavsim::Req::DacControl, stuck);
        std::thread hung([&] { dacControl(p.pin, ks::kDacControlEnd); });
        Packet c(441);
        EXPECT_EQ(submit(p.pin, c), static_cast<DWORD>(ERROR_IO_PENDING));
        Sleep(20);
        EXPECT_EQ(setState(p.pin, KSSTATE_STOP), 0u);
        p.close();
        hung.join();
        dac().clearFaults();
    };
    cycle();  // the first cycle may take handles the process keeps (thread-local storage...)
    const size_t before = qavtest::ProcessHandleCount();
    ASSERT_GT(before, 0u);
    constexpr int kCycles = 8;
    for (int i = 0; i < kCycles; ++i) cycle();
    // A leak grows with the cycles: one handle a cycle is 8 more.
    EXPECT_LE(qavtest::ProcessHandleCountSettled(before), before + qavtest::kWineOnDemandHandles);
}

}  // namespace
}  // namespace simtest
