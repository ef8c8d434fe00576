// Tracks of one format (PCM or DSD, rate, channel count) played one after the other as one
// stream: the first sample of a track follows the last of the one before, with no gap and no
// padding, as a player plays an album gaplessly. A track is opened when the one before it
// ends (on the reader thread) and closed when it has been read.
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
    bool seek(uint64_t position) override;
    bool healthy() const override;
    std::string failure() const override;
    // The track that failed (after healthy() turned false).
    size_t failedTrack() const { return m_index; }

    size_t tracks() const { return m_count; }
    // The track that holds `position` (in the chain's units), and where that track begins.
    // Any thread: a track that ends before its length moves the later ones forward.
    size_t trackAt(uint64_t position) const;
    uint64_t trackStart(size_t index) const;
    // What the tracks said when they ended (a file that ends early), each once.
    std::vector<std::pair<size_t, std::string>> takeEndNotes();

private:
    template <class Read>
    size_t readWith(size_t units, Read read);
    bool openTrack(size_t index);

    size_t m_count;
    Opener m_open;
    std::unique_ptr<Source> m_current;
    size_t m_index = 0;            // of m_current
    uint64_t m_positionInTrack = 0;
    bool m_failed = false;
    std::string m_failure;
    mutable std::mutex m_mutex;    // the reader thread moves the starts, the host thread reads them
    std::vector<uint64_t> m_starts;  // m_count + 1 entries
    std::vector<std::pair<size_t, std::string>> m_endNotes;
    std::vector<uint8_t*> m_dsdAt;   // readDsd's pointers into the caller's arrays
};

}  // namespace qavplay
