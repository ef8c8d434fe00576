// The streaming thread's scheduling, as the seam sees it: it joins the "Pro Audio" task at a
// raised priority, or else raises its own priority to time-critical, and undoes what it got on
// the same thread before it ends; a thread that can be raised neither way still streams, and the
// trace says which of the three it got.
#include <gtest/gtest.h>

#include <windows.h>
#include <avrt.h>

#include <string>
#include <vector>

#include "scheduler.h"
#include "stream/stream_fixture.h"
#include "support/trace_capture.h"

using qavsim::Clock;
using qavsim::Scheduler;
using qavsim::SchedulerCall;
using namespace qavtest;

namespace {

// A call as the test expects it: its kind, its value, whether it succeeded.
struct Expected {
    SchedulerCall::Kind kind;
    int value;
    bool ok;
};

struct PriorityCase {
    const char* name;
    std::vector<SchedulerCall::Kind> refused;
    std::vector<Expected> calls;
    const char* traceStart;  // the beginning of the one trace line about it
    int traceLevel;          // the lowest threshold that shows it
};

std::string KindName(SchedulerCall::Kind k) {
    switch (k) {
    case SchedulerCall::JoinTask: return "JoinTask";
    case SchedulerCall::SetTaskPriority: return "SetTaskPriority";
    case SchedulerCall::LeaveTask: return "LeaveTask";
    case SchedulerCall::SetThreadPriority: return "SetThreadPriority";
    }
    return "?";
}

void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class ThreadPriority : public testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadPriority, RaisedForTheStreamAndUndoneOnItsThreadBeforeItEnds) {
    const PriorityCase& c = GetParam();
    qavsim::Dac& dac = FreshDac(Clock::Manual);
    for (SchedulerCall::Kind k : c.refused) Scheduler::instance().refuse(k, ERROR_ACCESS_DENIED);
    TraceCapture trace(c.traceLevel);
    HostWithDriver host;
    ASSERT_TRUE(host.initAndCreateBuffers());
    // The stream plays whatever the thread got.
    EXPECT_TRUE(StreamAndStop(dac, host, 6));
    ASSERT_TRUE(WaitForStreamThreadEnd(host.drv.get(), 5000));

    const std::vector<SchedulerCall> calls = Scheduler::instance().calls();
    ASSERT_EQ(calls.size(), c.calls.size());
    const DWORD streamThread = host.records().at(0).threadId;
    HANDLE task = nullptr;
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + ": " + KindName(calls[i].kind));
        EXPECT_EQ(calls[i].kind, c.calls[i].kind);
        EXPECT_EQ(calls[i].ok, c.calls[i].ok);
        EXPECT_EQ(calls[i].threadId, streamThread) << "on the streaming thread itself";
        if (calls[i].kind == SchedulerCall::JoinTask) {
            EXPECT_STREQ(calls[i].task, L"Pro Audio");
            task = calls[i].taskHandle;
        } else if (calls[i].kind == SchedulerCall::SetThreadPriority) {
            EXPECT_EQ(calls[i].value, c.calls[i].value);
            EXPECT_EQ(calls[i].taskHandle, GetCurrentThread()) << "the calling thread's own";
        } else {
            EXPECT_EQ(calls[i].value, c.calls[i].value);
            EXPECT_EQ(calls[i].taskHandle, task) << "the task the thread joined";
        }
    }

    size_t lines = 0;
    for (const std::string& line : trace.lines()) lines += line.rfind(c.traceStart, 0) == 0;
    EXPECT_EQ(lines, 1u) << "the trace says which: " << c.traceStart;
}

using K = SchedulerCall;
const PriorityCase kCases[] = {
    {"ProAudio",
     {},
     {{K::JoinTask, 0, true}, {K::SetTaskPriority, AVRT_PRIORITY_HIGH, true}, {K::LeaveTask, 0, true}},
     "Stream thread in the \"Pro Audio\" task",
     5},
    // Still in the task, at the priority the task gives: it is left all the same.
    {"ProAudioWithoutItsPriority",
     {K::SetTaskPriority},
     {{K::JoinTask, 0, true}, {K::SetTaskPriority, AVRT_PRIORITY_HIGH, false}, {K::LeaveTask, 0, true}},
     "Stream thread in the \"Pro Audio\" task",
     5},
    {"TimeCritical",
     {K::JoinTask},
     {{K::JoinTask, 0, false},
      {K::SetThreadPriority, THREAD_PRIORITY_TIME_CRITICAL, true},
      {K::SetThreadPriority, THREAD_PRIORITY_NORMAL, true}},
     "Stream thread at time-critical priority",
     5},
    {"Normal",
     {K::JoinTask, K::SetThreadPriority},
     {{K::JoinTask, 0, false}, {K::SetThreadPriority, THREAD_PRIORITY_TIME_CRITICAL, false}},
     "Stream thread at normal priority",
     1},
};

INSTANTIATE_TEST_SUITE_P(Levels, ThreadPriority, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PriorityCase>& i) { return std::string(i.param.name); });

}  // namespace
