// The lock that serializes one driver object's host-side state changes (init, createBuffers,
// disposeBuffers, start, stop, setSampleRate, the I/O format, the destructor), so that two host
// threads calling at once cannot both make a stream, free the same buffers twice or delete a
// filter another call is using.
//
// The streaming thread never waits for it: the thread itself takes no lock, and a host call
// made from inside the host's callback only tries it (HostLock::Guard with `wait` false), so a
// host thread that holds it while a stop waits for the streaming thread cannot deadlock with
// that thread. Re-entry on one thread (createBuffers calls disposeBuffers, which calls stop)
// is allowed.
#pragma once

#include <windows.h>

namespace qav {

class HostLock {
public:
    HostLock() { InitializeCriticalSection(&m_section); }
    ~HostLock() { DeleteCriticalSection(&m_section); }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

    // Holds the lock for its scope; with `wait` false only if it was free (or already this
    // thread's). Test it before acting.
    class Guard {
    public:
        Guard(HostLock& lock, bool wait) : m_lock(&lock) {
            if (wait)
                EnterCriticalSection(&lock.m_section);
            else if (!TryEnterCriticalSection(&lock.m_section))
                m_lock = nullptr;
        }
        ~Guard() {
            if (m_lock) LeaveCriticalSection(&m_lock->m_section);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        explicit operator bool() const { return m_lock != nullptr; }

    private:
        HostLock* m_lock;
    };

private:
    CRITICAL_SECTION m_section;
};

}  // namespace qav
