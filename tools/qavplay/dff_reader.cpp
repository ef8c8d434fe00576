/*
 * Reads DSDIFF files: parseDff walks the chunks once and fills a DffLayout, and DffSource then
 * plays from that layout without looking at chunks again. Each chunk header goes through
 * readChunk, which checks it against the end of its container, and nextChunk leads to the
 * following one. The data size is divided into channels only after the walk, when PROP is known to
 * have been read. Errors come back as false with a line of text, which makeDffSource turns into
 * null.
 */
#include "dff_reader.h"

#include "file_backed_source.h"

#include <cstring>
#include <vector>

namespace qavplay {
namespace {

constexpr size_t kReadFrames = 16384;  // interleaved bytes read per channel at a time

class DffSource : public FileBackedSource {
public:
    DffSource(std::unique_ptr<ByteSource> bytes, const DffLayout& layout)
        : FileBackedSource(std::move(bytes)), m_layout(layout) {
        // Length and position count bytes per channel, not samples: one byte holds 8 DSD samples
        // of a channel.
        setDsdFormat("DFF", layout.channels, layout.rate, layout.bytesPerChannel);
    }

    size_t readDsd(uint8_t* const* planar, size_t bytes) override {
        const uint32_t channels = m_layout.channels;
        size_t done = 0;
        while (done < bytes && m_position < m_format.length) {
            size_t run = bytes - done;
            if (run > kReadFrames) run = kReadFrames;
            // The last run is cut to what the file has left, so a read near the end returns fewer
            // bytes than asked for.
            if (run > m_format.length - m_position) run = size_t(m_format.length - m_position);
            m_scratch.resize(run * channels);
            // A failed read returns the bytes delivered so far and leaves m_position just after
            // them. The offset counts interleaved bytes: position 100 with 2 channels lies 200
            // bytes into the data.
            if (!readAt(m_layout.dataOffset + m_position * channels, m_scratch.data(), m_scratch.size())) return done;
            const uint8_t* p = m_scratch.data();
            for (size_t i = 0; i < run; ++i)
                for (uint32_t c = 0; c < channels; ++c) planar[c][done + i] = *p++;
            done += run;
            m_position += run;
        }
        return done;
    }

private:
    DffLayout m_layout;
    std::vector<uint8_t> m_scratch;
};

struct Chunk {
    uint8_t id[4];
    uint64_t body;  // offset of the chunk's data
    uint64_t size;
};

// Reads the chunk header at `pos` and checks that the chunk lies within `end`.
bool readChunk(ByteSource& bytes, uint64_t pos, uint64_t end, Chunk& chunk, std::string& error) {
    uint8_t h[12];
    if (pos + 12 > end || !bytes.readAt(pos, h, sizeof h)) {
        error = "truncated chunk header";
        return false;
    }
    std::memcpy(chunk.id, h, 4);
    chunk.size = be64(h + 4);
    chunk.body = pos + 12;
    // Subtracting keeps the test from wrapping: body + size could overflow with a huge 64-bit
    // size, while the check above has shown that body does not pass end.
    if (chunk.size > end - chunk.body) {
        error = "chunk '" + fourcc(h) + "' of " + std::to_string(chunk.size) + " bytes runs past its container" +
                " (truncated file?)";
        return false;
    }
    return true;
}

// An odd chunk is followed by a pad byte that its size does not count: a body at 100 with size 5
// puts the next chunk at 106.
uint64_t nextChunk(const Chunk& c) { return c.body + c.size + (c.size & 1); }

bool parseProp(ByteSource& bytes, const Chunk& prop, DffLayout& layout, std::string& error) {
    uint8_t type[4];
    if (prop.size < 4 || !bytes.readAt(prop.body, type, 4) || std::memcmp(type, "SND ", 4) != 0) {
        error = "PROP chunk is not of type SND";
        return false;
    }
    const uint64_t end = prop.body + prop.size;
    bool haveCmpr = false;
    // Skips the 4 type bytes. Chunks with other ids are passed over, and fewer than 12 bytes left
    // end the walk, since no header fits in them.
    for (uint64_t pos = prop.body + 4; pos + 12 <= end;) {
        Chunk c;
        if (!readChunk(bytes, pos, end, c, error)) return false;
        uint8_t v[4];
        if (std::memcmp(c.id, "FS  ", 4) == 0) {
            if (c.size < 4 || !bytes.readAt(c.body, v, 4)) {
                error = "FS chunk is too short";
                return false;
            }
            layout.rate = be32(v);
        } else if (std::memcmp(c.id, "CHNL", 4) == 0) {
            if (c.size < 2 || !bytes.readAt(c.body, v, 2)) {
                error = "CHNL chunk is too short";
                return false;
            }
            layout.channels = be16(v);
            // A 2-byte count and 4 bytes per channel: 2 channels need 10 bytes. Only the count is
            // used.
            if (c.size < 2 + 4ull * layout.channels) {
                error = "CHNL chunk is too short for " + std::to_string(layout.channels) + " channels";
                return false;
            }
        } else if (std::memcmp(c.id, "CMPR", 4) == 0) {
            if (c.size < 4 || !bytes.readAt(c.body, v, 4)) {
                error = "CMPR chunk is too short";
                return false;
            }
            if (std::memcmp(v, "DSD ", 4) != 0) {
                error = "compression '" + fourcc(v) + "' is not supported (only uncompressed DSD is)";
                return false;
            }
            haveCmpr = true;
        }
        pos = nextChunk(c);
    }
    // Also reached when no CHNL chunk set the count, since parseDff starts the layout at zero. The
    // rate test below works the same way.
    if (layout.channels == 0) {
        error = "the file claims zero channels";
        return false;
    }
    if (layout.rate == 0) {
        error = "the file claims a sample rate of 0";
        return false;
    }
    if (!haveCmpr) {
        error = "the PROP chunk has no CMPR chunk";
        return false;
    }
    return true;
}

}  // namespace

bool parseDff(ByteSource& bytes, DffLayout& layout, std::string& error) {
    layout = DffLayout{};
    uint8_t h[16];
    // Asks for 4 bytes first, so that a short file of another kind is named as such and not as a
    // truncated DSDIFF.
    if (!bytes.readAt(0, h, 4) || std::memcmp(h, "FRM8", 4) != 0) {
        error = "not a DSDIFF file";
        return false;
    }
    if (!bytes.readAt(0, h, sizeof h)) {
        error = "truncated DSDIFF header";
        return false;
    }
    if (std::memcmp(h + 12, "DSD ", 4) != 0) {
        error = "the FRM8 form is not of type DSD";
        return false;
    }
    const uint64_t formSize = be64(h + 4);
    // The 16 bytes just read show that the file is longer than 12, so the subtraction cannot wrap.
    // The minimum of 4 is the form type, which the size includes.
    if (formSize < 4 || formSize > bytes.size() - 12) {
        error = "FRM8 chunk claims " + std::to_string(formSize) + " bytes, the file holds " +
                std::to_string(bytes.size() - 12) + " (truncated file?)";
        return false;
    }
    const uint64_t end = 12 + formSize;
    bool haveProp = false;
    bool haveData = false;
    uint64_t dataSize = 0;
    for (uint64_t pos = 16; pos + 12 <= end;) {
        Chunk c;
        if (!readChunk(bytes, pos, end, c, error)) return false;
        if (std::memcmp(c.id, "PROP", 4) == 0) {
            if (!parseProp(bytes, c, layout, error)) return false;
            haveProp = true;
        } else if (std::memcmp(c.id, "DSD ", 4) == 0) {
            // Only noted here, since PROP may not have been met yet; the size is judged after the
            // walk.
            layout.dataOffset = c.body;
            dataSize = c.size;
            haveData = true;
        } else if (std::memcmp(c.id, "DST ", 4) == 0) {
            error = "DST-compressed DSD is not supported";
            return false;
        }
        pos = nextChunk(c);
    }
    if (!haveProp) {
        error = "no PROP chunk";
        return false;
    }
    if (!haveData) {
        error = "no DSD sound data chunk";
        return false;
    }
    // parseProp has refused zero channels by now, so this never divides by zero. 8192 bytes in 2
    // channels give 4096 for each.
    if (dataSize % layout.channels != 0) {
        error = "DSD chunk of " + std::to_string(dataSize) + " bytes is not a whole number of " +
                std::to_string(layout.channels) + "-channel frames";
        return false;
    }
    layout.bytesPerChannel = dataSize / layout.channels;
    if (layout.bytesPerChannel == 0) {
        error = "the file holds no samples";
        return false;
    }
    return true;
}

std::unique_ptr<Source> makeDffSource(std::unique_ptr<ByteSource> bytes, std::string& error) {
    DffLayout layout;
    if (!parseDff(*bytes, layout, error)) return nullptr;
    return std::make_unique<DffSource>(std::move(bytes), layout);
}

}  // namespace qavplay
