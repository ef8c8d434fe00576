/*
 * Checks command line parsing and the answers to a driver's ASIO messages, with no driver or
 * device involved. The parser tests split a plain string into words for parseOptions, which fills
 * an Options or refuses with an error text. The message tests hand answerAsioMessage a
 * HostRequests and look at both the returned number and the flags and counters left in it.
 */
#include "host_messages.h"
#include "options.h"

#include "abi/asio_abi.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace qavplay;

namespace {

// Splits on whitespace only, so an argument cannot hold a space and quotes would stay in the
// words. An empty line gives an empty vector, which makes the case without a command.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(Options, PlayWithEverything) {
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions(words("play --driver 2 --channels 4,5 --buffer 512 --tone 1000 --rate 96000 "
                                   "--seconds 3 --record out.bin"),
                             o, error))
        << error;
    EXPECT_EQ(o.command, Command::Play);
    EXPECT_EQ(o.driver, "2");
    EXPECT_EQ(o.channels, (std::vector<long>{4, 5}));
    EXPECT_EQ(o.bufferSize, 512);
    EXPECT_EQ(o.toneHz, 1000);
    EXPECT_EQ(o.rate, 96000);
    EXPECT_EQ(o.seconds, 3);
    EXPECT_EQ(o.recordPath, "out.bin");
    // The same o is used again without being cleared. A tone left from the first line would clash
    // with the files of the next parse, since a file together with --tone is refused, so each line
    // has to be judged by its own words.
    ASSERT_TRUE(parseOptions(words("play --dsd-tone 1000 --dsd 128"), o, error)) << error;
    EXPECT_EQ(o.dsdMultiple, 128);
    ASSERT_TRUE(parseOptions(words("play music.dsf Album --seconds 2 more.flac"), o, error)) << error;
    EXPECT_EQ(o.files, (std::vector<std::string>{"music.dsf", "Album", "more.flac"}));
    ASSERT_TRUE(parseOptions(words("play six.wav --source-channels 5,6"), o, error)) << error;
    EXPECT_EQ(o.sourceChannels, (std::vector<long>{5, 6}));
    ASSERT_TRUE(parseOptions(words("info --driver x"), o, error)) << error;
    EXPECT_EQ(o.command, Command::Info);
    ASSERT_TRUE(parseOptions(words("panel --driver x"), o, error)) << error;
    EXPECT_EQ(o.command, Command::Panel);
    EXPECT_EQ(o.driver, "x");
    ASSERT_TRUE(parseOptions(words("--help"), o, error)) << error;
    EXPECT_EQ(o.command, Command::Help);
    ASSERT_TRUE(parseOptions(words("--version"), o, error)) << error;
    EXPECT_EQ(o.command, Command::Version);
}

TEST(Options, RefusesWhatCannotBePlayed) {
    const char* bad[] = {
        "dance",
        "play",
        "play a.wav --tone 100",
        "play --tone 30000",              // above half of 44100
        "play --tone 1000 --rate 0",
        "play a.wav --rate 48000",
        "play --dsd-tone 1000",
        "play --dsd-tone 1000 --dsd 32",
        "play --tone 1000 --channels 0,0",
        "play --tone 1000 --channels 0,-1",
        "play --tone 1000 --channels 1,",
        "play --tone 1000 --buffer 0",
        "play --tone 1000 --seconds -1",
        "play --tone abc",
        "play --tone",
        "play --tone 1000 --frobnicate",
        "",  // no command: the caller shows the usage and exits with 2
        "--version now",
        "play a.wav b.wav --tone 100",
        "play a.wav --source-channels 0,1",  // counted from 1
        "play a.wav --source-channels 2,2",
        "play --tone 1000 --source-channels 1",
        "info --tone 1000",
        "panel --buffer 256",
        "panel extra",
        "list extra",
    };
    // A fresh Options for each line keeps one refusal from affecting the next. The error must also
    // be non-empty, so that the caller has a reason to print.
    for (const char* line : bad) {
        Options o;
        std::string error;
        EXPECT_FALSE(parseOptions(words(line), o, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(HostMessages, AnswersAsAnEngineOfVersionTwoWithTimeInfo) {
    HostRequests r;
    EXPECT_EQ(answerAsioMessage(kAsioEngineVersion, 0, r), 2);
    EXPECT_EQ(answerAsioMessage(kAsioSupportsTimeInfo, 0, r), 1);
    EXPECT_EQ(answerAsioMessage(kAsioSupportsTimeCode, 0, r), 0);
    // In this query the value argument carries the selector being asked about, so the answers must
    // agree with what the host does when that selector itself arrives.
    for (long s : std::initializer_list<long>{kAsioEngineVersion, kAsioResetRequest, kAsioBufferSizeChange, kAsioResyncRequest, kAsioLatenciesChanged,
                   kAsioSupportsTimeInfo})
        EXPECT_EQ(answerAsioMessage(kAsioSelectorSupported, s, r), 1) << s;
    // Time code is denied here just as in the direct question above; 999 gets 0 both in this query
    // and as a message.
    for (long s : std::initializer_list<long>{kAsioSupportsTimeCode, kAsioMMCCommand, 999})
        EXPECT_EQ(answerAsioMessage(kAsioSelectorSupported, s, r), 0) << s;
    EXPECT_EQ(answerAsioMessage(999, 0, r), 0);
}

TEST(HostMessages, ResetBufferSizeChangeAndResyncAreRememberedForTheHostThread) {
    HostRequests r;
    EXPECT_EQ(answerAsioMessage(kAsioResetRequest, 0, r), 1);
    EXPECT_TRUE(r.resetRequested.load());
    EXPECT_EQ(answerAsioMessage(kAsioBufferSizeChange, 512, r), 1);
    EXPECT_TRUE(r.bufferSizeChanged.load());
    // Neither the reset nor the buffer size change may raise the resync flag.
    EXPECT_FALSE(r.resyncPending.load());
    EXPECT_EQ(r.bufferSizeChanges.load(), 1u);
    EXPECT_EQ(answerAsioMessage(kAsioResyncRequest, 0, r), 1);
    EXPECT_TRUE(r.resyncPending.load());
    EXPECT_EQ(r.resets.load(), 1u);
    EXPECT_EQ(r.resyncs.load(), 1u);
}

}  // namespace
