// One device filter as the driver reads it: opened by the driver's own filter class, every pin's
// properties asked for with the driver's requests, then the driver's own pin enumeration, whose
// verdict (render pin, capture pin, dropped) is the one init would reach.
#pragma once

#include <string>

#include "diag/report.h"

namespace qavplay::diag {

// The filter is closed again before this returns: the driver opens it without sharing.
void reportFilter(Report& report, const std::wstring& path);

}  // namespace qavplay::diag
