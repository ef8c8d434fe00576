// Intervals between buffer switches, measured on the driver's thread. record() is called from
// the buffer switch: it only updates counters and a histogram allocated up front. summary()
// is for the host's thread once the stream has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qavplay {

struct SwitchSummary {
    uint64_t switches = 0;
    uint64_t intervals = 0;
    double nominalUs = 0;
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
    uint64_t late = 0;  // intervals above 1.5 nominal periods
};

class SwitchStats {
public:
    // Histogram resolution and range; longer intervals are counted in the last bin and still
    // reach the maximum exactly.
    static constexpr uint32_t kBinUs = 5;
    static constexpr uint32_t kBins = 400000;  // 2 s

    explicit SwitchStats(double nominalPeriodUs);

    // A switch at `nowUs` (any monotonic clock in microseconds).
    void record(uint64_t nowUs);
    // The next interval is not measured (after a resync the driver says time jumped).
    void restartInterval() { m_haveLast = false; }
    // A new buffer size (after the driver changed it), while no stream runs: the intervals
    // after it are judged by the new period, the earlier ones stay counted.
    void setNominal(double nominalPeriodUs) {
        m_nominalUs = nominalPeriodUs;
        m_lateThresholdUs = uint64_t(nominalPeriodUs * 1.5);
        m_haveLast = false;
    }

    // Any thread, while the stream runs (for the progress line).
    uint64_t switches() const { return m_switches.load(std::memory_order_relaxed); }
    uint64_t late() const { return m_late.load(std::memory_order_relaxed); }
    SwitchSummary summary() const;

private:
    double m_nominalUs;
    uint64_t m_lateThresholdUs;
    std::vector<uint32_t> m_bins;
    std::atomic<uint64_t> m_switches{0};
    uint64_t m_intervals = 0;
    std::atomic<uint64_t> m_late{0};
    uint64_t m_maxUs = 0;
    uint64_t m_lastUs = 0;
    bool m_haveLast = false;
};

// "buffer switches: 130, interval median 23.22 ms, p99 23.90 ms, max 25.10 ms (nominal 23.22 ms),
// later than 1.5 periods: 0"
std::string formatSummary(const SwitchSummary& s);

}  // namespace qavplay
