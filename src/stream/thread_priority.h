// The streaming thread's place in the system's scheduler. At normal priority a host rendering
// on every core preempts it and the device runs dry, so the thread joins the multimedia class
// scheduler's "Pro Audio" task for its life; where that is not possible it raises its own
// priority to time-critical instead; and a thread that can be raised neither way still streams.
#pragma once

#include <windows.h>

namespace qav::stream {

enum class ThreadLevel {
    ProAudio,      // in the "Pro Audio" task, at a raised priority within it
    TimeCritical,  // THREAD_PRIORITY_TIME_CRITICAL
    Normal,        // neither could be had
};

// Made on the streaming thread as it begins and destroyed on it before it ends: the task is
// left, or the thread's priority set back, on the thread that raised it. The trace (level 5,
// level 1 where the thread stays at normal priority) says which.
class RealtimePriority {
public:
    RealtimePriority();
    ~RealtimePriority();
    RealtimePriority(const RealtimePriority&) = delete;
    RealtimePriority& operator=(const RealtimePriority&) = delete;

    ThreadLevel level() const { return m_level; }

private:
    ThreadLevel m_level = ThreadLevel::Normal;
    HANDLE m_hTask = nullptr;   // the task's handle while the thread is in it
    int m_previousPriority = THREAD_PRIORITY_NORMAL;
};

}  // namespace qav::stream
