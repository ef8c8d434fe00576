// CKsAudFilter: a KS filter whose pins are audio pins. Its pin enumeration replaces the
// filter's: every pin whose communication and dataflow make sense becomes a CKsAudRenPin,
// CKsAudCapPin or CKsAudPin, which checks itself for audio streaming as it is built; pins that
// cannot stream are dropped. So every pin in the lists of an audio filter is a CKsAudPin.
//
// Calling order: constructor, Instantiate, EnumeratePins (once), then the render filter's
// CreateRenderPin any number of times, destructor. Host's thread only.
#pragma once

#include "ks/filter.h"

class CKsAudFilter : public CKsFilter {
public:
    CKsAudFilter(LPCWSTR pszName, HRESULT* phr);

    // Creates, checks and classifies the pins. E_FAIL when no pin lands in a render or capture
    // list; E_OUTOFMEMORY (all pins destroyed) when a pin or its list entry cannot be allocated.
    HRESULT EnumeratePins() override;
};
