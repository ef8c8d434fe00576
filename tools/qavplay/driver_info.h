// `qavplay info`: what a host learns from a driver.
#pragma once

#include "driver_list.h"

namespace qavplay {

// Loads the driver and prints its answers; the process exit code.
int printDriverInfo(const DriverEntry& entry);

// `qavplay list`.
int printDriverList(const std::vector<DriverEntry>& drivers);

}  // namespace qavplay
