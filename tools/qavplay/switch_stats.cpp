/*
 * Measures the time between buffer switches and condenses it into a median, a 99th percentile and
 * a maximum. record() sorts each interval into a bin of fixed width, and summary() walks the bins
 * once to find the ranks. Only the switch and late counters are atomic, so summary() must not
 * overlap with record().
 */
#include "switch_stats.h"

#include <cstdio>

namespace qavplay {

SwitchStats::SwitchStats(double nominalPeriodUs)
    : m_nominalUs(nominalPeriodUs), m_lateThresholdUs(uint64_t(nominalPeriodUs * 1.5)), m_bins(kBins) {}

void SwitchStats::record(uint64_t nowUs) {
    m_switches.fetch_add(1, std::memory_order_relaxed);
    if (m_haveLast) {
        // The subtraction is unsigned, so nowUs must not lie before the previous switch.
        const uint64_t d = nowUs - m_lastUs;
        // With 5 us bins, an interval of 23 us lands in bin 4, which covers 20 to 24.
        uint64_t bin = d / kBinUs;
        if (bin >= kBins) bin = kBins - 1;
        ++m_bins[size_t(bin)];
        ++m_intervals;
        if (d > m_maxUs) m_maxUs = d;
        if (d > m_lateThresholdUs) m_late.fetch_add(1, std::memory_order_relaxed);
    }
    m_lastUs = nowUs;
    m_haveLast = true;
}

SwitchSummary SwitchStats::summary() const {
    SwitchSummary s;
    s.switches = m_switches.load();
    s.intervals = m_intervals;
    s.nominalUs = m_nominalUs;
    s.maxUs = double(m_maxUs);
    s.late = m_late.load();
    if (m_intervals == 0) return s;
    // Rank of the median and of the 99th percentile (nearest rank), each reported as the
    // middle of its bin, but never above the exact maximum.
    const uint64_t medianRank = (m_intervals + 1) / 2;
    // Rounds 99 percent of the count up: 130 intervals give rank 129.
    const uint64_t p99Rank = (m_intervals * 99 + 99) / 100;
    uint64_t seen = 0;
    bool haveMedian = false;
    for (size_t i = 0; i < m_bins.size(); ++i) {
        if (!m_bins[i]) continue;
        seen += m_bins[i];
        const double value = double(i * kBinUs) + kBinUs / 2.0;
        if (!haveMedian && seen >= medianRank) {
            s.medianUs = value < s.maxUs ? value : s.maxUs;
            haveMedian = true;
        }
        // This rank is never below the median's, so the median is already set when the loop stops
        // here.
        if (seen >= p99Rank) {
            s.p99Us = value < s.maxUs ? value : s.maxUs;
            break;
        }
    }
    return s;
}

std::string formatSummary(const SwitchSummary& s) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "buffer switches: %llu, interval median %.2f ms, p99 %.2f ms, max %.2f ms (nominal %.2f ms), "
                  "later than 1.5 periods: %llu",
                  (unsigned long long)s.switches, s.medianUs / 1000, s.p99Us / 1000, s.maxUs / 1000,
                  s.nominalUs / 1000, (unsigned long long)s.late);
    return text;
}

}  // namespace qavplay
