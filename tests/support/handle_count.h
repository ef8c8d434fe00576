// Counting a process's handles for leak tests: GetProcessHandleCount answers 0 under Wine, so
// the entries of the system handle table are counted instead.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qavtest {

// Handles this process holds now; 0 when the table cannot be read.
size_t ProcessHandleCount();
// The handles themselves, for telling what a leak is made of.
std::vector<HANDLE> ProcessHandles();
// The handles of `now` that `before` lacks, by kind ("Event x2, Thread"); empty when none.
std::string NewHandleKinds(const std::vector<HANDLE>& before, const std::vector<HANDLE>& now);

// Wine lets go of an ended thread's handles a moment after the thread has been joined or waited
// for. This counts again for up to two seconds until the count is at most `expected`, and returns
// the last count: a transient extra handle settles, a leak stays.
size_t ProcessHandleCountSettled(size_t expected);

// Under a loaded wineserver Wine has been seen to create one object of its own on demand in the
// middle of a run of cycles, and keep it. Leak tests run many cycles, so that a leak shows as
// one handle or more per cycle, and allow this one besides.
constexpr size_t kWineOnDemandHandles = 1;

}  // namespace qavtest
