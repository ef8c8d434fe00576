// qavplay panel: opens a driver's own settings panel, as a host's "settings" button does.
#pragma once

#include "driver_list.h"

namespace qavplay {

// Creates the driver, inits it with this program's window, calls controlPanel (which returns
// when the owner closes the panel) and releases it. 0 when the panel was shown, 1 otherwise.
int showDriverPanel(const DriverEntry& entry);

}  // namespace qavplay
