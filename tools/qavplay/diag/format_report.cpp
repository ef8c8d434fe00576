#include "diag/format_report.h"

#include <vector>

#include "asio/render_format.h"
#include "ks/audio_pin.h"
#include "ks/render_filter.h"

namespace qavplay::diag {
namespace {

struct Rate {
    double hz;
    bool dsd;
    const char* name;
};

// The rates hosts ask for: the PCM family of 44.1 and 48 kHz up to 768 kHz, and DSD64 to
// DSD512 (64 to 512 times 44100 Hz). Any other rate is asked for the same way.
const Rate kRates[] = {
    {44100, false, "PCM 44100 Hz"},    {48000, false, "PCM 48000 Hz"},   {88200, false, "PCM 88200 Hz"},
    {96000, false, "PCM 96000 Hz"},    {176400, false, "PCM 176400 Hz"}, {192000, false, "PCM 192000 Hz"},
    {352800, false, "PCM 352800 Hz"},  {384000, false, "PCM 384000 Hz"}, {705600, false, "PCM 705600 Hz"},
    {768000, false, "PCM 768000 Hz"},  {2822400, true, "DSD64"},         {5644800, true, "DSD128"},
    {11289600, true, "DSD256"},        {22579200, true, "DSD512"},
};

// What the device said to one format (a DSD rate's format is that of a PCM rate).
struct Outcome {
    DWORD formatRate;
    std::string text;
    bool failed;
    bool taken;
};

Outcome tryFormat(CKsAudRenFilter& filter, DWORD formatRate) {
    qav::RenderFormat format = qav::BuildRenderFormat(formatRate, qav::stream::kPcmMode);
    CKsAudPin* viable = filter.FindViablePin(format.wfx());
    if (!viable) return {formatRate, "not offered: no render pin's data ranges admit it", false, false};
    const std::string admitted = qavplay::diag::format("pin %lu admits it", static_cast<unsigned long>(viable->m_ulPinId));
    if (CKsAudPin* pin = filter.CreateRenderPin(format.wfx(), FALSE)) {
        const unsigned long id = pin->m_ulPinId;
        pin->ClosePin();
        return {formatRate, admitted + qavplay::diag::format("; the device creates pin %lu with it", id), false, true};
    }
    // Start would fail here. Once more on the admitting pin alone, for the device's error.
    HRESULT hr = viable->SetFormat(format.wfx());
    if (SUCCEEDED(hr)) hr = viable->Instantiate(FALSE);
    if (SUCCEEDED(hr)) viable->ClosePin();
    return {formatRate, admitted + ", but the device refuses to create the pin: " + hresultText(hr), true, false};
}

}  // namespace

void reportFormats(Report& report, CKsAudRenFilter& filter) {
    report.line(0, "formats start asks for (WAVE_FORMAT_EXTENSIBLE, 2 channels, 32 bits, KSDATAFORMAT_SUBTYPE_PCM;");
    report.line(0, "  in DSD mode the format carries the DSD rate / 64):");
    std::vector<Outcome> seen;
    bool anyTaken = false;
    for (const Rate& r : kRates) {
        const DWORD formatRate = qav::RenderFormatRate(r.hz, r.dsd ? qav::stream::kDsdMode : qav::stream::kPcmMode);
        const Outcome* known = nullptr;
        for (const Outcome& o : seen)
            if (o.formatRate == formatRate) known = &o;
        const bool fresh = known == nullptr;  // a format already asked for is told, not asked again
        if (fresh) {
            seen.push_back(tryFormat(filter, formatRate));
            known = &seen.back();
            anyTaken = anyTaken || known->taken;
        }
        const std::string text =
            format("%s (format %lu Hz): ", r.name, static_cast<unsigned long>(formatRate)) + known->text;
        if (known->failed && fresh) {
            report.failure(1, text);
        } else {
            report.line(1, text);
        }
    }
    if (!anyTaken) report.failure(1, "the device takes none of these formats: no host can play through the driver");
}

}  // namespace qavplay::diag
