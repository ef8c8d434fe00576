/*
 * Turns the words of the command line into one Options value, or into one line saying what is
 * wrong with them. parseOptions takes the command from the first word, then walks the rest and
 * hands numbers and channel lists to small strict parsers. Limits on a single value are checked as
 * it is read; rules between options wait until the walk is over, because options may come in any
 * order. The first error ends the parse and can leave the Options half filled.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qavplay {
namespace {

// The whole text must be one finite number. strtod leaves `end` on the terminator for an empty
// text, which would pass as 0, so that case goes first. "nan" and "inf" parse without an error,
// and a NaN compares false with both ends of a range check, so isfinite has to stop them here.
bool toNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

// Base 10 only: "010" is 10, while "0x10" stops at the x and is refused. A number too large for
// long sets errno to ERANGE and fails.
bool toInteger(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Appends to `channels` without clearing it, so a repeated option adds to the list and its numbers
// must differ from the earlier ones. On false, the numbers before the bad one stay in the list.
bool parseChannels(const std::string& text, std::vector<long>& channels, long lowest) {
    size_t start = 0;
    // `<=` gives a trailing comma one more, empty piece: for "0," the second pass starts at 2, the
    // text's size, and toInteger refuses "". For "0,1" the start moves 0, 2, 4 and the loop ends.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        long n;
        if (!toInteger(text.substr(start, comma - start), n) || n < lowest) return false;
        for (long seen : channels)
            if (seen == n) return false;
        channels.push_back(n);
        start = comma + 1;
    }
    return !channels.empty();
}

}  // namespace

// A string literal, not to be freed. Its options and limits are not derived from parseOptions, so
// a change there has to be made here too.
const char* usageText() {
    return "usage:\n"
           "  qavplay list\n"
           "      the ASIO drivers installed; '(missing)' marks a driver whose DLL is not there\n"
           "  qavplay info [--driver NAME]\n"
           "      what the driver reports: channels, buffer sizes, rates, formats\n"
           "  qavplay panel [--driver NAME]\n"
           "      opens the driver's own settings panel and waits until it is closed\n"
           "  qavplay diag\n"
           "      a report for support: the DAC as this driver finds and reads it, the formats it\n"
           "      would ask for, the ASIO drivers of both registry views; lines marked FAIL\n"
           "  qavplay play [--driver NAME] [--channels A,B] [--source-channels A,B] [--buffer N]\n"
           "               (FILE|FOLDER... | --tone HZ [--rate R] | --dsd-tone HZ --dsd 64|128|256) [--seconds S]\n"
           "      plays FLAC, WAV, RF64, AIFF (8/16/24/32-bit PCM, 32/64-bit float), DSF and DFF files\n"
           "      in the order given (a folder's files by name, its subfolders too), a sine, or a DSD sine\n"
           "      --channels A,B         the driver's outputs to play to, from 0 (default: 0,1)\n"
           "      --source-channels A,B  the file's channels to play, from 1 (default: all of them)\n"
           "      --buffer N             a buffer size the driver offers (the DAC's is chosen with\n"
           "                             'qavplay panel')\n"
           "      --seconds S            plays each file (or the tone) for at most S seconds\n"
           "      --record OUT           also writes the buffer halves handed to the driver to OUT\n"
           "  qavplay --version\n"
           "NAME is a driver's registry name, its description or its number in 'qavplay list';\n"
           "the default is the first driver whose DLL exists. Ctrl+C stops playing.\n";
}

bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
    // The checks at the end read 0 or empty as "not given", so no earlier contents may remain.
    o = Options{};
    if (args.empty()) {
        error = "no command given";
        return false;
    }
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        o.command = Command::Help;
        return args.size() == 1 || (error = "help takes nothing after it", false);
    }
    if (args[0] == "--version") {
        o.command = Command::Version;
        return args.size() == 1 || (error = "--version takes nothing after it", false);
    }
    if (args[0] == "list") o.command = Command::List;
    else if (args[0] == "info") o.command = Command::Info;
    else if (args[0] == "play") o.command = Command::Play;
    else if (args[0] == "panel") o.command = Command::Panel;
    else if (args[0] == "diag") o.command = Command::Diag;
    else {
        error = "unknown command '" + args[0] + "' (list, info, panel, play or diag)";
        return false;
    }
    if (o.command == Command::Diag && args.size() > 1) {
        error = "diag takes nothing after it";  // it reports on this driver, whatever is installed
        return false;
    }
    bool rateGiven = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool takesValue = a == "--driver" || a == "--channels" || a == "--source-channels" ||
                                a == "--buffer" || a == "--tone" ||
                                a == "--rate" || a == "--dsd-tone" || a == "--dsd" || a == "--seconds" ||
                                a == "--record";
        // Checked before the branches, so that each `args[++i]` below stays in range. The value is
        // taken as it is, even when it begins with a dash: "--tone -5" reaches the range check.
        if (takesValue && i + 1 >= args.size()) {
            error = a + " needs a value";
            return false;
        }
        const bool playOnly = takesValue && a != "--driver";
        if (playOnly && o.command != Command::Play) {
            error = a + " belongs to 'play'";
            return false;
        }
        if (a == "--driver") {
            o.driver = args[++i];
        } else if (a == "--channels") {
            if (!parseChannels(args[++i], o.channels, 0)) {
                error = "--channels wants distinct output numbers from 0, such as 0,1";
                return false;
            }
        } else if (a == "--source-channels") {
            if (!parseChannels(args[++i], o.sourceChannels, 1)) {
                error = "--source-channels wants distinct channel numbers from 1, such as 1,2";
                return false;
            }
        } else if (a == "--buffer") {
            if (!toInteger(args[++i], o.bufferSize) || o.bufferSize <= 0) {
                error = "--buffer wants a positive number of samples";
                return false;
            }
        } else if (a == "--tone") {
            if (!toNumber(args[++i], o.toneHz) || o.toneHz <= 0) {
                error = "--tone wants a frequency in Hz above 0";
                return false;
            }
        } else if (a == "--rate") {
            if (!toNumber(args[++i], o.rate) || o.rate < 8000 || o.rate > 1536000) {
                error = "--rate wants a sample rate from 8000 to 1536000 Hz";
                return false;
            }
            // `rate` defaults to 44100, so its value cannot show whether the option was given.
            rateGiven = true;
        } else if (a == "--dsd-tone") {
            if (!toNumber(args[++i], o.dsdToneHz) || o.dsdToneHz <= 0 || o.dsdToneHz > 50000) {
                error = "--dsd-tone wants a frequency above 0 and up to 50000 Hz";
                return false;
            }
        } else if (a == "--dsd") {
            long m;
            if (!toInteger(args[++i], m) || (m != 64 && m != 128 && m != 256)) {
                error = "--dsd wants 64, 128 or 256";
                return false;
            }
            o.dsdMultiple = int(m);
        } else if (a == "--seconds") {
            if (!toNumber(args[++i], o.seconds) || o.seconds <= 0 || o.seconds > 86400) {
                error = "--seconds wants a duration above 0 and up to a day";
                return false;
            }
        } else if (a == "--record") {
            o.recordPath = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (o.command == Command::Play) {
            o.files.push_back(a);
        } else {
            error = "unexpected argument '" + a + "'";
            return false;
        }
    }
    if (o.command != Command::Play) return true;
    // Each kind counts once: two files give 1, a file with --tone gives 2, nothing gives 0.
    const int sources = !o.files.empty() + (o.toneHz > 0) + (o.dsdToneHz > 0);
    if (sources != 1) {
        error = "play wants one of FILE|FOLDER..., --tone HZ or --dsd-tone HZ";
        return false;
    }
    if (!o.sourceChannels.empty() && o.files.empty()) {
        error = "--source-channels goes with FILE (a tone has one channel)";
        return false;
    }
    if (rateGiven && o.toneHz <= 0) {
        error = "--rate goes with --tone (files and DSD tones bring their own rate)";
        return false;
    }
    // Tested after the loop because --rate may follow --tone. At the default 44100 the limit is
    // 22050 and --tone 22050 is refused; with --rate 48000 it passes, being below 24000.
    if (o.toneHz > 0 && o.toneHz >= o.rate / 2) {
        error = "--tone must be below half the sample rate";
        return false;
    }
    // True when just one of the two was given, so this also refuses --dsd beside a file or a plain
    // tone.
    if ((o.dsdToneHz > 0) != (o.dsdMultiple != 0)) {
        error = "--dsd-tone and --dsd go together";
        return false;
    }
    return true;
}

}  // namespace qavplay
