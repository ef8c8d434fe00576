/*
 * Checks the header of a DSF file and plays its samples as separate byte streams per channel.
 * makeDsfSource runs parseDsf first and builds a DsfSource only from a layout that passed, so the
 * reader relies on the channel count, block size and data extent without checking them again.
 * Reading then goes through one cached group of blocks, refilled whenever the position enters
 * another block.
 */
#include "dsf_reader.h"

#include "dsd_bits.h"
#include "file_backed_source.h"

#include <cstring>
#include <vector>

namespace qavplay {
namespace {

constexpr uint64_t kDsdChunkSize = 28;
constexpr uint64_t kFmtChunkSize = 52;
// 28 + 52 + 12 = 92: the samples start after the data chunk's own id (4 bytes) and size (8 bytes).
constexpr uint64_t kDataOffset = kDsdChunkSize + kFmtChunkSize + 12;
constexpr uint32_t kMaxChannels = 6;  // the format's channel types end at 5.1

// Positions and lengths count bytes per channel. A seek only moves m_position; the next readDsd
// sees that the block differs and loads it.
class DsfSource : public FileBackedSource {
public:
    DsfSource(std::unique_ptr<ByteSource> bytes, const DsfLayout& layout)
        : FileBackedSource(std::move(bytes)), m_layout(layout), m_group(size_t(layout.channels) * kDsfBlockBytes) {
        setDsdFormat("DSF", layout.channels, layout.rate, layout.bytesPerChannel);
    }

    // Returns fewer bytes than asked at the end of the data or when a read fails; healthy() tells
    // the two apart.
    size_t readDsd(uint8_t* const* planar, size_t bytes) override {
        size_t done = 0;
        while (done < bytes && m_position < m_format.length) {
            const uint64_t block = m_position / kDsfBlockBytes;
            if (block != m_loadedBlock && !load(block)) return done;
            const size_t offset = size_t(m_position % kDsfBlockBytes);
            // A run stops at the block's end, the request's end or the data's end, whichever is
            // first. From position 4090, a request for 100 bytes copies 6, then 94 from the next
            // block. The last limit keeps the padding of the final block from being played.
            size_t run = kDsfBlockBytes - offset;
            if (run > bytes - done) run = bytes - done;
            if (run > m_format.length - m_position) run = size_t(m_format.length - m_position);
            for (uint32_t c = 0; c < m_layout.channels; ++c)
                std::memcpy(planar[c] + done, m_group.data() + c * kDsfBlockBytes + offset, run);
            done += run;
            m_position += run;
        }
        return done;
    }

private:
    bool load(uint64_t block) {
        if (!readAt(m_layout.dataOffset + block * m_group.size(), m_group.data(), m_group.size())) return false;
        // Leaves the earliest sample in the most significant bit, whichever order the file uses.
        if (m_layout.lsbFirst) reverseBits(m_group.data(), m_group.size());
        m_loadedBlock = block;
        return true;
    }

    DsfLayout m_layout;
    std::vector<uint8_t> m_group;  // one block of every channel
    // No block has this number, so the first read always loads.
    uint64_t m_loadedBlock = UINT64_MAX;
};

}  // namespace

// `layout` is filled in while the checks run, so its values count only when the result is true.
bool parseDsf(ByteSource& bytes, DsfLayout& layout, std::string& error) {
    layout = DsfLayout{};
    uint8_t h[kDataOffset];
    // Four bytes are read first so that a short file of another kind is reported as not DSF rather
    // than as truncated.
    if (!bytes.readAt(0, h, 4) || std::memcmp(h, "DSD ", 4) != 0) {
        error = "not a DSF file";
        return false;
    }
    if (!bytes.readAt(0, h, sizeof h)) {
        error = "truncated DSF header";
        return false;
    }
    if (le64(h + 4) != kDsdChunkSize) {
        error = "DSD chunk size " + std::to_string(le64(h + 4)) + " is not 28";
        return false;
    }
    const uint8_t* fmt = h + kDsdChunkSize;
    if (std::memcmp(fmt, "fmt ", 4) != 0 || le64(fmt + 4) != kFmtChunkSize) {
        error = "the fmt chunk is missing or its size is not 52";
        return false;
    }
    const uint32_t formatId = le32(fmt + 16);
    layout.channels = le32(fmt + 24);
    layout.rate = le32(fmt + 28);
    const uint32_t bitsPerSample = le32(fmt + 32);
    layout.sampleCount = le64(fmt + 36);
    const uint32_t blockSize = le32(fmt + 44);
    if (formatId != 0) {
        error = "format id " + std::to_string(formatId) + " is not raw DSD";
        return false;
    }
    // Must come before the block check at the end, which divides by the channel count.
    if (layout.channels == 0) {
        error = "the file claims zero channels";
        return false;
    }
    if (layout.channels > kMaxChannels) {
        error = std::to_string(layout.channels) + " channels is more than a DSF file holds (6)";
        return false;
    }
    if (layout.rate == 0) {
        error = "the file claims a sample rate of 0";
        return false;
    }
    if (bitsPerSample != 1 && bitsPerSample != 8) {
        error = "bits per sample " + std::to_string(bitsPerSample) + " is neither 1 nor 8";
        return false;
    }
    layout.lsbFirst = bitsPerSample == 1;
    if (blockSize != kDsfBlockBytes) {
        error = "block size per channel " + std::to_string(blockSize) + " is not 4096";
        return false;
    }
    const uint8_t* data = fmt + kFmtChunkSize;
    // The chunk size includes its 12 header bytes; a smaller value would wrap in the subtraction
    // below.
    if (std::memcmp(data, "data", 4) != 0 || le64(data + 4) < 12) {
        error = "the data chunk is missing or its size is wrong";
        return false;
    }
    const uint64_t dataBytes = le64(data + 4) - 12;
    layout.dataOffset = kDataOffset;
    // The 92 header bytes were read above, so the file is at least that long and the subtraction
    // does not wrap.
    if (dataBytes > bytes.size() - kDataOffset) {
        error = "data chunk claims " + std::to_string(dataBytes) + " bytes, the file holds " +
                std::to_string(bytes.size() - kDataOffset) + " (truncated file?)";
        return false;
    }
    if (layout.sampleCount == 0) {
        error = "the file holds no samples";
        return false;
    }
    layout.bytesPerChannel = (layout.sampleCount + 7) / 8;
    // Whole blocks, since the last one is padded: 2822400 samples are 352800 bytes, hence 87
    // blocks, and stereo needs 87 * 2 * 4096 = 712704 data bytes. Dividing dataBytes below avoids
    // that product, which a huge claimed count could overflow.
    const uint64_t blocks = (layout.bytesPerChannel + kDsfBlockBytes - 1) / kDsfBlockBytes;
    if (blocks > dataBytes / kDsfBlockBytes / layout.channels) {
        error = "data chunk of " + std::to_string(dataBytes) + " bytes is too small for " +
                std::to_string(layout.sampleCount) + " samples per channel";
        return false;
    }
    return true;
}

std::unique_ptr<Source> makeDsfSource(std::unique_ptr<ByteSource> bytes, std::string& error) {
    DsfLayout layout;
    if (!parseDsf(*bytes, layout, error)) return nullptr;
    return std::make_unique<DsfSource>(std::move(bytes), layout);
}

}  // namespace qavplay
