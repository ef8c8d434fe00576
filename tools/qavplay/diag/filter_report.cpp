/*
 * Opens one filter with the driver's classes and reports its pins in two passes. The first reads
 * the properties of each pin into a PinReading, prints them and has reportPin work out why the
 * driver would refuse the pin. The second lets the driver enumerate the same filter and looks up
 * what became of each pin. The verdict thus comes from the driver's own lists, and the refusal
 * texts of the first pass only explain the pins that are gone.
 */
#include "diag/filter_report.h"

#include <cstring>
#include <vector>

#include "ks/audio_pin.h"
#include "ks/data_ranges.h"
#include "ks/heap_block.h"
#include "ks/ks_guids.h"
#include "ks/multiple_item.h"
#include "ks/render_filter.h"

namespace qavplay::diag {
namespace {

using qav::ks::HeapBlock;
using qav::ks::kPropSetPin;

// A KSMULTIPLE_ITEM property of one pin, as CKsPin reads it.
struct MultiReply {
    // The results here and in PinReading start as failures, so a property that was never asked for
    // cannot pass for one that was read.
    HRESULT hr = E_FAIL;
    HeapBlock<KSMULTIPLE_ITEM> item;
    ULONG cbReply = 0;
    // Success alone is not enough: the block must exist and the reply must hold the header, since
    // reportIdentifiers and reportRanges read Count without a further check.
    bool ok() const { return SUCCEEDED(hr) && item && qav::ks::ReplyHasHeader(cbReply); }
};

// What one pin answers to the nine properties the driver asks each pin for, in its order.
struct PinReading {
    ULONG id = 0;
    HRESULT hrCommunication = E_FAIL;
    ULONG communication = 0;
    MultiReply interfaces, mediums, ranges;
    HRESULT hrDataFlow = E_FAIL;
    ULONG dataFlow = 0;
    HRESULT hrInstances = E_FAIL, hrGlobalInstances = E_FAIL;
    KSPIN_CINSTANCES instances{}, globalInstances{};
    HRESULT hrCategory = E_FAIL;
    GUID category{};
    HRESULT hrName = E_FAIL;
    WCHAR name[kKsNameChars] = {};
};

// Fetches a reply of variable length. The block handed back through p passes to r.item, which
// frees it with the reading; p starts as null, so there is nothing to free when the call hands
// back no block.
MultiReply readMulti(CKsFilter& filter, ULONG id, ULONG property) {
    MultiReply r;
    PKSMULTIPLE_ITEM p = nullptr;
    r.hr = filter.GetPinPropertyMulti(id, kPropSetPin, property, &p, &r.cbReply);
    r.item.reset(p);
    return r;
}

// Asks for each property even when an earlier one failed and keeps a result for each, so the
// report can show what is readable on a pin the driver would give up early.
PinReading readPin(CKsFilter& filter, ULONG id) {
    PinReading p;
    p.id = id;
    p.hrCommunication = filter.GetPinCommunication(id, &p.communication);
    p.interfaces = readMulti(filter, id, KSPROPERTY_PIN_INTERFACES);
    p.mediums = readMulti(filter, id, KSPROPERTY_PIN_MEDIUMS);
    p.ranges = readMulti(filter, id, KSPROPERTY_PIN_DATARANGES);
    p.hrDataFlow = filter.GetPinDataFlow(id, &p.dataFlow);
    p.hrInstances = filter.GetPinPropertySimple(id, kPropSetPin, KSPROPERTY_PIN_CINSTANCES, &p.instances,
                                                sizeof p.instances);
    p.hrGlobalInstances = filter.GetPinPropertySimple(id, kPropSetPin, KSPROPERTY_PIN_GLOBALCINSTANCES,
                                                      &p.globalInstances, sizeof p.globalInstances);
    p.hrCategory = filter.GetPinPropertySimple(id, kPropSetPin, KSPROPERTY_PIN_CATEGORY, &p.category, sizeof p.category);
    // One byte less than the field, as the driver asks, so the name always ends inside it.
    p.hrName = filter.GetPinPropertySimple(id, kPropSetPin, KSPROPERTY_PIN_NAME, p.name, sizeof p.name - 1);
    // Ends the text by hand as well, so utf8 can take the field as a zero-terminated string even
    // if the device sent no zero.
    p.name[kKsNameChars - 1] = L'\0';
    return p;
}

const char* dataFlowName(ULONG v) {
    switch (v) {
        case KSPIN_DATAFLOW_IN: return "in";
        case KSPIN_DATAFLOW_OUT: return "out";
        default: return "unknown";
    }
}

const char* communicationName(ULONG v) {
    switch (v) {
        case KSPIN_COMMUNICATION_NONE: return "none";
        case KSPIN_COMMUNICATION_SINK: return "sink";
        case KSPIN_COMMUNICATION_SOURCE: return "source";
        case KSPIN_COMMUNICATION_BOTH: return "both";
        case KSPIN_COMMUNICATION_BRIDGE: return "bridge";
        default: return "unknown";
    }
}

// None, bridge and unknown values fall out here. Source pins pass, although they cannot play; the
// render test comes later in reportFilter.
bool streamsAudio(ULONG communication) {
    return communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_SOURCE ||
           communication == KSPIN_COMMUNICATION_BOTH;
}

// The identifiers (KSPIN_INTERFACE or KSPIN_MEDIUM) of a reply; whether the standard set with
// id 0 is among them.
bool reportIdentifiers(Report& report, const char* what, const MultiReply& r, const GUID& standard) {
    // The loop runs over the number of items the received bytes can hold, not over the device's
    // own Count, so a wrong Count cannot lead it past the block. A difference between the two is
    // printed.
    const ULONG count = qav::ks::ItemsInReply(r.item.get(), r.cbReply, sizeof(KSIDENTIFIER));
    std::string text = format("%s (%lu):", what, static_cast<unsigned long>(count));
    if (r.item->Count != count)
        text += format(" (the reply counts %lu but holds %lu)", static_cast<unsigned long>(r.item->Count),
                       static_cast<unsigned long>(count));
    bool hasStandard = false;
    // The items follow the header directly: adding 1 to the item pointer steps over one
    // KSMULTIPLE_ITEM.
    const BYTE* items = reinterpret_cast<const BYTE*>(r.item.get() + 1);
    for (ULONG i = 0; i < count; ++i) {
        KSIDENTIFIER id;
        // Copied out, so the code does not rely on how the item is aligned in the reply.
        std::memcpy(&id, items + i * sizeof id, sizeof id);
        text += format(" %s id %lu flags 0x%lX;", guidName(id.Set).c_str(), static_cast<unsigned long>(id.Id),
                       static_cast<unsigned long>(id.Flags));
        // Both parts must match: the standard set with another id does not count, nor does id 0 of
        // another set.
        if (qav::ks::SameGuid(id.Set, standard) && id.Id == 0) hasStandard = true;
    }
    // Each item ends in a semicolon; the last one is dropped. With no items the text ends in a
    // colon and stays as it is.
    if (!text.empty() && text.back() == ';') text.pop_back();
    report.line(2, text);
    return hasStandard;
}

// The subtype test by which the driver tells a pin's first audio data range.
bool audioSubtype(const GUID& subFormat) {
    // The comparison leaves out the first two bytes, where the WAVEFORMATEX family of subtypes
    // keeps its format tag. Tag 1 (PCM) and tag 3 (IEEE float) therefore both match. The wildcard
    // has to be tested separately, as its remaining bytes differ.
    const BYTE* a = reinterpret_cast<const BYTE*>(&subFormat);
    const BYTE* b = reinterpret_cast<const BYTE*>(&qav::ks::kSubtypeWaveFormatEx);
    return std::memcmp(a + 2, b + 2, sizeof(GUID) - 2) == 0 || qav::ks::SameGuid(subFormat, qav::ks::kSubtypePcm) ||
           qav::ks::SameGuid(subFormat, qav::ks::kWildcard);
}

// The data ranges, walked as the driver walks them; whether one of them is an audio range.
bool reportRanges(Report& report, const MultiReply& r) {
    const ULONG counted = r.item->Count;
    // Bytes left after the header. The caller passes only replies for which ok() holds, so the
    // subtraction does not wrap.
    const ULONG cb = r.cbReply - static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM));
    report.line(2, format("data ranges (%lu):", static_cast<unsigned long>(counted)));
    ULONG seen = 0;
    bool anyAudio = false;
    // The walk calls this for each range it can reach. Without `full`, only the common KSDATARANGE
    // part is used, because the audio fields would lie beyond what the range holds.
    qav::ks::WalkDataRanges(r.item.get() + 1, cb, counted, [&](const KSDATARANGE_AUDIO& range, bool full) {
        const KSDATARANGE& h = range.DataRange;
        std::string text = format("%lu: %s, %s, %s", static_cast<unsigned long>(seen), guidName(h.MajorFormat).c_str(),
                                  guidName(h.SubFormat).c_str(), guidName(h.Specifier).c_str());
        if (full) {
            text += format("; up to %lu channels, %lu to %lu bits, %lu to %lu Hz",
                           static_cast<unsigned long>(range.MaximumChannels),
                           static_cast<unsigned long>(range.MinimumBitsPerSample),
                           static_cast<unsigned long>(range.MaximumBitsPerSample),
                           static_cast<unsigned long>(range.MinimumSampleFrequency),
                           static_cast<unsigned long>(range.MaximumSampleFrequency));
        } else {
            text += format("; %lu bytes, too short for an audio range", static_cast<unsigned long>(h.FormatSize));
        }
        // Judged by the subtype alone, so a range too short for the audio fields counts here as
        // well.
        if (audioSubtype(h.SubFormat)) anyAudio = true;
        report.line(3, text);
        ++seen;
    });
    // The walk can stop before the claimed number: with 3 counted and 2 reached, the line says the
    // reply ends after 2 of them.
    if (seen < counted)
        report.line(3, format("the reply ends after %lu of them (a size that does not fit its bytes)",
                              static_cast<unsigned long>(seen)));
    return anyAudio;
}

const char* propertyName(ULONG property) {
    switch (property) {
        case KSPROPERTY_PIN_COMMUNICATION: return "KSPROPERTY_PIN_COMMUNICATION";
        case KSPROPERTY_PIN_INTERFACES: return "KSPROPERTY_PIN_INTERFACES";
        case KSPROPERTY_PIN_MEDIUMS: return "KSPROPERTY_PIN_MEDIUMS";
        case KSPROPERTY_PIN_DATARANGES: return "KSPROPERTY_PIN_DATARANGES";
        case KSPROPERTY_PIN_DATAFLOW: return "KSPROPERTY_PIN_DATAFLOW";
        case KSPROPERTY_PIN_CINSTANCES: return "KSPROPERTY_PIN_CINSTANCES";
        case KSPROPERTY_PIN_GLOBALCINSTANCES: return "KSPROPERTY_PIN_GLOBALCINSTANCES";
        case KSPROPERTY_PIN_CATEGORY: return "KSPROPERTY_PIN_CATEGORY";
        case KSPROPERTY_PIN_NAME: return "KSPROPERTY_PIN_NAME";
        default: return "KSPROPERTY_PIN_?";
    }
}

// A property that could not be read: a failure where the driver needs it for this pin.
void unreadable(Report& report, const PinReading& p, ULONG property, bool needed) {
    // The same text serves both cases; `needed` decides whether it counts as a failure, and so
    // changes the result of the whole diagnosis, or is only a remark.
    const std::string text = format("pin %lu: %s cannot be read", static_cast<unsigned long>(p.id), propertyName(property));
    if (needed) {
        report.failure(2, text);
    } else {
        report.line(2, text + " (the driver does not need it here)");
    }
}

// Prints the pin; returns why the driver's audio pin would refuse it, or nothing.
std::string reportPin(Report& report, const PinReading& p) {
    std::string head = format("pin %lu", static_cast<unsigned long>(p.id));
    if (SUCCEEDED(p.hrName)) head += " \"" + utf8(p.name) + "\"";
    std::vector<std::string> facts;
    if (SUCCEEDED(p.hrDataFlow))
        facts.push_back(format("dataflow %s (%lu)", dataFlowName(p.dataFlow), static_cast<unsigned long>(p.dataFlow)));
    if (SUCCEEDED(p.hrCommunication))
        facts.push_back(format("communication %s (%lu)", communicationName(p.communication),
                               static_cast<unsigned long>(p.communication)));
    // Only facts that could be read are joined, the first after a colon and the rest after commas,
    // as in: pin 0 "Out": dataflow in (1), communication sink (1). With no facts at all the bare
    // colon is added below.
    for (size_t i = 0; i < facts.size(); ++i) head += (i == 0 ? ": " : ", ") + facts[i];
    report.line(1, facts.empty() ? head + ":" : head);

    // The driver reads the communication first and gives up a pin that cannot stream before it
    // reads anything else of it; for such a pin nothing else is needed.
    const bool candidate = SUCCEEDED(p.hrCommunication) && streamsAudio(p.communication);
    // Always needed, unlike the others: without the communication it is not even known whether the
    // pin is a candidate.
    if (FAILED(p.hrCommunication)) unreadable(report, p, KSPROPERTY_PIN_COMMUNICATION, true);
    if (FAILED(p.hrDataFlow)) unreadable(report, p, KSPROPERTY_PIN_DATAFLOW, candidate);

    // A property that cannot be read leaves its flag false, so for a candidate it ends as a
    // refusal below.
    bool standardInterface = false, standardMedium = false, audioRange = false;
    if (p.interfaces.ok()) {
        standardInterface = reportIdentifiers(report, "interfaces", p.interfaces, qav::ks::kInterfaceSetStandard);
    } else {
        unreadable(report, p, KSPROPERTY_PIN_INTERFACES, candidate);
    }
    if (p.mediums.ok()) {
        standardMedium = reportIdentifiers(report, "mediums", p.mediums, qav::ks::kMediumSetStandard);
    } else {
        unreadable(report, p, KSPROPERTY_PIN_MEDIUMS, candidate);
    }
    if (p.ranges.ok()) {
        audioRange = reportRanges(report, p.ranges);
    } else {
        unreadable(report, p, KSPROPERTY_PIN_DATARANGES, candidate);
    }

    // Both counts are needed for the one line. If either is missing, the failed one is named;
    // these reads, like category and name, never count as failures.
    if (SUCCEEDED(p.hrInstances) && SUCCEEDED(p.hrGlobalInstances)) {
        report.line(2, format("instances: %lu of %lu on this filter, %lu of %lu in the system",
                              static_cast<unsigned long>(p.instances.CurrentCount),
                              static_cast<unsigned long>(p.instances.PossibleCount),
                              static_cast<unsigned long>(p.globalInstances.CurrentCount),
                              static_cast<unsigned long>(p.globalInstances.PossibleCount)));
    } else {
        if (FAILED(p.hrInstances)) unreadable(report, p, KSPROPERTY_PIN_CINSTANCES, false);
        if (FAILED(p.hrGlobalInstances)) unreadable(report, p, KSPROPERTY_PIN_GLOBALCINSTANCES, false);
    }
    if (SUCCEEDED(p.hrCategory)) {
        report.line(2, "category: " + guidText(p.category));
    } else {
        unreadable(report, p, KSPROPERTY_PIN_CATEGORY, false);
    }
    if (FAILED(p.hrName)) unreadable(report, p, KSPROPERTY_PIN_NAME, false);

    // Returns the first reason only. The communication comes first because `candidate` depends on
    // it, and the tests after it concern only a pin that can stream. An empty string means the
    // readings give no ground for refusal, not that the driver kept the pin.
    if (FAILED(p.hrCommunication)) return "its communication cannot be read";
    if (!candidate) return format("communication %s: it cannot stream", communicationName(p.communication));
    if (FAILED(p.hrDataFlow)) return "its dataflow cannot be read";
    if (!standardInterface) return "no standard streaming interface (KSINTERFACESETID_Standard, id 0)";
    if (!standardMedium) return "no standard medium (KSMEDIUMSETID_Standard, id 0)";
    if (!audioRange) return "no audio data range";
    return {};
}

// The pin of the driver's own enumeration with this id, or null when it dropped the pin.
CKsAudPin* keptPin(CKsFilter& filter, ULONG id) {
    // Searches by pin id, not by position: the driver's list leaves out dropped pins, so the two
    // need not agree.
    KSLISTPOSITION pos = filter.m_listPins.GetHeadPosition();
    CKsPin* pin = nullptr;
    while (CKsList<CKsPin>::GetNext(&pos, &pin))
        if (pin->m_ulPinId == id) return static_cast<CKsAudPin*>(pin);  // an audio filter holds audio pins
    return nullptr;
}

// Compares addresses, not ids: true only when the list holds the very object that keptPin
// returned.
bool inList(CKsList<CKsPin>& list, const CKsPin* wanted) {
    KSLISTPOSITION pos = list.GetHeadPosition();
    CKsPin* pin = nullptr;
    while (CKsList<CKsPin>::GetNext(&pos, &pin))
        if (pin == wanted) return true;
    return false;
}

}  // namespace

// Each step needs the one before: a usable path, an open filter, a readable pin count. The first
// that fails is reported and ends the function, since the later ones would only repeat the same
// trouble.
void reportFilter(Report& report, const std::wstring& path) {
    report.line(0, "device " + utf8(path) + ":");
    HRESULT hr = S_OK;
    // A local object, so it is gone on each return, before runDiag goes on to the driver's own
    // search, which opens the device again.
    CKsAudRenFilter filter(path.c_str(), &hr);
    if (FAILED(hr)) {
        report.failure(1, "the driver cannot use this device path (259 characters at most)");
        return;
    }
    // Cleared first, so an error left by an earlier call cannot be shown as the reason when
    // Instantiate fails without setting one.
    SetLastError(ERROR_SUCCESS);
    hr = filter.Instantiate();
    if (FAILED(hr)) {
        // Nothing between CreateFileW and here touches the thread's last error: the trace of the
        // driver's classes is silent in qavplay (its threshold stays 0).
        const DWORD error = GetLastError();
        std::string text = "the driver cannot open the filter: " + win32ErrorText(error);
        // Codes that suggest the device is in use; only for these is another program named as a
        // possible cause.
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_BUSY)
            text += "; another program (an audio host) may have the DAC open: close it and run diag again";
        report.failure(1, text);
        return;
    }
    report.line(1, "opened as the driver opens it (read and write, not shared, overlapped)");

    // The count as the device says it, and as the driver uses it (capped).
    ULONG cPins = 0, cRead = 0;
    // The count belongs to the filter as a whole, and pin 0 only fills the parameter. The second
    // read is made only if the first succeeded.
    if (FAILED(filter.GetPinPropertySimple(0, kPropSetPin, KSPROPERTY_PIN_CTYPES, &cPins, sizeof cPins)) ||
        FAILED(filter.GetPinCount(&cRead))) {
        report.failure(1, "the filter's pin count (KSPROPERTY_PIN_CTYPES) cannot be read: the driver finds no pin");
        return;
    }
    report.line(1, format("pins: %lu", static_cast<unsigned long>(cPins)) +
                       (cRead < cPins ? format(" (the driver reads the first %lu)", static_cast<unsigned long>(cRead))
                                      : std::string()));
    // Both vectors are filled in step from id 0, so the pin id serves as the index in the second
    // pass.
    std::vector<std::string> refusals;
    std::vector<PinReading> pins;
    for (ULONG id = 0; id < cRead; ++id) {
        pins.push_back(readPin(filter, id));
        // The reference into `pins` is used up within this call; the next push_back may move the
        // elements. The refusal is kept for the second pass and is not a failure yet.
        refusals.push_back(reportPin(report, pins.back()));
    }

    // The driver's own verdict, from its own enumeration of the same filter.
    const HRESULT hrPins = filter.EnumeratePins();
    report.line(1, "what the driver makes of the pins:");
    bool anyRender = false;
    for (ULONG id = 0; id < cRead; ++id) {
        const PinReading& p = pins[id];
        CKsAudPin* pin = keptPin(filter, id);
        const std::string name = format("pin %lu", static_cast<unsigned long>(id));
        // Being kept is not enough for playing: the pin must also be in the list of render sinks.
        // One such pin is enough for anyRender.
        if (pin && inList(filter.m_listRenderSinkPins, pin)) {
            anyRender = true;
            report.line(2, name + format(": render pin, %lu audio data range(s) kept",
                                         static_cast<unsigned long>(pin->m_listDataRange.GetCount())));
        } else if (pin) {
            report.line(2, name + ": kept, but not as a render pin (not used for playing)");
        } else {
            // Data flowing into the pin, with communication sink or both, marks a pin that could
            // have played. Unreadable values make this false, so such a pin gets a plain line
            // here; its unread communication was already reported as a failure.
            const bool renderCandidate = SUCCEEDED(p.hrDataFlow) && p.dataFlow == KSPIN_DATAFLOW_IN &&
                                         SUCCEEDED(p.hrCommunication) &&
                                         (p.communication == KSPIN_COMMUNICATION_SINK ||
                                          p.communication == KSPIN_COMMUNICATION_BOTH);
            // An empty refusal means that the readings looked right and the driver still dropped
            // the pin, so the cause lies in building it.
            const std::string why = refusals[id].empty() ? "it fails to build" : refusals[id];
            if (renderCandidate) {
                // Losing a pin that could play is a failure, while a capture or bridge pin is
                // expected to be dropped or unused.
                report.failure(2, name + ": the driver drops this render pin: " + why);
            } else {
                report.line(2, name + ": dropped: " + why);
            }
        }
    }
    // The two cases exclude each other, so a filter whose enumeration failed is not also reported
    // for having no render pin.
    if (FAILED(hrPins)) {
        report.failure(1, "no pin of the filter can stream audio: the driver drops the device");
    } else if (!anyRender) {
        report.failure(1, "the filter has no render pin: start fails (\"No pins available for rendering\")");
    }
}

}  // namespace qavplay::diag
