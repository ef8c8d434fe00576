/*
 * Keeps, for each direction, parallel arrays of channel numbers and double buffers, which Add
 * fills in record order and the lookups scan linearly.
 */
#include "stream/buffer_set.h"

#include <algorithm>
#include <new>

namespace qav::stream {

qav::Ref<BufferSet> BufferSet::Create(size_t frames) {
    return qav::Ref<BufferSet>::Adopt(new (std::nothrow) BufferSet(frames));
}

bool BufferSet::Add(bool input, long channel, uint32_t fill, uint32_t** buffer) {
    Direction& d = m_direction[input];
    if (d.count >= kChannelsPerDirection) return false;
    // Both halves share one block: 512 frames give 1024 words, with half 1 starting at word 512.
    const size_t words = 2 * m_frames;
    uint32_t* p = new (std::nothrow) uint32_t[words];
    if (p) std::fill_n(p, words, fill);
    d.buffers[d.count].reset(p);
    d.channels[d.count] = channel;
    ++d.count;
    *buffer = p;
    return true;
}

bool BufferSet::Names(bool input, long channel) const {
    const Direction& d = m_direction[input];
    // The search ends at count, so the zeros in unused entries are not taken for channel 0.
    return std::find(d.channels, d.channels + d.count, channel) != d.channels + d.count;
}

const uint32_t* BufferSet::Output(long channel) const {
    const Direction& d = m_direction[false];
    for (long i = 0; i < d.count; ++i)
        if (d.channels[i] == channel) return d.buffers[i].get();
    return nullptr;
}

}  // namespace qav::stream
