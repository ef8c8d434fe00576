// CKsAudCapFilter: the audio filter of a capture device; it adds nothing but its kind.
#pragma once

#include "ks/audio_filter.h"

class CKsAudCapFilter : public CKsAudFilter {
public:
    CKsAudCapFilter(LPCWSTR pszName, HRESULT* phr);
};
