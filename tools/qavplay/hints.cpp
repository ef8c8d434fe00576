/*
 * Texts that help the user when a driver fails or refuses a rate. The list of rates is found by
 * asking the driver about each usual one, so acceptedRates needs a created driver object and
 * reports nothing outside the two tables.
 */
#include "hints.h"

#include <cstdio>
#include <vector>

namespace qavplay {
namespace {

constexpr double kPcmRates[] = {8000,  11025, 16000,  22050,  32000,  44100,  48000,  64000,
                                88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
constexpr double kDsdRates[] = {2822400, 5644800, 11289600, 22579200};

}  // namespace

std::string noDeviceHint() {
    return "hint: the DAC seems to be unplugged, switched off or without its USB driver: check the cable and "
           "the power, and that Windows lists the DAC (Device Manager, \"Sound, video and game controllers\"); "
           "then run 'qavplay info' again";
}

std::string acceptedRates(IASIO* asio, bool dsd) {
    std::vector<std::string> yes;
    for (double r : dsd ? std::vector<double>(std::begin(kDsdRates), std::end(kDsdRates))
                        : std::vector<double>(std::begin(kPcmRates), std::end(kPcmRates))) {
        // Any answer but ASE_OK, errors included, counts as a refusal.
        if (asio->canSampleRate(r) != ASE_OK) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", r);
        yes.push_back(text);
    }
    if (yes.empty()) return "none of the usual rates";
    std::string list;
    // Three rates read "44100, 48000 and 96000 Hz"; a single one gets no separator.
    for (size_t i = 0; i < yes.size(); ++i)
        list += (i == 0 ? "" : i + 1 == yes.size() ? " and " : ", ") + yes[i];
    return list + " Hz";
}

}  // namespace qavplay
