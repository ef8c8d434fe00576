// qavplay: a small ASIO host for the console. Lists the installed drivers, shows what one
// reports, and plays WAV, DSF and DFF files or test tones through it, PCM or native DSD.
#include "console.h"
#include <windows.h>
#include "diag/diag.h"
#include "driver_info.h"
#include "driver_list.h"
#include "options.h"
#include "panel.h"
#include "player.h"
#include "version.h"

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);  // driver and file names are printed as UTF-8
    // Unbuffered, so that progress shows at once and errors on stderr come out in order with it
    // (msvcrt has no line buffering).
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(qavplay::toUtf8(argv[i]));
    qavplay::Options options;
    std::string error;
    if (args.empty()) {
        std::fprintf(stderr, "%s", qavplay::usageText());
        return 2;
    }
    if (!qavplay::parseOptions(args, options, error)) {
        // One line: the whole usage would bury what was wrong.
        std::fprintf(stderr, "qavplay: %s (see qavplay --help)\n", error.c_str());
        return 2;
    }
    if (options.command == qavplay::Command::Help) {
        std::printf("%s", qavplay::usageText());
        return 0;
    }
    if (options.command == qavplay::Command::Version) {
        std::printf("qavplay %s (%s)\n", QAV_VERSION_TEXT, QAV_PRODUCT_NAME);
        return 0;
    }
    if (options.command == qavplay::Command::Diag) {
        qavplay::diag::Report report([](const std::string& line) { std::printf("%s\n", line.c_str()); });
        return qavplay::diag::runDiag(report);
    }
    const std::vector<qavplay::DriverEntry> drivers = qavplay::listDrivers();
    if (options.command == qavplay::Command::List) return qavplay::printDriverList(drivers);
    const qavplay::DriverEntry* entry = qavplay::findDriver(drivers, options.driver, error);
    if (!entry) {
        std::fprintf(stderr, "qavplay: %s\n", error.c_str());
        return 1;
    }
    if (options.command == qavplay::Command::Info) return qavplay::printDriverInfo(*entry);
    if (options.command == qavplay::Command::Panel) return qavplay::showDriverPanel(*entry);
    return qavplay::play(options, *entry);
}
