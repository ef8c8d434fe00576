// `qavplay play`: one stream from a file or a generator through an ASIO driver.
#pragma once

#include "driver_list.h"
#include "options.h"

namespace qavplay {

// Plays to the end, to --seconds or to Ctrl+C; returns the process exit code (0 played,
// 1 failed, 130 stopped by Ctrl+C).
int play(const Options& options, const DriverEntry& entry);

}  // namespace qavplay
