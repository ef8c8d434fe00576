/*
 * Builds an audio filter and marks it as a capture filter, even when *phr reports failure.
 */
#include "ks/capture_filter.h"

#include "ks/ks_trace.h"

CKsAudCapFilter::CKsAudCapFilter(LPCWSTR pszName, HRESULT* phr) : CKsAudFilter(pszName, phr) {
    HRESULT hr = phr ? *phr : S_OK;
    KS_TRACE_RESULT(L"CKsAudCapFilter::CKsAudCapFilter", hr);
    m_FilterType = eKsFilterTypeAudioCapture;
}
