#include "track_chain.h"

#include <algorithm>

namespace qavplay {

TrackChain::TrackChain(std::unique_ptr<Source> first, std::vector<uint64_t> lengths, bool lastEndless, Opener open)
    : m_count(lengths.size()), m_open(std::move(open)), m_current(std::move(first)) {
    m_format = m_current->format();
    m_starts.assign(m_count + 1, 0);
    for (size_t i = 0; i < m_count; ++i) m_starts[i + 1] = m_starts[i] + lengths[i];
    m_format.endless = lastEndless;
    m_format.length = lastEndless ? 0 : m_starts[m_count];
    m_warnings = m_current->warnings();
}

bool TrackChain::openTrack(size_t index) {
    std::string error;
    m_current.reset();
    m_index = index;
    std::unique_ptr<Source> next = m_open(index, error);
    if (!next) {
        m_failed = true;
        m_failure = error;
        return false;
    }
    const SourceFormat& f = next->format();
    if (f.kind != m_format.kind || f.rate != m_format.rate || f.channels != m_format.channels) {
        m_failed = true;
        m_failure = "the file changed while the tracks before it played";
        return false;
    }
    m_current = std::move(next);
    m_positionInTrack = 0;
    return true;
}

template <class Read>
size_t TrackChain::readWith(size_t units, Read read) {
    size_t done = 0;
    while (done < units && !m_failed) {
        if (!m_current) {
            if (m_index + 1 >= m_count || !openTrack(m_index + 1)) break;
        }
        const size_t n = read(*m_current, done, units - done);
        if (n) {
            done += n;
            m_positionInTrack += n;
            continue;
        }
        // The track has ended: what it says about itself, then the next one right after it.
        if (!m_current->healthy()) {
            m_failed = true;
            m_failure = m_current->failure();
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::string note = m_current->endNote();
            if (!note.empty()) m_endNotes.emplace_back(m_index, note);
            // A track shorter than its file said: the later ones begin that much earlier.
            const uint64_t end = m_starts[m_index] + m_positionInTrack;
            if (end < m_starts[m_index + 1]) {
                const uint64_t shift = m_starts[m_index + 1] - end;
                for (size_t i = m_index + 1; i <= m_count; ++i) m_starts[i] -= shift;
            }
        }
        m_current.reset();
        if (m_index + 1 >= m_count) {
            m_index = m_count;  // the chain has ended
            break;
        }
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
    if (m_failed) return false;
    const size_t index = trackAt(position);
    if (index >= m_count) return false;
    const uint64_t into = position - trackStart(index);
    if (!m_current || m_index != index) {
        if (!openTrack(index)) return false;
    }
    if (!m_current->seek(into)) {
        m_failed = true;
        m_failure = m_current->failure();
        return false;
    }
    m_positionInTrack = into;
    return true;
}

bool TrackChain::healthy() const { return !m_failed; }

std::string TrackChain::failure() const { return m_failure; }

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

std::vector<std::pair<size_t, std::string>> TrackChain::takeEndNotes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<size_t, std::string>> notes;
    notes.swap(m_endNotes);
    return notes;
}

}  // namespace qavplay
