// The path from a source to the driver's buffers:
//
//   Source --(reader thread: BlockRenderer, Feeder)--> BlockRing --(buffer switch: Consumer)--> halves
//
// Everything that reads files or allocates runs on the reader thread; the buffer switch only
// copies a ready block, or silence when none is ready.
#pragma once

#include "abi/asio_abi.h"
#include "block_ring.h"
#include "source.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace qavplay {

// Turns a source into blocks for `outChannels` buffers of `bufferSize` samples of `type`
// (the driver's unit: frames for PCM, DSD samples for DSD, a multiple of 8). A mono source
// feeds every buffer; otherwise the channel counts match.
class BlockRenderer {
public:
    BlockRenderer(Source& source, ASIOSampleType type, uint32_t outChannels, long bufferSize);

    size_t halfBytes() const { return m_halfBytes; }
    size_t blockBytes() const { return m_halfBytes * m_outChannels; }
    // Source units (PCM frames or DSD bytes per channel) in one block.
    size_t unitsPerBlock() const { return m_units; }

    // Fills `block`; a short last read is padded with silence. False when the source had
    // nothing left (the block is then untouched).
    bool render(uint8_t* block);

private:
    Source& m_source;
    ASIOSampleType m_type;
    uint32_t m_outChannels;
    size_t m_units;
    size_t m_halfBytes;
    std::vector<int32_t> m_pcm;
    std::vector<std::vector<uint8_t>> m_dsd;
    std::vector<uint8_t*> m_dsdPointers;
    std::vector<uint8_t*> m_outPointers;
};

// The reader thread: keeps the ring full, then marks the end of the data.
class Feeder {
public:
    // `record` (may be null) receives every block in the order it is queued.
    Feeder(BlockRenderer& renderer, BlockRing& ring, std::FILE* record);
    ~Feeder() { stop(); }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    void start();
    void stop();
    // Set, with a release store, after the last block was committed.
    const std::atomic<bool>& endOfData() const { return m_endOfData; }

private:
    void run();

    BlockRenderer& m_renderer;
    BlockRing& m_ring;
    std::FILE* m_record;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_endOfData{false};
};

// The buffer-switch side. fill() runs on the driver's thread.
class Consumer {
public:
    // Halves of silence after the last block before the stream counts as played out: a
    // double-buffered driver sends a half one or two switches after it was filled, and one
    // that reports an output latency holds that much more.
    static constexpr uint32_t kDoubleBufferTail = 2;
    static uint32_t tailSwitches(long outputLatency, long bufferSize);

    Consumer(BlockRing& ring, const std::atomic<bool>& endOfData, ASIOSampleType type, uint32_t channels,
             size_t halfBytes, uint32_t tailSwitches = kDoubleBufferTail);

    // Copies the next block into `halves[c]` for each channel, or silence.
    void fill(void* const* halves);

    uint64_t blocksPlayed() const { return m_blocks.load(); }
    uint64_t underruns() const { return m_underruns.load(); }
    bool done() const { return m_done.load(); }

private:
    BlockRing& m_ring;
    const std::atomic<bool>& m_endOfData;
    ASIOSampleType m_type;
    uint32_t m_channels;
    size_t m_halfBytes;
    uint32_t m_tailSwitches;
    uint32_t m_tail = 0;  // only the driver's thread touches it
    std::atomic<uint64_t> m_blocks{0};
    std::atomic<uint64_t> m_underruns{0};
    std::atomic<bool> m_done{false};
};

}  // namespace qavplay
