// What the three file readers share: the bytes of the file, where the next read starts (in the
// unit of `length`), and whether a read has failed.
#pragma once

#include "byte_source.h"
#include "source.h"

#include <memory>
#include <string>

namespace qavplay {

class FileBackedSource : public Source {
public:
    bool seek(uint64_t position) override {
        if (position > m_format.length) return false;
        m_position = position;
        return true;
    }
    bool healthy() const override { return !m_failed; }

protected:
    explicit FileBackedSource(std::unique_ptr<ByteSource> bytes) : m_bytes(std::move(bytes)) {}

    // Reads exactly `count` bytes at `offset`; a failure is kept, and ends the playback.
    bool readAt(uint64_t offset, void* dst, size_t count) {
        if (m_bytes->readAt(offset, dst, count)) return true;
        m_failed = true;
        return false;
    }

    // The format of a DSD file, in `container` ("DSF", "DFF"), for the user.
    void setDsdFormat(const char* container, uint32_t channels, uint32_t rate, uint64_t bytesPerChannel) {
        m_format.kind = SourceKind::Dsd;
        m_format.channels = channels;
        m_format.rate = rate;
        m_format.length = bytesPerChannel;
        m_format.description = std::string(container) + ", DSD" + std::to_string(rate / 44100) + " (" +
                               std::to_string(rate) + " Hz), " + std::to_string(channels) + " ch";
    }

    uint64_t m_position = 0;

private:
    std::unique_ptr<ByteSource> m_bytes;
    bool m_failed = false;
};

}  // namespace qavplay
