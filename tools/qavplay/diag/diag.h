// `qavplay diag`: the report an owner sends when the DAC does not play. It reads the machine the
// way the driver does, with the driver's own kernel-streaming classes linked into qavplay (so
// the report cannot disagree with what the driver sees), and never streams: it opens the
// device, reads its pins, creates and closes a render pin for each format start would ask for,
// and reads the registry.
#pragma once

#include "diag/report.h"

namespace qavplay::diag {

// Writes the whole report; 0 when it found no failure, 1 otherwise.
int runDiag(Report& report);

}  // namespace qavplay::diag
