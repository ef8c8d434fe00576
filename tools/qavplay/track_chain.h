// Tracks of one format (PCM or DSD, rate, channel count) played one after the other as one
// stream: the first sample of a track follows the last of the one before, with no gap and no
// padding, as a player plays an album gaplessly. A track is opened when the one before it
// ends (on the reader thread) and closed when it has been read. A track that cannot be opened
// or read any further ends where it stopped, as a short one does, and the next one follows it:
// one bad file does not end the album.
#pragma once

#include "source.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qavplay {

class TrackChain : public Source {
public:
    // Opens track `index` (0 for the first of the chain); null with one line in `error`.
    using Opener = std::function<std::unique_ptr<Source>(size_t index, std::string& error)>;

    // `lengths`: each track's length in source units as its file says; only the last may be
    // endless (`lastEndless`). `first` is track 0, already open.
    TrackChain(std::unique_ptr<Source> first, std::vector<uint64_t> lengths, bool lastEndless, Opener open);

    size_t readPcm(int32_t* interleaved, size_t frames) override;
    size_t readDsd(uint8_t* const* planar, size_t bytes) override;
    // A position in a track that can no longer be read ends that track there.
    bool seek(uint64_t position) override;

    size_t tracks() const { return m_count; }
    // The track that holds `position` (in the chain's units), and where that track begins.
    // Any thread: a track that ends before its length moves the later ones forward.
    size_t trackAt(uint64_t position) const;
    uint64_t trackStart(size_t index) const;
    // What a track said when it ended: a file that ends early, or why it could not be read on.
    struct EndNote {
        size_t track;
        std::string text;
        bool failed;  // the track could not be played to its end
    };
    // The notes of the tracks that have ended so far, each once.
    std::vector<EndNote> takeEndNotes();

private:
    template <class Read>
    size_t readWith(size_t units, Read read);
    // Makes track `index` m_current; false with the reason when it cannot be opened or is no
    // longer of the chain's format.
    bool openTrack(size_t index, std::string& error);
    // Ends m_current where it has been read to, with its note (and `failure`, when not empty).
    void endTrack(const std::string& failure);

    size_t m_count;
    Opener m_open;
    std::unique_ptr<Source> m_current;
    size_t m_index = 0;            // of m_current
    uint64_t m_positionInTrack = 0;
    mutable std::mutex m_mutex;    // the reader thread moves the starts, the host thread reads them
    std::vector<uint64_t> m_starts;  // m_count + 1 entries
    std::vector<EndNote> m_endNotes;
    std::vector<bool> m_ended;       // the tracks that have told their end (a restart reads one again)
    std::vector<uint8_t*> m_dsdAt;   // readDsd's pointers into the caller's arrays
};

}  // namespace qavplay
