// The command line of qavplay.
#pragma once

#include <string>
#include <vector>

namespace qavplay {

enum class Command { Help, Version, List, Info, Play, Panel, Diag };

struct Options {
    Command command = Command::Help;
    std::string driver;          // --driver: registry key name, description or list number
    std::vector<long> channels;  // --channels A,B: output channel numbers; empty = the first two
    std::vector<long> sourceChannels;  // --source-channels A,B: the file's channels to play, from 1
    long bufferSize = 0;         // --buffer N; 0 = the driver's preferred size
    std::vector<std::string> files;  // FILE|FOLDER...: played in this order, a folder's files by name
    double toneHz = 0;           // --tone HZ
    double rate = 44100;         // --rate R (with --tone)
    double dsdToneHz = 0;        // --dsd-tone HZ
    int dsdMultiple = 0;         // --dsd 64|128|256
    double seconds = 0;          // --seconds S, of each file; 0 = all of it, or until Ctrl+C for a tone
    std::string recordPath;      // --record FILE: the blocks handed to the driver, for checks
};

// Parses argv[1..]; on failure returns false with one line in `error` (no arguments at all
// are a failure too: the caller shows the usage).
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

const char* usageText();

}  // namespace qavplay
