// The ASIO driver list of both registry views (what 32-bit and 64-bit hosts list), the DLL each
// entry names, and the driver's trace threshold in each view.
#pragma once

#include "diag/report.h"

namespace qavplay::diag {

void reportRegistrations(Report& report);

}  // namespace qavplay::diag
