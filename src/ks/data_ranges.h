// Walking the data ranges of a KSPROPERTY_PIN_DATARANGES reply. Ranges differ in size: each
// begins with a KSDATARANGE whose FormatSize says where the next one starts (no rounding to any
// alignment). The walk trusts neither that size nor the reported count beyond the reply:
//
//   - it stops when fewer bytes remain than a KSDATARANGE header, or at a range whose
//     FormatSize is smaller than that header (it cannot tell where the next one starts) or
//     runs past the end of the reply;
//   - a range shorter than a KSDATARANGE_AUDIO is handed on with bFull false and only its
//     header filled in, so that it can be judged but is never taken for a full audio range.
//
// Each range is copied out before it is looked at, so the reply need not be aligned.
#pragma once

#include <cstddef>
#include <cstring>

#include "ks/ks_types.h"

namespace qav::ks {

// visit(const KSDATARANGE_AUDIO& range, bool bFull) for each range the walk reaches.
template <class Visit>
void WalkDataRanges(const void* pvFirst, ULONG cbAvailable, ULONG ulCount, Visit visit) {
    const BYTE* p = static_cast<const BYTE*>(pvFirst);
    ULONG cbLeft = p ? cbAvailable : 0;
    for (ULONG i = 0; i < ulCount; ++i) {
        if (cbLeft < sizeof(KSDATARANGE)) return;
        ULONG cbRange = 0;
        std::memcpy(&cbRange, p + offsetof(KSDATARANGE, FormatSize), sizeof(cbRange));
        if (cbRange < sizeof(KSDATARANGE) || cbRange > cbLeft) return;

        KSDATARANGE_AUDIO range{};
        const bool bFull = cbRange >= sizeof(KSDATARANGE_AUDIO);
        std::memcpy(&range, p, bFull ? sizeof(KSDATARANGE_AUDIO) : sizeof(KSDATARANGE));
        visit(static_cast<const KSDATARANGE_AUDIO&>(range), bFull);

        p += cbRange;
        cbLeft -= cbRange;
    }
}

}  // namespace qav::ks
