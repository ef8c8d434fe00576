// Watches the nothrow array allocations that the driver makes for its buffers (this test program
// replaces operator new[](size_t, nothrow_t) and operator delete[]): their sizes, how many are
// still live, and, on request, a failure of the nth one. While a probe lives, fresh allocations
// are filled with 0x5C bytes, as reused memory might be.
#pragma once

#include <cstddef>
#include <vector>

namespace qavtest {

class AllocProbe {
public:
    // failNth: the nth nothrow array allocation while the probe lives returns null (0: none).
    explicit AllocProbe(int failNth = 0);
    ~AllocProbe();
    AllocProbe(const AllocProbe&) = delete;
    AllocProbe& operator=(const AllocProbe&) = delete;

    // Byte counts of the requests made so far, failed ones included, in order.
    std::vector<size_t> sizes() const;
    // Allocations made under the probe and not freed yet.
    int live() const;
};

}  // namespace qavtest
