/*
 * Walks the filter's list of render sink pins to answer format and channel questions and to open a
 * pin for streaming. Opening takes two passes: first the pin whose data ranges admit the format,
 * then, if none is found or it fails, each pin in list order. In both passes SetFormat comes
 * before Instantiate, because the pin is created from the record that holds the format.
 */
#include "ks/render_filter.h"

#include "ks/audio_pin.h"
#include "ks/ks_trace.h"

using namespace qav::ks;

CKsAudRenFilter::CKsAudRenFilter(LPCWSTR pszName, HRESULT* phr) : CKsAudFilter(pszName, phr) {
    HRESULT hr = phr ? *phr : S_OK;
    KS_TRACE_RESULT(L"CKsAudRenFilter::CKsAudRenFilter", hr);
    // Set whether or not the base constructor succeeded; its result reaches the caller through phr
    // alone.
    m_FilterType = eKsFilterTypeAudioRender;
}

// Every pin in an audio filter's lists is a CKsAudPin (see audio_filter.h).
CKsAudPin* CKsAudRenFilter::FindViablePin(const WAVEFORMATEX* pwfx) {
    KS_TRACE(L"CKsAudRenFilter::FindViablePin");
    KSLISTPOSITION pos = m_listRenderSinkPins.GetHeadPosition();
    CKsPin* pPin = nullptr;
    while (CKsList<CKsPin>::GetNext(&pos, &pPin)) {
        CKsAudPin* pAudPin = static_cast<CKsAudPin*>(pPin);
        if (pAudPin->IsFormatSupported(pwfx)) return pAudPin;
    }
    return nullptr;
}

ULONG CKsAudRenFilter::MaxRenderChannels() {
    KS_TRACE(L"CKsAudRenFilter::MaxRenderChannels");
    // Starting from 0 makes an empty pin or range list yield 0; ranges of 2, 8 and 6 channels
    // yield 8.
    ULONG channels = 0;
    KSLISTPOSITION pos = m_listRenderSinkPins.GetHeadPosition();
    CKsPin* pPin = nullptr;
    while (CKsList<CKsPin>::GetNext(&pos, &pPin)) {
        KSLISTPOSITION range = static_cast<CKsAudPin*>(pPin)->m_listDataRange.GetHeadPosition();
        KSDATARANGE_AUDIO* pRange = nullptr;
        while (CKsList<KSDATARANGE_AUDIO>::GetNext(&range, &pRange))
            if (pRange->MaximumChannels > channels) channels = pRange->MaximumChannels;
    }
    return channels;
}

CKsAudPin* CKsAudRenFilter::CreateRenderPin(const WAVEFORMATEX* pwfx, BOOL bLooped) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsAudRenFilter::CreateRenderPin", hr);

    CKsAudPin* pPin = FindViablePin(pwfx);
    if (!pPin) {
        TraceMessage(kTraceNotFound, L"Could not find a Render pin that supports the given wave format");
        // Not final: control falls through to the loop below, which may still open a pin.
        hr = E_FAIL;
    } else {
        hr = pPin->SetFormat(pwfx);
        if (FAILED(hr)) {
            TraceMessage(kTraceFailure, L"Failed to set Render Pin format - the pin lied about its supported formats");
        } else {
            hr = pPin->Instantiate(bLooped);
            if (SUCCEEDED(hr)) {
                TraceMessage(kTraceNote, L"Successfully instantiated Render Pin.  Handle = 0x%08x",
                             static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(pPin->GetHandle())));
                return pPin;
            }
            TraceMessage(kTraceFailure, L"Failed to instantiate Render Pin");
        }
    }

    // Fallback: the advertised formats proved wrong, so try every render pin as it is.
    KSLISTPOSITION pos = m_listRenderSinkPins.GetHeadPosition();
    CKsPin* pCandidate = nullptr;
    // IsFormatSupported is not consulted here, so the device itself decides. The pin that failed
    // above is in this list too and gets a second attempt.
    while (CKsList<CKsPin>::GetNext(&pos, &pCandidate)) {
        CKsAudPin* pAudPin = static_cast<CKsAudPin*>(pCandidate);
        hr = pAudPin->SetFormat(pwfx);
        // A pin that refuses the format is passed over without being instantiated.
        if (FAILED(hr)) continue;
        hr = pAudPin->Instantiate(bLooped);
        if (SUCCEEDED(hr)) return pAudPin;
    }
    return nullptr;
}
