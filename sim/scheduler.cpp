#include "scheduler.h"

#include <cwchar>
#include <mutex>

namespace qavsim {
namespace {

struct Books {
    mutable std::mutex lock;
    std::vector<SchedulerCall> calls;
    size_t count = 0;
    DWORD refusals[4] = {};
    // Task handles given out and not yet left: a small number stands for each.
    std::vector<HANDLE> inUse;
    ULONG_PTR nextTask = 0x7A50;
};

Books& books() {
    static Books b;
    return b;
}

// Under the lock. Keeps the call while there is room reserved for it.
bool record(Books& b, SchedulerCall call) {
    ++b.count;
    if (b.calls.size() < b.calls.capacity()) b.calls.push_back(call);
    return call.ok;
}

SchedulerCall make(SchedulerCall::Kind kind, HANDLE task, int value, bool ok) {
    SchedulerCall c{};
    c.kind = kind;
    c.threadId = GetCurrentThreadId();
    c.taskHandle = task;
    c.value = value;
    c.ok = ok;
    return c;
}

}  // namespace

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
    if (!refusal && b.inUse.size() < b.inUse.capacity()) {
        handle = reinterpret_cast<HANDLE>(b.nextTask++);
        b.inUse.push_back(handle);
        if (taskIndex) *taskIndex = 1;
    }
    SchedulerCall call = make(SchedulerCall::JoinTask, handle, 0, handle != nullptr);
    if (task) std::wcsncpy(call.task, task, sizeof call.task / sizeof call.task[0] - 1);
    record(b, call);
    if (!handle) SetLastError(refusal ? refusal : ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

BOOL Scheduler::setTaskPriority(HANDLE task, int priority) {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    const DWORD refusal = b.refusals[SchedulerCall::SetTaskPriority];
    bool known = false;
    for (HANDLE h : b.inUse) known = known || h == task;
    const bool ok = !refusal && known;
    record(b, make(SchedulerCall::SetTaskPriority, task, priority, ok));
    if (!ok) SetLastError(refusal ? refusal : ERROR_INVALID_HANDLE);
    return ok;
}

BOOL Scheduler::leaveTask(HANDLE task) {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    const DWORD refusal = b.refusals[SchedulerCall::LeaveTask];
    bool ok = false;
    for (size_t i = 0; i < b.inUse.size(); ++i) {
        if (b.inUse[i] != task) continue;
        ok = true;
        if (!refusal) b.inUse.erase(b.inUse.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    ok = ok && !refusal;
    record(b, make(SchedulerCall::LeaveTask, task, 0, ok));
    if (!ok) SetLastError(refusal ? refusal : ERROR_INVALID_HANDLE);
    return ok;
}

BOOL Scheduler::setThreadPriority(HANDLE thread, int priority) {
    Books& b = books();
    std::lock_guard<std::mutex> guard(b.lock);
    const DWORD refusal = b.refusals[SchedulerCall::SetThreadPriority];
    record(b, make(SchedulerCall::SetThreadPriority, thread, priority, refusal == 0));
    if (refusal) SetLastError(refusal);
    return refusal == 0;
}

}  // namespace qavsim
