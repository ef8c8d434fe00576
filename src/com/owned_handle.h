// The one owner of a Windows handle: it closes what it holds when it goes out of scope, and
// moves but never copies. A handle family is an alias that names its type, the value that
// means "no handle" and the function that closes it:
//
//   using EventHandle = OwnedHandle<HANDLE, kNullHandle, ::CloseHandle>;
//
// Holding a handle that is NULL or the family's invalid value counts as holding none (Windows
// returns NULL from some functions and INVALID_HANDLE_VALUE from others), so neither is ever
// passed to the closer.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qav {

// The "no handle" values, as integers (a pointer constant cannot be a template argument).
constexpr std::uintptr_t kNullHandle = 0;
constexpr std::uintptr_t kInvalidHandleValue = ~std::uintptr_t{0};  // INVALID_HANDLE_VALUE

template <class Handle, std::uintptr_t Invalid, auto Close>
class OwnedHandle {
public:
    OwnedHandle() noexcept = default;
    explicit OwnedHandle(Handle h) noexcept : m_h(h) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : m_h(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    static Handle InvalidValue() noexcept { return reinterpret_cast<Handle>(Invalid); }

    bool IsValid() const noexcept { return m_h != InvalidValue() && m_h != Handle{}; }
    explicit operator bool() const noexcept { return IsValid(); }
    Handle get() const noexcept { return m_h; }

    // For functions that return the handle through a pointer: closes what is held first.
    Handle* put() noexcept {
        reset();
        return &m_h;
    }
    // Gives the handle up without closing it.
    Handle release() noexcept {
        Handle h = m_h;
        m_h = InvalidValue();
        return h;
    }
    void reset(Handle h = InvalidValue()) noexcept {
        if (IsValid()) Close(m_h);
        m_h = h;
    }

private:
    Handle m_h = InvalidValue();
};

// A COM interface reference is a handle too: the owner releases it (having been given one).
template <class Interface>
void ReleaseInterface(Interface* p) noexcept {
    p->Release();
}

// Events, threads and other kernel objects that CreateXxx returns as NULL on failure.
using KernelHandle = OwnedHandle<HANDLE, kNullHandle, ::CloseHandle>;
using EventHandle = KernelHandle;
using RegistryKey = OwnedHandle<HKEY, kNullHandle, ::RegCloseKey>;

}  // namespace qav
