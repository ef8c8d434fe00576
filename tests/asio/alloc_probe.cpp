/*
 * Replaces the program's nothrow array new and its array delete, so that one global record can
 * log, fail and track allocations while a probe is active. A probe's constructor clears the record
 * and switches it on, its destructor only switches it off, and its accessors read that same
 * record, so two probes cannot overlap. Deletes are matched against the record even when no probe
 * is active.
 */
#include "alloc_probe.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Fixed storage: nothing here may allocate from inside operator new.
constexpr int kMaxTracked = 512;
struct State {
    bool active = false;
    int failNth = 0;
    int requests = 0;
    size_t sizes[kMaxTracked] = {};
    void* live[kMaxTracked] = {};
} g_state;

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (!g_state.active) return std::malloc(size ? size : 1);
    int n = ++g_state.requests;
    // Requests past 512 are still counted and can still be the one that fails; only their sizes go
    // unrecorded.
    if (n <= kMaxTracked) g_state.sizes[n - 1] = size;
    if (n == g_state.failNth) return nullptr;
    // A zero-byte request takes one byte, so that null means failure alone.
    void* p = std::malloc(size ? size : 1);
    // What a fresh allocation may hold: a buffer that is not cleared shows it.
    if (p) std::memset(p, 0x5C, size);
    for (void*& slot : g_state.live) {
        if (!slot) {
            slot = p;
            break;
        }
    }
    return p;
}

void operator delete[](void* p) noexcept {
    if (p) {
        for (void*& slot : g_state.live) {
            if (slot == p) slot = nullptr;
        }
    }
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept { ::operator delete[](p); }

namespace qavtest {

AllocProbe::AllocProbe(int failNth) {
    g_state = State{};
    g_state.failNth = failNth;
    g_state.active = true;
}

AllocProbe::~AllocProbe() { g_state.active = false; }

std::vector<size_t> AllocProbe::sizes() const {
    int n = g_state.requests < kMaxTracked ? g_state.requests : kMaxTracked;
    return std::vector<size_t>(g_state.sizes, g_state.sizes + n);
}

int AllocProbe::live() const {
    int count = 0;
    for (void* p : g_state.live) count += p != nullptr;
    return count;
}

}  // namespace qavtest
