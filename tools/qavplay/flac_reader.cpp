#include "flac_reader.h"

#include <FLAC/stream_decoder.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace qavplay {
namespace {

const char* decodeErrorText(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "lost the frame sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "bad frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "frame CRC mismatch";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: return "unparseable stream";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA: return "bad metadata";
    default: return "decoding error";
    }
}

class FlacSource : public Source {
public:
    explicit FlacSource(std::unique_ptr<ByteSource> bytes)
        : m_bytes(std::move(bytes)), m_decoder(FLAC__stream_decoder_new()) {}
    ~FlacSource() override {
        if (m_decoder) FLAC__stream_decoder_delete(m_decoder);
    }
    FlacSource(const FlacSource&) = delete;
    FlacSource& operator=(const FlacSource&) = delete;

    // Reads the metadata; false with one line in `error` when this is no FLAC stream we play.
    bool open(std::string& error) {
        if (!m_decoder) return error = "out of memory", false;
        // Only STREAMINFO is asked for (libFLAC's default): tags, pictures and the rest go by.
        if (FLAC__stream_decoder_init_stream(m_decoder, readCb, seekCb, tellCb, lengthCb, eofCb, writeCb,
                                             metadataCb, errorCb, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return error = "libFLAC could not start decoding", false;
        if (!FLAC__stream_decoder_process_until_end_of_metadata(m_decoder) || !m_haveInfo) {
            error = m_failWhy.empty() ? "no valid FLAC stream information" : "bad FLAC header: " + m_failWhy;
            return false;
        }
        if (m_channels == 0 || m_rate == 0 || m_bits < 4 || m_bits > 32)
            return error = "the FLAC stream information is invalid", false;
        m_format.kind = SourceKind::Pcm;
        m_format.channels = m_channels;
        m_format.rate = m_rate;
        if (m_totalFrames) m_format.length = m_totalFrames;
        else m_format.endless = true;  // a stream written without its length plays to its end
        m_format.description = "FLAC, " + std::to_string(m_bits) + "-bit, " + std::to_string(m_channels) + " ch, " +
                               std::to_string(m_rate) + " Hz";
        return true;
    }

    size_t readPcm(int32_t* out, size_t frames) override {
        size_t done = 0;
        while (done < frames) {
            if (!m_format.endless && m_position >= m_format.length) break;
            if (m_pendingAt == m_pending.size() / m_channels) {
                if (m_failed || m_ended) break;
                m_pending.clear();
                m_pendingAt = 0;
                const bool decoded = FLAC__stream_decoder_process_single(m_decoder);
                if (m_failed) break;
                if (!decoded && !m_hitEnd) {
                    fail("libFLAC stopped decoding");
                    break;
                }
                if (!decoded || FLAC__stream_decoder_get_state(m_decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) {
                    m_ended = true;
                    if (!decoded || m_cutFrame || (m_totalFrames && m_decoded < m_totalFrames)) endEarly();
                }
                continue;
            }
            size_t n = m_pending.size() / m_channels - m_pendingAt;
            if (n > frames - done) n = frames - done;
            if (!m_format.endless && n > m_format.length - m_position) n = size_t(m_format.length - m_position);
            std::memcpy(out + done * m_channels, m_pending.data() + m_pendingAt * m_channels,
                        n * m_channels * sizeof(int32_t));
            m_pendingAt += n;
            m_position += n;
            done += n;
        }
        return done;
    }

    bool seek(uint64_t position) override {
        if (m_failed || (!m_format.endless && position > m_format.length)) return false;
        m_pending.clear();
        m_pendingAt = 0;
        m_ended = false;
        if (!m_format.endless && position == m_format.length) {
            m_position = position;
            m_ended = true;
            return true;
        }
        // libFLAC hands the frame that holds `position` to the write callback from that sample on.
        m_seeking = true;
        const bool ok = FLAC__stream_decoder_seek_absolute(m_decoder, position);
        m_seeking = false;
        if (!ok) {
            fail("seeking in the FLAC stream failed");
            return false;
        }
        m_position = position;
        m_hitEnd = m_cutFrame = false;  // what the search read does not count for the play from here
        return true;
    }

    bool healthy() const override { return !m_failed; }
    std::string failure() const override { return m_failure; }

private:
    // The file ended before the stream did (a download or a copy cut short): what came before
    // plays, and the player says where the file ends, not that it is damaged.
    void endEarly() {
        if (!m_endNote.empty()) return;
        char text[160];
        if (m_totalFrames)
            std::snprintf(text, sizeof text, "the file ends early, at %.3f s of %.3f s%s", double(m_decoded) / m_rate,
                          double(m_totalFrames) / m_rate, m_cutFrame || m_hitEnd ? " (inside a frame)" : "");
        else
            std::snprintf(text, sizeof text, "the file ends early, at %.3f s (inside a frame)", double(m_decoded) / m_rate);
        m_endNote = text;
    }

    void fail(const std::string& why) {
        if (m_failed) return;
        m_failed = true;
        m_failWhy = why;
        char at[96];
        std::snprintf(at, sizeof at, " at %.3f s (sample %llu)", m_rate ? double(m_decoded) / m_rate : 0.0,
                      (unsigned long long)m_decoded);
        m_failure = "corrupt FLAC data" + std::string(at) + ": " + why + "; playing stopped there";
    }

    static FlacSource& self(void* p) { return *static_cast<FlacSource*>(p); }

    static FLAC__StreamDecoderReadStatus readCb(const FLAC__StreamDecoder*, FLAC__byte* buffer, size_t* bytes,
                                                void* p) {
        FlacSource& s = self(p);
        const uint64_t size = s.m_bytes->size();
        if (s.m_offset >= size) {
            // libFLAC asks for more only when what it holds does not finish what it decodes.
            s.m_hitEnd = true;
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }
        size_t n = *bytes;
        if (n > size - s.m_offset) n = size_t(size - s.m_offset);
        if (!s.m_bytes->readAt(s.m_offset, buffer, n)) {
            *bytes = 0;
            s.fail("reading the file failed");
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        s.m_offset += n;
        *bytes = n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    static FLAC__StreamDecoderSeekStatus seekCb(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* p) {
        FlacSource& s = self(p);
        if (offset > s.m_bytes->size()) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        s.m_offset = offset;
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamDecoderTellStatus tellCb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* p) {
        *offset = self(p).m_offset;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus lengthCb(const FLAC__StreamDecoder*, FLAC__uint64* length, void* p) {
        *length = self(p).m_bytes->size();
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool eofCb(const FLAC__StreamDecoder*, void* p) {
        FlacSource& s = self(p);
        // libFLAC asks this before it reads, so an end seen here is one it needed bytes past.
        if (s.m_offset >= s.m_bytes->size()) s.m_hitEnd = true;
        return s.m_hitEnd;
    }
    static void metadataCb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* p) {
        FlacSource& s = self(p);
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        s.m_haveInfo = true;
        s.m_channels = m->data.stream_info.channels;
        s.m_rate = m->data.stream_info.sample_rate;
        s.m_bits = m->data.stream_info.bits_per_sample;
        s.m_totalFrames = m->data.stream_info.total_samples;
    }
    static FLAC__StreamDecoderWriteStatus writeCb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const channels[], void* p) {
        FlacSource& s = self(p);
        if (s.m_failed) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        const uint32_t n = frame->header.blocksize;
        // A frame whose layout differs from the stream information is not played as noise.
        if (frame->header.channels != s.m_channels || frame->header.bits_per_sample != s.m_bits) {
            s.fail("a frame of " + std::to_string(frame->header.channels) + " channels and " +
                   std::to_string(frame->header.bits_per_sample) + " bits in a stream of " +
                   std::to_string(s.m_channels) + " and " + std::to_string(s.m_bits));
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        if (s.m_seeking)
            s.m_decoded = frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                              ? frame->header.number.sample_number : s.m_decoded;
        // Top-aligned in 32 bits: a 16-bit sample becomes s << 16, a 24-bit one s << 8.
        const unsigned shift = 32 - s.m_bits;
        const size_t base = s.m_pending.size();
        s.m_pending.resize(base + size_t(n) * s.m_channels);
        int32_t* out = s.m_pending.data() + base;
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < s.m_channels; ++c) *out++ = int32_t(uint32_t(channels[c][i]) << shift);
        s.m_decoded += n;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void errorCb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* p) {
        FlacSource& s = self(p);
        // Once every sample of the stream is decoded, what follows (a trailing tag) is no
        // damage; an error after the file ran out is a frame cut off by the end of the file.
        if (s.m_totalFrames && s.m_decoded >= s.m_totalFrames) return;
        if (s.m_hitEnd) {
            s.m_cutFrame = true;
            return;
        }
        s.fail(decodeErrorText(status));
    }

    std::unique_ptr<ByteSource> m_bytes;
    FLAC__StreamDecoder* m_decoder;
    uint64_t m_offset = 0;       // of the next byte libFLAC reads
    bool m_haveInfo = false;
    uint32_t m_channels = 0, m_rate = 0, m_bits = 0;
    uint64_t m_totalFrames = 0;
    std::vector<int32_t> m_pending;  // the decoded frame, interleaved, top-aligned
    size_t m_pendingAt = 0;          // frames of it already handed out
    uint64_t m_position = 0;         // frames handed out (after a seek: from there)
    uint64_t m_decoded = 0;          // frames decoded: where a failure is reported
    bool m_seeking = false;
    bool m_hitEnd = false;           // libFLAC asked for bytes past the end of the file
    bool m_cutFrame = false;         // and then found the frame it was reading incomplete
    bool m_ended = false;
    bool m_failed = false;
    std::string m_failWhy;
    std::string m_failure;
};

}  // namespace

std::unique_ptr<Source> makeFlacSource(std::unique_ptr<ByteSource> bytes, std::string& error) {
    auto source = std::make_unique<FlacSource>(std::move(bytes));
    if (!source->open(error)) return nullptr;
    return source;
}

}  // namespace qavplay
