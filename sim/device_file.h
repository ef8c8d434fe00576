// The simulated DAC's files (docs/simulated-dac.md): the device description it reads, and the
// lines of its request log. The simulator-backed DLL uses them through sim_dll_env.cpp; they
// live here so that tests can check them without that DLL.
#pragma once

#include "dac.h"

#include <string>
#include <utility>
#include <vector>

namespace qavsim {

struct PropertyFaultDesc {
    long pinId = -1;  // -1: every pin
    ULONG propertyId = 0;
    Fault fault;
    std::vector<BYTE> reply;
};

struct DeviceFile {
    std::vector<DeviceDesc> devices{Dac::defaultDevice()};
    Clock clock = Clock::RealTime;
    SizeQueryAnswer sizeQueryAnswer = SizeQueryAnswer::Success;
    std::vector<std::pair<Req, Fault>> faults;
    std::vector<PropertyFaultDesc> propertyFaults;
};

// Parses a device description (JSON). False, with a reason in *error, when it is not one.
bool parseDeviceFile(const std::string& text, DeviceFile* out, std::string* error);
// Configures the device as described.
void applyDeviceFile(const DeviceFile& file);

// One request as a line of the JSON Lines log (no line break); times in microseconds since
// `originQpc`.
std::string requestLogLine(const LoggedRequest& r, LONGLONG originQpc);

}  // namespace qavsim
