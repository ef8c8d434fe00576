// Tracks of one format played as one stream: every sample of every track, in order, with no
// gap, whatever the read sizes; a seek lands in the right track; a track shorter than its
// file says moves the later ones forward; a track that fails ends there and the next follows.
#include "fixtures.h"
#include "track_chain.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <functional>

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

// A track whose reading fails after `frames` frames, as a file that is cut or goes away while
// it plays.
class FailingSource : public Source {
public:
    FailingSource(std::unique_ptr<Source> inner, uint64_t frames) : m_inner(std::move(inner)), m_left(frames) {
        m_format = m_inner->format();
    }
    size_t readPcm(int32_t* interleaved, size_t frames) override {
        const size_t n = m_inner->readPcm(interleaved, frames < m_left ? frames : size_t(m_left));
        m_left -= n;
        return n;
    }
    bool seek(uint64_t) override { return false; }
    bool healthy() const override { return m_left > 0; }
    std::string failure() const override { return "reading the file failed"; }

private:
    std::unique_ptr<Source> m_inner;
    uint64_t m_left;
};

struct Album {
    std::vector<std::vector<uint8_t>> files;
    std::vector<uint64_t> lengths;
    std::vector<size_t> opened;  // the tracks the chain asked for, in order
    // Wraps what a track's file opens as (the test's own faults).
    std::function<std::unique_ptr<Source>(size_t, std::unique_ptr<Source>)> wrap;

    std::unique_ptr<TrackChain> chain() {
        std::string error;
        auto first = makeWavSource(memory(files[0]), error);
        return std::make_unique<TrackChain>(std::move(first), lengths, false, [this](size_t i, std::string& why) {
            opened.push_back(i);
            std::unique_ptr<Source> s = i < files.size() ? makeWavSource(memory(files[i]), why) : nullptr;
            return s && wrap ? wrap(i, std::move(s)) : std::move(s);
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
        EXPECT_TRUE(chain->takeEndNotes().empty()) << "whole tracks have nothing to say";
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

// A track that does not open at its turn (changed since the scan), or whose reading fails in
// the middle, ends where it stopped: what it delivered stays, the next track follows without a
// gap, the later tracks move forward, and the failure is told once for that track, also when a
// restart reads the tracks again.
TEST(TrackChain, ATrackThatFailsEndsThereAndTheNextFollows) {
    struct Case {
        const char* name;
        void (*fault)(Album&);
        size_t delivered;  // frames of track 1 before the fault
        const char* failure;  // a part of the note
    };
    const Case cases[] = {
        {"gone bad since the scan", [](Album& a) { a.files[1] = Bytes().text("RIFF").v; }, 0, "RIFF"},
        {"another format now",
         [](Album& a) {
             WavSpec mono;
             mono.channels = 1;
             mono.data.assign(3000, 1);
             a.files[1] = wavFile(mono);
         },
         0, "the file changed while the tracks before it played"},
        {"reading fails in the middle",
         [](Album& a) {
             a.wrap = [](size_t i, std::unique_ptr<Source> s) -> std::unique_ptr<Source> {
                 if (i != 1) return s;
                 return std::make_unique<FailingSource>(std::move(s), 600);
             };
         },
         600, "reading the file failed"},
    };
    for (const Case& c : cases) {
        for (size_t step : {1u, 256u}) {
            Album a = threeTracks();
            c.fault(a);
            auto chain = a.chain();
            std::vector<int32_t> expected;
            for (auto [track, frames] : {std::pair<int, size_t>{0, 1000}, {1, c.delivered}, {2, 700}})
                for (size_t i = 0; i < frames * 2; ++i) expected.push_back(sampleOf(track, i));
            EXPECT_EQ(readAll(*chain, step), expected) << c.name << ", read size " << step;
            EXPECT_EQ(chain->trackStart(2), 1000u + c.delivered) << c.name;
            EXPECT_EQ(chain->trackAt(1000 + c.delivered), 2u) << c.name;
            const std::vector<TrackChain::EndNote> notes = chain->takeEndNotes();
            ASSERT_EQ(notes.size(), 1u) << c.name;
            EXPECT_EQ(notes[0].track, 1u) << c.name;
            EXPECT_TRUE(notes[0].failed) << c.name;
            EXPECT_NE(notes[0].text.find(c.failure), std::string::npos) << c.name << ": " << notes[0].text;
            // A restart that resumes in the first track reads the same again, and tells nothing anew.
            ASSERT_TRUE(chain->seek(0)) << c.name;
            EXPECT_EQ(readAll(*chain, step), expected) << c.name << ", again";
            EXPECT_TRUE(chain->takeEndNotes().empty()) << c.name;
        }
    }
}

// A restart that resumes inside a track that no longer opens: that track ends where playing
// left it, and the next one follows from its first frame.
TEST(TrackChain, AResumeIntoATrackThatNoLongerOpensGoesOnWithTheNext) {
    Album a = threeTracks();
    auto chain = a.chain();
    a.files[1] = Bytes().text("RIFF").v;
    ASSERT_TRUE(chain->seek(1200));
    std::vector<int32_t> expected;
    for (size_t i = 0; i < 700 * 2; ++i) expected.push_back(sampleOf(2, i));
    EXPECT_EQ(readAll(*chain, 256), expected);
    EXPECT_EQ(chain->trackStart(2), 1200u);
    const std::vector<TrackChain::EndNote> notes = chain->takeEndNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].track, 1u);
    EXPECT_TRUE(notes[0].failed);
}

}  // namespace
