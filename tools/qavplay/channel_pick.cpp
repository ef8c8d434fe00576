/*
 * Wraps one source in another that hands on a chosen set of its channels, in the order given and
 * with repeats if the list has them. pickChannels checks the numbers against the source and turns
 * them from 1-based to 0-based. The wrapper then reads the full width of the inner source into
 * scratch buffers and copies out the picked channels. Seeking, health and failure text go straight
 * to the inner source.
 */
#include "channel_pick.h"

#include <cstring>

namespace qavplay {
namespace {

class PickedSource : public Source {
public:
    PickedSource(std::unique_ptr<Source> inner, std::vector<uint32_t> picked, const std::string& names)
        : m_inner(std::move(inner)), m_picked(std::move(picked)) {
        m_format = m_inner->format();
        // Kept before the next line overwrites it: the description and the DSD buffers need the
        // inner count.
        const uint32_t all = m_format.channels;
        m_format.channels = uint32_t(m_picked.size());
        m_format.description += ", channels " + names + " of " + std::to_string(all);
        m_warnings = m_inner->warnings();
        if (m_format.kind == SourceKind::Dsd) {
            m_dsd.resize(all);
            m_dsdPointers.resize(all);
        }
    }

    size_t readPcm(int32_t* out, size_t frames) override {
        const uint32_t all = m_inner->format().channels;
        m_pcm.resize(frames * all);
        const size_t got = m_inner->readPcm(m_pcm.data(), frames);
        const size_t picked = m_picked.size();
        // With 4 source channels and picks {2, 0}, frame 1 gives out[2] = m_pcm[6] and out[3] =
        // m_pcm[4].
        for (size_t i = 0; i < got; ++i)
            for (size_t c = 0; c < picked; ++c) out[i * picked + c] = m_pcm[i * all + m_picked[c]];
        return got;
    }

    size_t readDsd(uint8_t* const* planar, size_t bytes) override {
        // The inner source fills a buffer per channel, so unpicked channels need room too. The
        // pointers are renewed because resize may move the data.
        for (size_t c = 0; c < m_dsd.size(); ++c) {
            m_dsd[c].resize(bytes);
            m_dsdPointers[c] = m_dsd[c].data();
        }
        const size_t got = m_inner->readDsd(m_dsdPointers.data(), bytes);
        for (size_t c = 0; c < m_picked.size(); ++c) std::memcpy(planar[c], m_dsd[m_picked[c]].data(), got);
        return got;
    }

    bool seek(uint64_t position) override { return m_inner->seek(position); }
    bool healthy() const override { return m_inner->healthy(); }
    std::string failure() const override { return m_inner->failure(); }
    std::string endNote() const override { return m_inner->endNote(); }

private:
    std::unique_ptr<Source> m_inner;
    std::vector<uint32_t> m_picked;  // from 0
    std::vector<int32_t> m_pcm;
    std::vector<std::vector<uint8_t>> m_dsd;
    std::vector<uint8_t*> m_dsdPointers;
};

}  // namespace

std::string channelList(const std::vector<long>& channels) {
    std::string text;
    for (long c : channels) text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

std::unique_ptr<Source> pickChannels(std::unique_ptr<Source> source, const std::vector<long>& channels,
                                     std::string& error) {
    const uint32_t all = source->format().channels;
    std::vector<uint32_t> picked;
    for (long c : channels) {
        // The test for c < 1 comes first, so a negative number never reaches the unsigned
        // conversion.
        if (c < 1 || uint32_t(c) > all) {
            error = "--source-channels names channel " + std::to_string(c) + ", the source has " +
                    std::to_string(all) + (all == 1 ? " channel" : " channels") + " (counted from 1)";
            return nullptr;
        }
        picked.push_back(uint32_t(c - 1));
    }
    return std::make_unique<PickedSource>(std::move(source), std::move(picked), channelList(channels));
}

}  // namespace qavplay
