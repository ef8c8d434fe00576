// The settings panel: what it shows, and the modal dialog that shows it.
//
// controlPanel (control_panel.cpp) takes a snapshot of the driver object into PanelFacts, runs
// the dialog on the calling thread and applies the choice only after OK; the dialog never
// touches the driver object itself, so nothing it does races with a running stream.
#pragma once

#include <windows.h>

#include <string>

#include "asio/buffer_size_setting.h"
#include "stream/sample_mode.h"

namespace qav {

struct PanelFacts {
    long currentFrames = 0;  // the size the object offers now (frames per buffer half)
    double sampleRate = 0;   // as the host set it (DSD: the bit rate of one channel)
    const stream::SampleMode* mode = &stream::kPcmMode;
    bool deviceFound = false;
    // The output latency getLatencies reports with each offered size, in the host's samples.
    long latency[kOfferedBufferFrameCount] = {};
    long currentLatency = 0;  // the same for currentFrames, which a host may have set to any size
};

// "44.1 kHz", "48 kHz", "2.8224 MHz": the rate as owners read it.
std::wstring RateText(double rate);
// One entry of the buffer-size list, beginning with the frame count:
// "256 samples (5.8 ms at 44.1 kHz)", in DSD mode "256 samples (8192 DSD samples, 2.9 ms at 2.8224 MHz)".
std::wstring BufferChoiceText(long frames, double rate, const stream::SampleMode& mode);
// "PCM", or "DSD, 32768 DSD samples per buffer".
std::wstring ModeText(long frames, const stream::SampleMode& mode);
// "1024 samples (23.2 ms)".
std::wstring LatencyText(long samples, double rate);

enum class PanelOutcome { Chosen, Cancelled, Unavailable };

// Runs the dialog modally on this thread, owned by `owner` (may be null). Chosen: OK with the
// size in *chosen (perhaps the current one). Unavailable: the dialog could not be made (no
// display, a non-interactive window station, a missing resource), traced, returned at once.
PanelOutcome RunSettingsPanel(HWND owner, const PanelFacts& facts, long* chosen);

// Held by the controlPanel call that shows the panel, for the whole call; a second call
// (another thread, or the host's own window while the dialog runs) does not own it.
class PanelClaim {
public:
    PanelClaim();
    ~PanelClaim();
    PanelClaim(const PanelClaim&) = delete;
    PanelClaim& operator=(const PanelClaim&) = delete;
    bool owned() const { return m_owned; }

private:
    bool m_owned;
};

// The top-level window of the panel while one is open in this process, else null.
HWND OpenSettingsPanel();

}  // namespace qav
