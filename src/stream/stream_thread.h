// The streaming thread and the process-wide state it owns while it runs.
//
// One stream per process: 16 write packets, 16 data slots, the stop flag and the thread handle
// are static. The thread keeps exactly one write in flight (a packet is submitted again only
// after it completed), and runs the host's buffer switch right after each submission so that
// the host fills the next half while the device plays the one just sent:
//
//   start     switch 1 (half 0) | write half 0 | switch 2 (half 1)
//   loop      wait for the write | copy the latest switch's half -> next slot | submit | switch
//   stop      the last switch's half is written like the others, then DAC_CONTROL_END and
//             16 passes: wait | silence -> next slot | submit
//   end       events closed, pin closed (KSSTATE_STOP, handle), m_pPin null
//
// Write k carries what the host wrote at switch k: every switch that called the host is sent
// once, in order, from the first.
//
// Ownership of the stream: start claims it for one driver object (ClaimStream) before it
// touches anything, and only that object can stop it. A claim ends when its thread has ended
// and its handle has been closed, by that object's stop or start, or by any start once the
// thread is found finished.
#pragma once

#include "ks/ks_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class ASIOQAV_DAC;

namespace qav::stream {
constexpr int kStreamPackets = 16;
constexpr size_t kStreamSlotBytes = 16384;
constexpr size_t kStreamFrameBytes = 8;  // two 32-bit words
constexpr long kMaxStreamFrames = static_cast<long>(kStreamSlotBytes / kStreamFrameBytes);
constexpr int kDrainPackets = 16;
// How long stop waits for the drain before it gives the thread up.
constexpr DWORD kStopWaitMs = 1000;
// After giving up, stop cancels the pin's pending writes and waits this much longer for the
// thread to notice (it only has to close its events and the pin).
constexpr DWORD kCancelGraceMs = 100;
}  // namespace qav::stream

// One write: the header the device's driver reads, and the OVERLAPPED whose event the thread
// waits on.
struct StreamPacket {
    KSSTREAM_HEADER header;
    OVERLAPPED overlapped;
};

// Process-wide, the streaming thread's while it runs.
extern StreamPacket g_streamPackets[qav::stream::kStreamPackets];
extern uint32_t g_streamSlots[qav::stream::kStreamPackets][qav::stream::kStreamSlotBytes / 4];
// Host threads write, the streaming thread reads after every pass.
extern std::atomic<bool> g_streamStop;
// The thread of the claimed stream; null when none runs or it has been reaped.
extern std::atomic<HANDLE> g_hStreamThread;
// The driver object that owns the stream (claimed by start); read-only for the thread.
extern std::atomic<ASIOQAV_DAC*> g_pStreamDriver;

// Host thread, from start. Claims the process's stream for `driver`: false when another object
// streams, or this one still has a live thread. A finished stream is reaped first.
bool ClaimStream(ASIOQAV_DAC* driver);
// Gives back a claim whose thread was never created (start failed after the claim).
void ReleaseStreamClaim(ASIOQAV_DAC* driver);
// Host thread, after a successful claim: clears the stop flag and starts the thread. False when
// the thread could not be created (the claim is then released).
bool StartStreamThread(ASIOQAV_DAC* driver);
// Asks the stream of `driver` to end and waits up to kStopWaitMs for its thread; a stream of
// another object is left alone. A thread that has not ended then has its pending writes
// cancelled and stays claimed, so that nothing it uses is freed and no second thread starts
// until it has ended (see StreamThreadAlive). From the streaming thread itself (a host that
// stops inside its callback) it only raises the flag.
void StopStreamThread(ASIOQAV_DAC* driver);
// True while a thread of a stream claimed by `driver` exists (running, draining or given up).
bool StreamThreadAlive(const ASIOQAV_DAC* driver);
// True on the streaming thread.
bool OnStreamThread();

DWORD WINAPI StreamThreadProc(LPVOID);
