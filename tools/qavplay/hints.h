// What qavplay adds where a driver's own text does not tell an owner what to do.
#pragma once

#include "abi/asio_abi.h"

#include <string>

namespace qavplay {

// After a failed init: the usual cause is a device that is not there.
std::string noDeviceHint();

// The rates of `dsd` or PCM kind that the driver accepts now: "44100, 48000 and 96000 Hz",
// or "none of the usual rates". Asks canSampleRate, which changes nothing.
std::string acceptedRates(IASIO* asio, bool dsd);

}  // namespace qavplay
