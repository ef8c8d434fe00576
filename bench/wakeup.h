// The platform's own limit for the streaming thread's wake-up: a thread blocked in
// WaitForMultipleObjects on 16 auto-reset events, as the streaming thread is, and another
// thread that stamps the time and sets one of them, as a completing write does.
//
// How long the waiter has slept matters: on this kind of machine a thread that slept for tens
// of milliseconds wakes measurably later than one that slept for one. So the setter paces its
// events like the simulated DAC's completion thread paces its completions: a timed wait, then
// spinning on the counter for the last two milliseconds, one event every `periodUs`.
#pragma once

#include <vector>

namespace qavbench {

// Wake-up latencies in microseconds, from just before SetEvent to just after the wait returned.
std::vector<double> MeasureWakeupLatency(int samples, double periodUs);

}  // namespace qavbench
