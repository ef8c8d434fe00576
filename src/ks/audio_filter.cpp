/*
 * Turns the pin numbers of a KS filter into pin objects and keeps the usable ones. EnumeratePins
 * asks the device for the pin count and for each pin's communication and dataflow, picks a class
 * from the two answers and lets the pin's constructor report whether the pin can stay. A failed
 * pin is dropped and the walk goes on; a lack of memory empties the list and ends it. ClassifyPins
 * has to come last, since the render and capture lists then decide the result.
 */
#include "ks/audio_filter.h"

#include "ks/audio_pin.h"
#include "ks/ks_guids.h"
#include "ks/ks_trace.h"

using namespace qav::ks;

CKsAudFilter::CKsAudFilter(LPCWSTR pszName, HRESULT* phr) : CKsFilter(pszName, phr) {
    HRESULT hr = phr ? *phr : S_OK;
    KS_TRACE_RESULT(L"CKsAudFilter::CKsAudFilter", hr);
}

HRESULT CKsAudFilter::EnumeratePins() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsAudFilter::EnumeratePins", hr);

    // A failed count is only logged: if cPins is still 0, no pin is made and the empty lists at
    // the end give E_FAIL.
    ULONG cPins = 0;
    if (FAILED(GetPinCount(&cPins))) {
        TraceMessage(kTraceFailure, L"Failed to retrieve count of pins in audio filter");
    }

    for (ULONG nPinId = 0; nPinId < cPins; ++nPinId) {
        ULONG ulCommunication = 0;
        if (FAILED(GetPinCommunication(nPinId, &ulCommunication))) {
            TraceMessage(kTraceFailure, L"Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION");
            continue;
        }
        if (ulCommunication != KSPIN_COMMUNICATION_SINK && ulCommunication != KSPIN_COMMUNICATION_SOURCE &&
            ulCommunication != KSPIN_COMMUNICATION_BOTH) {
            TraceMessage(kTraceFailure, L"Pin communication value doesn't make sense");
            continue;
        }
        ULONG ulDataFlow = 0;
        if (FAILED(GetPinDataFlow(nPinId, &ulDataFlow))) {
            TraceMessage(kTraceFailure, L"Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW");
            continue;
        }

        HRESULT hrPin = S_OK;
        CKsAudPin* pPin = nullptr;
        if (ulCommunication == KSPIN_COMMUNICATION_SINK && ulDataFlow == KSPIN_DATAFLOW_IN) {
            pPin = new (std::nothrow) CKsAudRenPin(this, nPinId, &hrPin);
        } else if (ulCommunication == KSPIN_COMMUNICATION_SINK && ulDataFlow == KSPIN_DATAFLOW_OUT) {
            pPin = new (std::nothrow) CKsAudCapPin(this, nPinId, &hrPin);
        } else {
            // Source pins and pins that are both land here whatever their dataflow, as does a sink
            // with any other dataflow value.
            pPin = new (std::nothrow) CKsAudPin(this, nPinId, &hrPin);
        }

        bool bOutOfMemory = false;
        if (!pPin) {
            TraceMessage(kTraceFailure, L"Failed to create audio pin");
            bOutOfMemory = true;
        } else if (FAILED(hrPin)) {
            delete pPin;  // its own lines say why
        } else if (!m_listPins.AddTail(pPin)) {
            // The list did not take this pin, so it is freed here; the loop below reaches only
            // pins added earlier.
            delete pPin;
            TraceMessage(kTraceFailure, L"Unable to allocate list entry to save pin in");
            bOutOfMemory = true;
        }
        if (bOutOfMemory) {
            TraceMessage(kTraceFailure, L"Ran out of memory enumerating pins - deleting all pins");
            CKsPin* pOld = nullptr;
            while (m_listPins.RemoveHead(&pOld)) delete pOld;
            return hr = E_OUTOFMEMORY;
        }
    }

    ClassifyPins();  // its result is not looked at: the lists tell
    if (m_listRenderSinkPins.IsEmpty() && m_listRenderSourcePins.IsEmpty() && m_listCaptureSinkPins.IsEmpty() &&
        m_listCaptureSourcePins.IsEmpty()) {
        TraceMessage(kTraceFailure, L"No valid pins found on the filter");
        hr = E_FAIL;
    }
    return hr;
}
