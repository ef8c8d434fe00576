// Order statistics of a run of samples, for the benchmarks that time by hand.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qavbench {

struct Summary {
    size_t count = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};

// Nearest-rank percentiles; the samples are sorted in place.
inline Summary Summarize(std::vector<double>& samples) {
    Summary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double p) {
        size_t r = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
        return samples[std::min(samples.size() - 1, r == 0 ? 0 : r - 1)];
    };
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    s.max = samples.back();
    return s;
}

}  // namespace qavbench
