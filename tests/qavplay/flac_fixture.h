// FLAC files made in memory with libFLAC's encoder, at the settings the flac program uses by
// default (compression level 5, a seek table, a tag and padding), from samples the test knows.
#pragma once

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qavplay_test {

struct FlacStream {
    uint32_t channels = 2;
    uint32_t rate = 44100;
    uint32_t bits = 16;
    std::vector<int32_t> samples;  // interleaved, right-aligned in `bits`
};

// A signal that reaches every bit of the depth: a sine at about half scale plus noise down to
// the last bit, different on every channel.
inline std::vector<int32_t> flacSignal(uint32_t channels, uint32_t bits, size_t frames) {
    std::vector<int32_t> v(frames * channels);
    uint32_t noise = 12345;
    const double half = double(1u << (bits - 2));
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            noise = noise * 1103515245u + 12345u;
            const int32_t n = int32_t(noise >> 16) % int32_t(1u << (bits > 12 ? bits - 12 : 1));
            const double x = half * std::sin(double(i) * (0.031 + 0.017 * c));
            v[i * channels + c] = int32_t(x) + n;
        }
    return v;
}

namespace flac_detail {
struct Sink {
    std::vector<uint8_t> bytes;
    size_t at = 0;
};
inline FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n,
                                            uint32_t, uint32_t, void* p) {
    Sink& s = *static_cast<Sink*>(p);
    if (s.at + n > s.bytes.size()) s.bytes.resize(s.at + n);
    std::memcpy(s.bytes.data() + s.at, buffer, n);
    s.at += n;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}
inline FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* p) {
    static_cast<Sink*>(p)->at = size_t(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}
inline FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* p) {
    *offset = static_cast<Sink*>(p)->at;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}
}  // namespace flac_detail

// Empty when the encoder refused.
inline std::vector<uint8_t> flacFile(const FlacStream& stream) {
    const size_t frames = stream.samples.size() / stream.channels;
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, stream.channels);
    FLAC__stream_encoder_set_bits_per_sample(e, stream.bits);
    FLAC__stream_encoder_set_sample_rate(e, stream.rate);
    FLAC__stream_encoder_set_compression_level(e, 5);
    FLAC__stream_encoder_set_total_samples_estimate(e, frames);
    FLAC__StreamMetadata* meta[3] = {FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE),
                                     FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT),
                                     FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING)};
    FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(meta[0], stream.rate / 10, frames);
    FLAC__metadata_object_seektable_template_sort(meta[0], true);
    FLAC__StreamMetadata_VorbisComment_Entry tag;
    FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&tag, "TITLE", "qavplay test");
    FLAC__metadata_object_vorbiscomment_append_comment(meta[1], tag, false);
    meta[2]->length = 1024;
    FLAC__stream_encoder_set_metadata(e, meta, 3);
    flac_detail::Sink sink;
    bool ok = FLAC__stream_encoder_init_stream(e, flac_detail::write, flac_detail::seek, flac_detail::tell, nullptr,
                                               &sink) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    if (ok) ok = FLAC__stream_encoder_process_interleaved(e, stream.samples.data(), uint32_t(frames));
    ok = FLAC__stream_encoder_finish(e) && ok;
    FLAC__stream_encoder_delete(e);
    for (FLAC__StreamMetadata* m : meta) FLAC__metadata_object_delete(m);
    if (!ok) sink.bytes.clear();
    return sink.bytes;
}

// What qavplay must deliver for a FLAC's samples: top-aligned in 32 bits.
inline std::vector<int32_t> topAligned(const std::vector<int32_t>& samples, uint32_t bits) {
    std::vector<int32_t> v(samples.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(uint32_t(samples[i]) << (32 - bits));
    return v;
}

// What a stereo stream's samples are on the device from a 32-bit driver: interleaved
// little-endian 32-bit words, each sample in the top bits.
inline std::vector<uint8_t> pcmOnDevice(const FlacStream& s) {
    std::vector<uint8_t> out;
    for (int32_t v : topAligned(s.samples, s.bits))
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return out;
}

}  // namespace qavplay_test
