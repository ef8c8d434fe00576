#include "track_chain.h"

#include <algorithm>

namespace qavplay {

TrackChain::TrackChain(std::unique_ptr<Source> first, std::vector<uint64_t> lengths, bool lastEndless, Opener open)
    : m_count(lengths.size()), m_open(std::move(open)), m_current(std::move(first)) {
    m_format = m_current->format();
    m_starts.assign(m_count + 1, 0);
    m_ended.assign(m_count, false);
    for (size_t i = 0; i < m_count; ++i) m_starts[i + 1] = m_starts[i] + lengths[i];
    m_format.endless = lastEndless;
    m_format.length = lastEndless ? 0 : m_starts[m_count];
    m_warnings = m_current->warnings();
}

bool TrackChain::openTrack(size_t index, std::string& error) {
    m_current.reset();
    m_index = index;
    m_positionInTrack = 0;
    std::unique_ptr<Source> next = m_open(index, error);
    if (!next) return false;
    const SourceFormat& f = next->format();
    if (f.kind != m_format.kind || f.rate != m_format.rate || f.channels != m_format.channels) {
        error = "the file changed while the tracks before it played";
        return false;
    }
    m_current = std::move(next);
    return true;
}

void TrackChain::endTrack(const std::string& failure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A track read again after a restart has told its end already.
    if (!m_ended[m_index]) {
        m_ended[m_index] = true;
        const std::string note = m_current ? m_current->endNote() : std::string();
        if (!note.empty()) m_endNotes.push_back({m_index, note, false});
        if (!failure.empty()) m_endNotes.push_back({m_index, failure, true});
    }
    // A track shorter than its file said: the later ones begin that much earlier.
    const uint64_t end = m_starts[m_index] + m_positionInTrack;
    if (end < m_starts[m_index + 1]) {
        const uint64_t shift = m_starts[m_index + 1] - end;
        for (size_t i = m_index + 1; i <= m_count; ++i) m_starts[i] -= shift;
    }
    m_current.reset();
}

template <class Read>
size_t TrackChain::readWith(size_t units, Read read) {
    size_t done = 0;
    while (done < units) {
        if (!m_current) {
            // The next track that opens; one that does not has ended at once, with its reason.
            if (m_index + 1 >= m_count) {
                m_index = m_count;  // the chain has ended
                break;
            }
            std::string error;
            if (!openTrack(m_index + 1, error)) {
                endTrack(error);
                continue;
            }
        }
        const size_t n = read(*m_current, done, units - done);
        if (n) {
            done += n;
            m_positionInTrack += n;
            continue;
        }
        // The track has ended, or could not be read on: what it says about itself, then the
        // next one right after it.
        endTrack(m_current->healthy() ? std::string() : m_current->failure());
    }
    return done;
}

size_t TrackChain::readPcm(int32_t* interleaved, size_t frames) {
    const uint32_t channels = m_format.channels;
    return readWith(frames, [&](Source& s, size_t done, size_t want) {
        return s.readPcm(interleaved + done * channels, want);
    });
}

size_t TrackChain::readDsd(uint8_t* const* planar, size_t bytes) {
    m_dsdAt.resize(m_format.channels);
    return readWith(bytes, [&](Source& s, size_t done, size_t want) {
        for (uint32_t c = 0; c < m_format.channels; ++c) m_dsdAt[c] = planar[c] + done;
        return s.readDsd(m_dsdAt.data(), want);
    });
}

bool TrackChain::seek(uint64_t position) {
    if (!m_format.endless && position > trackStart(m_count)) return false;
    const size_t index = trackAt(position);
    const uint64_t into = position - trackStart(index);
    std::string error;
    if ((!m_current || m_index != index) && !openTrack(index, error)) {
        // A track that no longer opens ends where playing left it; the next one follows.
        m_positionInTrack = into;
        endTrack(error);
        return true;
    }
    m_positionInTrack = into;
    if (!m_current->seek(into)) endTrack(m_current->failure());
    return true;
}

size_t TrackChain::trackAt(uint64_t position) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The last track whose start is at or before `position`; an endless last track holds
    // everything after its start.
    const auto after = std::upper_bound(m_starts.begin(), m_starts.begin() + long(m_count), position);
    size_t index = size_t(after - m_starts.begin());
    return index == 0 ? 0 : index - 1;
}

uint64_t TrackChain::trackStart(size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_starts[index < m_count ? index : m_count];
}

std::vector<TrackChain::EndNote> TrackChain::takeEndNotes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<EndNote> notes;
    notes.swap(m_endNotes);
    return notes;
}

}  // namespace qavplay
