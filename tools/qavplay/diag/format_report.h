// The render formats start asks the device for, rate by rate, on the filter init keeps: whether
// a render pin's data ranges admit each (what canSampleRate tells hosts) and whether the device
// then creates the pin with it. A created pin is closed again at once: nothing is streamed, no
// control word is sent.
#pragma once

#include "diag/report.h"

class CKsAudRenFilter;

namespace qavplay::diag {

void reportFormats(Report& report, CKsAudRenFilter& filter);

}  // namespace qavplay::diag
