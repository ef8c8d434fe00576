// The latencies getLatencies reports, computed here only, so that the settings dialog shows
// the figure a host will be given.
#pragma once

namespace qav {

// The driver records nothing; hosts are given this figure, in every mode and at every size.
constexpr long kInputLatency = 1024;

// Output latency for half buffers of `bufferSize` samples as the host counts them (DSD samples
// in DSD mode): from a buffer switch to the device's receiving the first sample the host wrote
// in it. The streaming thread submits a half right before it hands the host the next one, so
// at every switch one write of a whole half is in flight (at the first, the half the host
// filled before start), and the half the host now fills goes out when that write completes:
// one buffer later. The write in flight is therefore what the
// buffer size counts, and nothing else waits in the driver (one write in flight, no queue), so
// nothing is added to it. What the device itself holds after a write completed is not known
// to the driver and is not guessed at.
constexpr long OutputLatency(long bufferSize) { return bufferSize; }

}  // namespace qav
