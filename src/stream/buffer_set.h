// BufferSet: the host's double buffers of one createBuffers.
//
// One allocation of 2 x frames 32-bit words per record, in the order of the host's records
// within each direction:
//
//   record k:  | half 0: frames words | half 1: frames words |
//              ^ buffers[0]            ^ buffers[1]
//
// Counted: the driver object holds the set from createBuffers to disposeBuffers, and a stream
// holds it while its thread may copy from it, so a disposeBuffers under a thread that a stop
// gave up on frees nothing that thread still reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "com/counted.h"

namespace qav::stream {

// Channels per direction that the driver offers, and so the most buffers a direction can have.
constexpr long kChannelsPerDirection = 16;

class BufferSet : public qav::Counted {
public:
    // A set of `frames` words per half, with no buffer yet; null when there is no memory.
    static qav::Ref<BufferSet> Create(size_t frames);

    // Adds the buffer of one record, every word `fill`. The record counts even when its buffer
    // could not be allocated (null is returned and kept), as createBuffers counts it. False
    // when the direction is full.
    bool Add(bool input, long channel, uint32_t fill, uint32_t** buffer);

    size_t Frames() const { return m_frames; }
    long Count(bool input) const { return m_direction[input].count; }
    long Channel(bool input, long i) const { return m_direction[input].channels[i]; }
    uint32_t* Buffer(bool input, long i) const { return m_direction[input].buffers[i].get(); }
    bool Names(bool input, long channel) const;
    // The buffer of output channel `channel`, by number, whatever the order of the records;
    // null when no record names it. The first record of a channel named twice wins.
    const uint32_t* Output(long channel) const;

private:
    explicit BufferSet(size_t frames) : m_frames(frames) {}

    struct Direction {
        std::unique_ptr<uint32_t[]> buffers[kChannelsPerDirection];
        long channels[kChannelsPerDirection] = {};
        long count = 0;
    };
    const size_t m_frames;
    Direction m_direction[2];  // [0] outputs, [1] inputs
};

}  // namespace qav::stream
