#include "stream/thread_priority.h"

#include "com/trace.h"
#include "ks/device_io.h"

namespace qav::stream {

namespace {
constexpr wchar_t kTaskName[] = L"Pro Audio";
// High rather than critical within the task: the host's own processing runs in this thread's
// buffer-switch callback, and at critical it could hold off the system's audio engine, whose
// threads are in the same scheduler.
constexpr AVRT_PRIORITY kTaskPriority = AVRT_PRIORITY_HIGH;
}  // namespace

RealtimePriority::RealtimePriority() {
    DWORD taskIndex = 0;
    m_hTask = qav::devio::AvSetMmThreadCharacteristicsW(kTaskName, &taskIndex);
    if (m_hTask) {
        m_level = ThreadLevel::ProAudio;
        // In the task already at its base priority: a refusal here still leaves the thread raised.
        const BOOL raised = qav::devio::AvSetMmThreadPriority(m_hTask, kTaskPriority);
        TraceMessage(5, L"Stream thread in the \"%s\" task (index %lu), %s", kTaskName, taskIndex,
                     raised ? L"high priority" : L"at the task's own priority");
        return;
    }
    const DWORD joinError = GetLastError();
    m_previousPriority = GetThreadPriority(GetCurrentThread());
    if (m_previousPriority == THREAD_PRIORITY_ERROR_RETURN) m_previousPriority = THREAD_PRIORITY_NORMAL;
    if (qav::devio::SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        m_level = ThreadLevel::TimeCritical;
        TraceMessage(5, L"Stream thread at time-critical priority (the \"%s\" task: error %lu)", kTaskName,
                     joinError);
        return;
    }
    TraceMessage(1, L"Stream thread at normal priority (the \"%s\" task: error %lu, time-critical: error %lu)",
                 kTaskName, joinError, GetLastError());
}

RealtimePriority::~RealtimePriority() {
    if (m_level == ThreadLevel::ProAudio) {
        qav::devio::AvRevertMmThreadCharacteristics(m_hTask);
    } else if (m_level == ThreadLevel::TimeCritical) {
        qav::devio::SetThreadPriority(GetCurrentThread(), m_previousPriority);
    }
}

}  // namespace qav::stream
