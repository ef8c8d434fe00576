// Picks the reader by the file's first bytes, not by its name.
#include "aiff_reader.h"
#include "dff_reader.h"
#include "dsf_reader.h"
#include "flac_reader.h"
#include "source.h"
#include "wav_reader.h"

#include <cstring>

namespace qavplay {

namespace {

// An ID3v2 header: "ID3", version, flags, and the tag's size in four 7-bit bytes, without the
// header and the optional footer.
bool flacAfterId3(ByteSource& file) {
    uint8_t h[10];
    if (!file.readAt(0, h, sizeof h) || (h[6] | h[7] | h[8] | h[9]) & 0x80) return false;
    const uint64_t size = uint64_t(h[6]) << 21 | uint64_t(h[7]) << 14 | uint64_t(h[8]) << 7 | h[9];
    const uint64_t end = 10 + size + ((h[5] & 0x10) ? 10 : 0);
    uint8_t magic[4];
    return file.readAt(end, magic, sizeof magic) && std::memcmp(magic, "fLaC", 4) == 0;
}

std::unique_ptr<Source> openByContent(const std::string& path, std::string& error) {
    auto file = std::make_unique<FileSource>();
    if (!file->open(path, error)) return nullptr;
    uint8_t magic[4] = {};
    if (!file->readAt(0, magic, sizeof magic)) {
        error = "the file is too short to be audio";
        return nullptr;
    }
    if (std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "RF64", 4) == 0)
        return makeWavSource(std::move(file), error);
    if (std::memcmp(magic, "fLaC", 4) == 0) return makeFlacSource(std::move(file), error);
    if (std::memcmp(magic, "FORM", 4) == 0) return makeAiffSource(std::move(file), error);
    if (std::memcmp(magic, "ID3", 3) == 0) {
        // Taggers put ID3v2 in front of FLAC files too; libFLAC skips it, so a FLAC stream
        // right after the tag is played as it is. Anything else with an ID3 tag is an MP3.
        if (flacAfterId3(*file)) return makeFlacSource(std::move(file), error);
        error = "an ID3 tag without a FLAC stream after it (an MP3?): not a WAV, FLAC, AIFF, DSF or DFF file";
        return nullptr;
    }
    if (std::memcmp(magic, "DSD ", 4) == 0) return makeDsfSource(std::move(file), error);
    if (std::memcmp(magic, "FRM8", 4) == 0) return makeDffSource(std::move(file), error);
    error = "not a WAV, FLAC, AIFF, DSF or DFF file (the content decides, not the name)";
    return nullptr;
}

}  // namespace

std::unique_ptr<Source> openAudioFile(const std::string& path, std::string& error) {
    std::unique_ptr<Source> source = openByContent(path, error);
    // Before anything is sized from it: the reader and the blocks hold a sample per channel.
    if (source && source->format().channels > kMaxFileChannels) {
        error = tooManyChannels(source->format().channels);
        return nullptr;
    }
    return source;
}

}  // namespace qavplay
