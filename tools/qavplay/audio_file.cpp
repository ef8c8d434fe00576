// Picks the reader by the file's first bytes, not by its name.
#include "dff_reader.h"
#include "dsf_reader.h"
#include "flac_reader.h"
#include "source.h"
#include "wav_reader.h"

#include <cstring>

namespace qavplay {

namespace {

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
    if (std::memcmp(magic, "DSD ", 4) == 0) return makeDsfSource(std::move(file), error);
    if (std::memcmp(magic, "FRM8", 4) == 0) return makeDffSource(std::move(file), error);
    error = "not a WAV, FLAC, DSF or DFF file (the content decides, not the name)";
    return nullptr;
}

}  // namespace

std::unique_ptr<Source> openAudioFile(const std::string& path, std::string& error) {
    std::unique_ptr<Source> source = openByContent(path, error);
    // Before anything is sized from it: the reader and the blocks hold a sample per channel.
    if (source && source->format().channels > kMaxFileChannels) {
        error = "the file claims " + std::to_string(source->format().channels) + " channels; qavplay plays files of " +
                "up to " + std::to_string(kMaxFileChannels);
        return nullptr;
    }
    return source;
}

}  // namespace qavplay
