// A single-producer single-consumer ring of fixed-size blocks, allocated once. The reader
// thread produces, the driver's buffer-switch thread consumes; neither locks, allocates or
// waits. Each side owns its counter and reads the other's:
//
//   slots:  [ free | full | full | full | free | free ]
//                    ^ read (consumer)      ^ write (producer)
//
// `m_written` and `m_read` only grow; a slot's bytes are published by the release store of
// the counter that hands it over and seen through the acquire load on the other side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qavplay {

class BlockRing {
public:
    BlockRing(size_t blockBytes, size_t blockCount)
        : m_blockBytes(blockBytes), m_count(blockCount), m_storage(blockBytes * blockCount) {}

    size_t blockBytes() const { return m_blockBytes; }
    size_t capacity() const { return m_count; }

    // Producer: the next free block, or null when the ring is full; then commit().
    uint8_t* writeSlot() {
        const uint64_t w = m_written.load(std::memory_order_relaxed);
        if (w - m_read.load(std::memory_order_acquire) >= m_count) return nullptr;
        return &m_storage[size_t(w % m_count) * m_blockBytes];
    }
    void commit() { m_written.fetch_add(1, std::memory_order_release); }

    // Consumer: the oldest full block, or null when the ring is empty; then release().
    const uint8_t* readSlot() const {
        const uint64_t r = m_read.load(std::memory_order_relaxed);
        if (m_written.load(std::memory_order_acquire) == r) return nullptr;
        return &m_storage[size_t(r % m_count) * m_blockBytes];
    }
    void release() { m_read.fetch_add(1, std::memory_order_release); }

    // Either side: blocks waiting to be consumed.
    size_t filled() const {
        return size_t(m_written.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire));
    }

private:
    const size_t m_blockBytes;
    const size_t m_count;
    std::vector<uint8_t> m_storage;
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_read{0};
};

}  // namespace qavplay
