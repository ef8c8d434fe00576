// Shared ownership between a host thread and the streaming thread: an object with an atomic
// count of its owners, and the one owning pointer to it.
//
//   class BufferSet : public qav::Counted { ... };
//   qav::Ref<BufferSet> set = qav::Ref<BufferSet>::Adopt(new (std::nothrow) BufferSet(...));
//
// A Counted object starts with one owner (the Ref that adopts it); copying a Ref adds one,
// dropping one removes one, and the last owner deletes the object, on whichever thread it
// drops it. What both threads use stays alive while either holds a Ref, so nothing is freed
// under a live thread and nothing needs to be handed over by hand.
#pragma once

#include <atomic>
#include <utility>

namespace qav {

class Counted {
public:
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    void AddRef() noexcept { m_owners.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (m_owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    Counted() = default;
    virtual ~Counted() = default;

private:
    std::atomic<long> m_owners{1};
};

template <class T>
class Ref {
public:
    Ref() noexcept = default;
    // Takes over the one owner a new object starts with (null stays empty).
    static Ref Adopt(T* p) noexcept {
        Ref r;
        r.m_p = p;
        return r;
    }
    Ref(const Ref& other) noexcept : m_p(other.m_p) {
        if (m_p) m_p->AddRef();
    }
    Ref(Ref&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

}  // namespace qav
