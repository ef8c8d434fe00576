// The sample rate a host last set, kept beside the buffer size in the owner's settings, so that
// a driver object made later (by a host that resets the device, by another host, in another
// process) plays at it and the settings panel shows it.
#pragma once

namespace qav {

// The stored rate in Hz; kDefaultSampleRate when none is stored, or the value is damaged or 0
// (with a trace line for the last two). Whether the device plays it is for init to say.
double ReadStoredSampleRate();
// Stores a rate the driver took, in whole Hz: the render format carries the rate truncated,
// and that is what the device plays.
bool StoreSampleRate(double rate);

}  // namespace qav
