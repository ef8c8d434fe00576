// What the player plays: PCM frames or DSD bytes, from a file or a generator.
//
// PCM comes out interleaved as 32-bit integers with the sample in the top bits (a 16-bit
// sample becomes s << 16), so every source bit survives on the way to a 32-bit device.
// DSD comes out one byte array per channel, earliest sample in the most significant bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qavplay {

enum class SourceKind { Pcm, Dsd };

struct SourceFormat {
    SourceKind kind = SourceKind::Pcm;
    uint32_t channels = 0;
    double rate = 0;       // PCM frames per second, or DSD samples per second and channel
    uint64_t length = 0;   // PCM frames, or DSD bytes per channel; 0 with `endless`
    bool endless = false;  // a generator without a time limit
    std::string description;  // for the user: "WAV, 24-bit PCM, 2 ch, 96000 Hz"
};

class Source {
public:
    virtual ~Source() = default;
    const SourceFormat& format() const { return m_format; }

    // PCM: writes up to `frames` interleaved frames; returns how many (0 at the end).
    virtual size_t readPcm(int32_t* interleaved, size_t frames) { return 0; }
    // DSD: writes up to `bytes` bytes into each of format().channels arrays; returns how many.
    virtual size_t readDsd(uint8_t* const* planar, size_t bytes) { return 0; }
    // Moves to a position in the unit of `length` (the player resumes there after a reset).
    virtual bool seek(uint64_t position) = 0;
    // False when reading failed (the file went away, a frame was corrupt); the player then
    // ends the track there, and prints failure().
    virtual bool healthy() const { return true; }
    virtual std::string failure() const { return "reading the file failed while playing"; }
    // What the reader did differently from what the file's header says (shown before playing).
    const std::vector<std::string>& warnings() const { return m_warnings; }
    // Set when the data ended in a way worth telling (the file ends early); read after the end.
    virtual std::string endNote() const { return m_endNote; }

    // Cuts the source to at most `length` units (--seconds).
    void limit(uint64_t length) {
        if (m_format.endless || length < m_format.length) {
            m_format.length = length;
            m_format.endless = false;
        }
    }

protected:
    SourceFormat m_format;
    std::vector<std::string> m_warnings;
    std::string m_endNote;
};

// The most channels a file may have: well above any real recording (third-order ambisonics
// has 16, a large film mix some dozens), and low enough that no channel count in a header
// makes qavplay allocate a lot before it has read a sample.
constexpr uint32_t kMaxFileChannels = 256;
// The refusal of a file that claims more.
inline std::string tooManyChannels(uint32_t channels) {
    return "the file claims " + std::to_string(channels) + " channels; qavplay plays files of up to " +
           std::to_string(kMaxFileChannels);
}

// Opens a WAV (RIFF or RF64), FLAC, AIFF, DSF or DFF file by its content. On failure returns null and one line in `error`.
// A file of more than kMaxFileChannels channels is refused.
std::unique_ptr<Source> openAudioFile(const std::string& path, std::string& error);

}  // namespace qavplay
