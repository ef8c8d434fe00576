// What qavplay answers to a driver's asioMessage calls, and the requests it remembers for the
// host's thread. Called on whatever thread the driver likes, the buffer-switch thread
// included: it only answers and sets atomics.
#pragma once

#include <atomic>
#include <cstdint>

namespace qavplay {

struct HostRequests {
    std::atomic<bool> resetRequested{false};  // the host's thread reloads the driver
    std::atomic<bool> resyncPending{false};   // the next switch interval is not measured
    std::atomic<bool> bufferSizeChanged{false};  // the host's thread re-creates the buffers
    std::atomic<uint32_t> resets{0};
    std::atomic<uint32_t> bufferSizeChanges{0};
    std::atomic<uint32_t> resyncs{0};
    std::atomic<uint32_t> latencyChanges{0};
    std::atomic<uint32_t> overloads{0};
};

// The engine version qavplay implements: the one with time information.
constexpr long kHostEngineVersion = 2;

long answerAsioMessage(long selector, long value, HostRequests& requests);

}  // namespace qavplay
