/*
 * Stands in for the system's scheduler with one process-wide set of books behind a mutex. Each
 * entry point takes the lock, looks up the refusal for its kind, and passes a record from make()
 * to answer(), which counts it, keeps it if there is room and sets the last error on failure.
 * Handles given out by joinTask are what setTaskPriority and leaveTask check theirs against.
 */
#include "scheduler.h"

#include <cwchar>
#include <mutex>

namespace qavsim {
namespace {

struct Books {
    mutable std::mutex lock;
    std::vector<SchedulerCall> calls;
    size_t count = 0;
    // Indexed by SchedulerCall::Kind, whose values run from 0 to 3; another kind needs a larger
    // array.
    DWORD refusals[4] = {};
    // Task handles given out and not yet left: a small number stands for each.
    std::vector<HANDLE> inUse;
    // reset() does not rewind this, so a handle from before a reset is not mistaken for one given
    // out after it.
    ULONG_PTR nextTask = 0x7A50;
};

Books& books() {
    static Books b;
    return b;
}

SchedulerCall make(SchedulerCall::Kind kind, HANDLE task, int value, bool ok) {
    // Zeroing the record also terminates the task name, which joinTask relies on.
    SchedulerCall c{};
    c.kind = kind;
    c.threadId = GetCurrentThreadId();
    c.taskHandle = task;
    c.value = value;
    c.ok = ok;
    return c;
}

// Under the lock: keeps the call while there is room reserved for it, and answers it as Windows
// does, with the refusal (or else `otherError`) as the last error of a failed call.
BOOL answer(Books& b, const SchedulerCall& call, DWORD otherError) {
    ++b.count;
    // Testing the capacity keeps push_back from reallocating. With room for 256, the 257th call
    // raises count to 257 but is not stored.
    if (b.calls.size() < b.calls.capacity()) b.calls.push_back(call);
    if (!call.ok) {
        const DWORD refusal = b.refusals[call.kind];
        SetLastError(refusal ? refusal : otherError);
    }
    return call.ok;
}

}  // namespace

// Reserves the room before the first call can be recorded.
Scheduler::Scheduler() { reset(); }

Scheduler& Scheduler::instance() {
    static Scheduler s;
    return s;
}

void Scheduler::reset() {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    b.calls.clear();
    b.calls.reserve(kMaxCalls);
    b.inUse.clear();
    b.inUse.reserve(kMaxCalls);
    b.count = 0;
    for (DWORD& r : b.refusals) r = 0;
}

void Scheduler::refuse(SchedulerCall::Kind kind, DWORD error) {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    b.refusals[kind] = error;
}

std::vector<SchedulerCall> Scheduler::calls() const {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.calls;
}

size_t Scheduler::callCount() const {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.count;
}

HANDLE Scheduler::joinTask(PCWSTR task, LPDWORD taskIndex) {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    const DWORD refusal = b.refusals[SchedulerCall::JoinTask];
    HANDLE handle = nullptr;
    // A full list fails the join too, since growing it would allocate; the caller then gets
    // ERROR_NOT_ENOUGH_MEMORY.
    if (!refusal && b.inUse.size() < b.inUse.capacity()) {
        handle = reinterpret_cast<HANDLE>(b.nextTask++);
        b.inUse.push_back(handle);
        if (taskIndex) *taskIndex = 1;
    }
    SchedulerCall call = make(SchedulerCall::JoinTask, handle, 0, handle != nullptr);
    // Copies at most 31 of the 32 characters, leaving the last one zero.
    if (task) std::wcsncpy(call.task, task, sizeof call.task / sizeof call.task[0] - 1);
    answer(b, call, ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

BOOL Scheduler::setTaskPriority(HANDLE task, int priority) {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    const DWORD refusal = b.refusals[SchedulerCall::SetTaskPriority];
    bool known = false;
    for (HANDLE h : b.inUse) known = known || h == task;
    return answer(b, make(SchedulerCall::SetTaskPriority, task, priority, !refusal && known), ERROR_INVALID_HANDLE);
}

BOOL Scheduler::leaveTask(HANDLE task) {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    const DWORD refusal = b.refusals[SchedulerCall::LeaveTask];
    bool ok = false;
    for (size_t i = 0; i < b.inUse.size(); ++i) {
        if (b.inUse[i] != task) continue;
        ok = true;
        // A refused leave keeps the handle in use, so it can be left again once the refusal is
        // lifted.
        if (!refusal) b.inUse.erase(b.inUse.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    return answer(b, make(SchedulerCall::LeaveTask, task, 0, ok && !refusal), ERROR_INVALID_HANDLE);
}

BOOL Scheduler::setThreadPriority(HANDLE thread, int priority) {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    const DWORD refusal = b.refusals[SchedulerCall::SetThreadPriority];
    // Only a refusal fails this call, so the fallback error is never used.
    return answer(b, make(SchedulerCall::SetThreadPriority, thread, priority, refusal == 0), ERROR_SUCCESS);
}

}  // namespace qavsim
