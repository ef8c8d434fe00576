// The system's thread scheduler as the streaming thread meets it through the seam: the
// multimedia class scheduler's tasks and thread priorities. It records every call, in order and
// apart from the device's requests, and can refuse each kind. Nothing is really raised.
//
// Recording allocates nothing once reset() has run (the streaming thread calls in), up to
// kMaxCalls calls; later ones are counted, not kept.
#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

namespace qavsim {

struct SchedulerCall {
    enum Kind { JoinTask, SetTaskPriority, LeaveTask, SetThreadPriority };
    Kind kind;
    DWORD threadId;      // the calling thread
    wchar_t task[32];    // JoinTask: the task's name
    HANDLE taskHandle;   // JoinTask: the handle given (null when refused); the others: the one passed
    int value;           // SetTaskPriority: the AVRT_PRIORITY; SetThreadPriority: the priority
    bool ok;             // what the call returned; LeaveTask of a handle not in use: false
};

class Scheduler {
public:
    static constexpr size_t kMaxCalls = 256;
    static Scheduler& instance();

    // No refusals, no calls, no task in use (Dac::reset calls it too).
    void reset();
    // Refuses every later call of a kind with this error (0: accept them again).
    void refuse(SchedulerCall::Kind kind, DWORD error);
    std::vector<SchedulerCall> calls() const;
    size_t callCount() const;

    // The seam's entry points.
    HANDLE joinTask(PCWSTR task, LPDWORD taskIndex);
    BOOL setTaskPriority(HANDLE task, int priority);
    BOOL leaveTask(HANDLE task);
    BOOL setThreadPriority(HANDLE thread, int priority);

private:
    Scheduler();
};

}  // namespace qavsim
