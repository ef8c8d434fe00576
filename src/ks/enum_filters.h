// CKsEnumFilters: finds the device's KS filters. It walks the present device interfaces of one
// interface class, keeps those whose device instance ID begins with the DAC's USB hardware-ID
// prefix (QAV_USB_HWID_PREFIX_W, case ignored) and that have an enabled alias under every
// further class asked for, and builds a filter for each, optionally opening it and reading its
// pins and nodes. It owns the filters it found, in the order found; a caller that keeps using
// one (GetHead) keeps the enumerator alive as long. Host's thread only.
#pragma once

#include "ks/filter.h"
#include "ks/list.h"

class CKsEnumFilters {
public:
    explicit CKsEnumFilters(HRESULT* phr);
    virtual ~CKsEnumFilters();
    CKsEnumFilters(const CKsEnumFilters&) = delete;
    CKsEnumFilters& operator=(const CKsEnumFilters&) = delete;

    // Destroys every filter (each closes its pins, then its handle); always S_OK.
    virtual HRESULT DestroyLists();

    // ulFilterType: eKsFilterTypeAudioRender builds CKsAudRenFilter, eKsFilterTypeAudioCapture
    // CKsAudCapFilter, anything else a plain CKsFilter. aguidCategories[0] is the class walked,
    // the others classes in which each interface needs an enabled alias. The filters of an
    // earlier call are destroyed first. Any of the three flags opens each filter. E_FAIL when no
    // filter was kept.
    HRESULT EnumFilters(ULONG ulFilterType, const GUID* aguidCategories, ULONG ulNumCategories,
                        BOOL fPropagateEnumeratePins, BOOL fEnumerateNodes, BOOL fInstantiate);

    CKsList<CKsFilter> m_listFilters;  // owning
};
