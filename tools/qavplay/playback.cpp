/*
 * Moves audio from a source to the driver in whole blocks, through a ring between two threads.
 * Feeder has BlockRenderer write each block straight into a free ring slot; Consumer copies one
 * block out at each buffer switch. Both sides rely on the same block layout and half size. When
 * the source runs dry, Feeder raises a flag, which lets Consumer tell the end from a late reader.
 */
#include "playback.h"

#include "sample_encode.h"

#include <windows.h>

#include <cstring>

namespace qavplay {

// A DSD byte holds 8 samples, so 2048 samples make halves of 256 bytes; 512 PCM frames of a 4-byte
// type make 2048. The work buffers get their full size here, so render need not grow them.
BlockRenderer::BlockRenderer(Source& source, ASIOSampleType type, uint32_t outChannels, long bufferSize)
    : m_source(source), m_type(type), m_outChannels(outChannels) {
    const uint32_t srcChannels = source.format().channels;
    if (isDsdType(type)) {
        m_units = size_t(bufferSize) / 8;
        m_halfBytes = m_units;
        m_dsd.assign(srcChannels, std::vector<uint8_t>(m_units));
        for (auto& channel : m_dsd) m_dsdPointers.push_back(channel.data());
    } else {
        m_units = size_t(bufferSize);
        m_halfBytes = m_units * sampleBytes(type);
        m_pcm.resize(m_units * srcChannels);
    }
    m_outPointers.resize(outChannels);
}

// A block holds the channels one after another, not interleaved: channel c begins at c *
// m_halfBytes, where Consumer::fill looks for it.
bool BlockRenderer::render(uint8_t* block) {
    const uint32_t srcChannels = m_source.format().channels;
    for (uint32_t c = 0; c < m_outChannels; ++c) m_outPointers[c] = block + c * m_halfBytes;
    size_t got = 0;
    if (isDsdType(m_type)) {
        // A read may return less than was asked for, so reading goes on behind what is there until
        // the block is full or a read gives 0.
        while (got < m_units) {
            for (uint32_t c = 0; c < srcChannels; ++c) m_dsdPointers[c] = m_dsd[c].data() + got;
            size_t n = m_source.readDsd(m_dsdPointers.data(), m_units - got);
            if (!n) break;
            got += n;
        }
        if (!got) return false;
        for (uint32_t c = 0; c < m_outChannels; ++c) {
            // Index c stays within m_dsd because Player::chooseOutputs lets only mono or matching
            // channel counts through.
            encodeDsd(m_type, m_dsd[srcChannels == 1 ? 0 : c].data(), got, m_outPointers[c]);
            fillSilence(m_type, m_outPointers[c] + got, m_halfBytes - got);
        }
    } else {
        while (got < m_units) {
            size_t n = m_source.readPcm(m_pcm.data() + got * srcChannels, m_units - got);
            if (!n) break;
            got += n;
        }
        if (!got) return false;
        encodePcm(m_type, m_pcm.data(), got, srcChannels, m_outPointers.data(), m_outChannels);
        const size_t used = got * sampleBytes(m_type);
        for (uint32_t c = 0; c < m_outChannels; ++c) fillSilence(m_type, m_outPointers[c] + used, m_halfBytes - used);
    }
    return true;
}

Feeder::Feeder(BlockRenderer& renderer, BlockRing& ring, std::FILE* record)
    : m_renderer(renderer), m_ring(ring), m_record(record) {}

// Serves one run: m_endOfData is not reset, and assigning over a thread still joinable would
// terminate the program.
void Feeder::start() {
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

// May be called again, as the destructor does after Player::tearDown. Once it returns, the thread
// no longer uses the ring, the renderer or the record file.
void Feeder::stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void Feeder::run() {
    while (!m_stop.load()) {
        uint8_t* slot = m_ring.writeSlot();
        if (!slot) {
            // The ring holds a good part of a second; polling every few milliseconds keeps it
            // full without the buffer switch having to signal anything.
            Sleep(2);
            continue;
        }
        if (!m_renderer.render(slot)) break;
        if (m_record) std::fwrite(slot, 1, m_ring.blockBytes(), m_record);
        m_ring.commit();
    }
    // Set only at the real end (not on a stop), after the last commit.
    if (!m_stop.load()) m_endOfData.store(true, std::memory_order_release);
}

// Rounds the latency up to whole periods: 1000 samples at a buffer of 512 are 2, so 4 switches in
// all. An unreported latency (-1) leaves 2.
uint32_t Consumer::tailSwitches(long outputLatency, long bufferSize) {
    constexpr long kMaxLatencyPeriods = 64;  // a driver that reports more is not believed
    if (outputLatency <= 0 || bufferSize <= 0) return kDoubleBufferTail;
    long periods = (outputLatency + bufferSize - 1) / bufferSize;
    if (periods > kMaxLatencyPeriods) periods = kMaxLatencyPeriods;
    return kDoubleBufferTail + uint32_t(periods);
}

Consumer::Consumer(BlockRing& ring, const std::atomic<bool>& endOfData, ASIOSampleType type, uint32_t channels,
                   size_t halfBytes, uint32_t tailSwitches)
    : m_ring(ring), m_endOfData(endOfData), m_type(type), m_channels(channels), m_halfBytes(halfBytes),
      m_tailSwitches(tailSwitches) {}

void Consumer::fill(void* const* halves) {
    const uint8_t* block = m_ring.readSlot();
    bool ended = false;
    if (!block) {
        // The end flag is stored after the last commit: seen set, a second look at the ring
        // finds every block there is.
        ended = m_endOfData.load(std::memory_order_acquire);
        if (ended) block = m_ring.readSlot();
    }
    if (block) {
        for (uint32_t c = 0; c < m_channels; ++c)
            std::memcpy(halves[c], block + c * m_halfBytes, m_halfBytes);
        // Only after the copy: a released slot may be refilled by the reader.
        m_ring.release();
        m_blocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The half may still hold an older block, which would sound again if left as it is.
    for (uint32_t c = 0; c < m_channels; ++c) fillSilence(m_type, static_cast<uint8_t*>(halves[c]), m_halfBytes);
    if (!ended) {
        m_underruns.fetch_add(1, std::memory_order_relaxed);
    } else if (++m_tail >= m_tailSwitches) {
        m_done.store(true);
    }
}

}  // namespace qavplay
