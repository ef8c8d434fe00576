// Tracks of one format played as one stream: every sample of every track, in order, with no
// gap, whatever the read sizes; a seek lands in the right track; a track shorter than its
// file says moves the later ones forward.
#include "fixtures.h"
#include "track_chain.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

using namespace qavplay;
using namespace qavplay_test;

namespace {

// A stereo 16-bit WAV of `frames` frames whose samples tell the track and the frame apart.
std::vector<uint8_t> trackFile(int track, size_t frames, int64_t claimedFrames = -1) {
    WavSpec s;
    Bytes data;
    for (size_t i = 0; i < frames * 2; ++i) data.le(uint16_t(track * 8000 + i), 2);
    s.data = data.v;
    if (claimedFrames >= 0) s.dataSize = claimedFrames * 4;
    return wavFile(s);
}

int32_t sampleOf(int track, size_t index) { return int32_t(uint32_t(uint16_t(track * 8000 + index)) << 16); }

struct Album {
    std::vector<std::vector<uint8_t>> files;
    std::vector<uint64_t> lengths;
    std::vector<size_t> opened;  // the tracks the chain asked for, in order

    std::unique_ptr<TrackChain> chain() {
        std::string error;
        auto first = makeWavSource(memory(files[0]), error);
        return std::make_unique<TrackChain>(std::move(first), lengths, false, [this](size_t i, std::string& why) {
            opened.push_back(i);
            return i < files.size() ? makeWavSource(memory(files[i]), why) : nullptr;
        });
    }
};

Album threeTracks() {
    Album a;
    for (auto [track, frames] : {std::pair<int, size_t>{0, 1000}, {1, 1500}, {2, 700}}) {
        a.files.push_back(trackFile(track, frames));
        a.lengths.push_back(frames);
    }
    return a;
}

std::vector<int32_t> readAll(TrackChain& chain, size_t step) {
    std::vector<int32_t> all, buf(step * 2);
    while (size_t n = chain.readPcm(buf.data(), step)) all.insert(all.end(), buf.begin(), buf.begin() + long(n * 2));
    return all;
}

TEST(TrackChain, PlaysEveryTrackWithoutAGapWhateverTheReadSize) {
    for (size_t step : {1u, 256u, 999u, 4096u}) {
        Album a = threeTracks();
        auto chain = a.chain();
        EXPECT_EQ(chain->format().length, 3200u);
        const std::vector<int32_t> all = readAll(*chain, step);
        ASSERT_EQ(all.size(), 3200u * 2) << "read size " << step;
        size_t at = 0;
        for (auto [track, frames] : {std::pair<int, size_t>{0, 1000}, {1, 1500}, {2, 700}})
            for (size_t i = 0; i < frames * 2; ++i, ++at)
                ASSERT_EQ(all[at], sampleOf(track, i)) << "read size " << step << ", track " << track << ", sample " << i;
        EXPECT_EQ(a.opened, (std::vector<size_t>{1, 2})) << "each later track is opened once, in order";
        EXPECT_TRUE(chain->healthy());
    }
}

TEST(TrackChain, TellsTheTrackOfAPositionAndSeeksIntoIt) {
    Album a = threeTracks();
    auto chain = a.chain();
    const std::pair<uint64_t, size_t> cases[] = {{0, 0}, {999, 0}, {1000, 1}, {2499, 1}, {2500, 2}, {3199, 2}, {3200, 2}};
    for (auto [position, track] : cases) EXPECT_EQ(chain->trackAt(position), track) << position;
    EXPECT_EQ(chain->trackStart(1), 1000u);
    EXPECT_EQ(chain->trackStart(2), 2500u);

    ASSERT_TRUE(chain->seek(1200));  // frame 200 of track 1
    int32_t frame[2];
    ASSERT_EQ(chain->readPcm(frame, 1), 1u);
    EXPECT_EQ(frame[0], sampleOf(1, 400));
    ASSERT_TRUE(chain->seek(10));  // back into the first track, opened again
    ASSERT_EQ(chain->readPcm(frame, 1), 1u);
    EXPECT_EQ(frame[1], sampleOf(0, 21));
    EXPECT_EQ(readAll(*chain, 512).size(), (3200u - 11) * 2);
    EXPECT_FALSE(chain->seek(3201));
}

TEST(TrackChain, ATrackShorterThanItsFileSaysMovesTheNextOnesForward) {
    Album a = threeTracks();
    a.lengths[0] = 1400;  // as a scan might have found it; the reader delivers 1000
    auto chain = a.chain();
    EXPECT_EQ(chain->trackStart(1), 1400u);
    EXPECT_EQ(readAll(*chain, 300).size(), 3200u * 2);
    EXPECT_EQ(chain->trackStart(1), 1000u);
    EXPECT_EQ(chain->trackStart(2), 2500u);
    EXPECT_EQ(chain->trackAt(1000), 1u);
}

TEST(TrackChain, ATrackThatCannotBeOpenedEndsThePlayThere) {
    Album a = threeTracks();
    a.files[1] = Bytes().text("RIFF").v;  // gone bad since the scan
    auto chain = a.chain();
    EXPECT_EQ(readAll(*chain, 256).size(), 1000u * 2);
    EXPECT_FALSE(chain->healthy());
    EXPECT_EQ(chain->failedTrack(), 1u);
    EXPECT_FALSE(chain->failure().empty());
}

}  // namespace
