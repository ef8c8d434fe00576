// CKsAudRenFilter: the audio filter of a render device. It finds a render pin whose saved data
// ranges admit a wave format, and formats and instantiates it; when that pin's advertised
// formats prove wrong, it falls back to trying every render pin. Host's thread only.
#pragma once

#include "ks/audio_filter.h"

class CKsAudPin;

class CKsAudRenFilter : public CKsAudFilter {
public:
    CKsAudRenFilter(LPCWSTR pszName, HRESULT* phr);

    // The first render pin (ascending pin id) whose IsFormatSupported admits pwfx, or NULL.
    CKsAudPin* FindViablePin(const WAVEFORMATEX* pwfx);
    // The most channels any saved audio data range of a render pin admits; 0 without one.
    ULONG MaxRenderChannels();
    // A render pin with pwfx in its creation record and a handle, or NULL. The pin stays the
    // filter's; closing it is the caller's business, and the same pin is found again next time.
    // pwfx must hold as many bytes as GetWfxSize gives for it.
    CKsAudPin* CreateRenderPin(const WAVEFORMATEX* pwfx, BOOL bLooped);
};
