#include "ks/pin.h"

#include <cstring>

#include "ks/device_io.h"
#include "ks/filter.h"
#include "ks/ks_guids.h"
#include "ks/ks_trace.h"
#include "ks/ks_user_library.h"
#include "ks/multiple_item.h"

using namespace qav::ks;

namespace {

// The pin name is asked for with one byte less than the 520-byte field, so that a device that
// fills its whole buffer cannot take the last character; the field is terminated either way.
constexpr ULONG kPinNameQueryBytes = sizeof(CKsPin::m_wszPinName) - 1;

HRESULT HresultFromWin32Code(DWORD dwCode) {
    return static_cast<HRESULT>(dwCode) <= 0 ? static_cast<HRESULT>(dwCode)
                                             : static_cast<HRESULT>((dwCode & 0x0000FFFF) | 0x80070000);
}

}  // namespace

CKsPin::CKsPin(CKsFilter* pFilter, ULONG nPinId, HRESULT* phr)
    : CKsIrpTarget(INVALID_HANDLE_VALUE), m_ulPinId(nPinId), m_pParentFilter(pFilter) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsPin::CKsPin", hr);
    hr = Init();
    if (phr) *phr = hr;
}

CKsPin::~CKsPin() {
    KS_TRACE(L"CKsPin::~CKsPin");
    ClosePin();
    m_pksPinCreate.reset();
    m_pDataRangesItem.reset();
    m_pInterfacesItem.reset();
    m_pMediumsItem.reset();
}

HRESULT CKsPin::Init() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsPin::Init", hr);
    bool bAnyFailed = false;
    CKsFilter* pFilter = m_pParentFilter;
    if (!pFilter) return hr = S_FALSE;  // nothing can be read without the filter

    // A read that failed leaves its destination as constructed; it is traced and noted.
    auto noteFailure = [&](HRESULT hrProp, const wchar_t* pszFailure) {
        if (SUCCEEDED(hrProp)) return;
        TraceMessage(kTraceProperty, pszFailure, static_cast<int>(m_ulPinId));
        bAnyFailed = true;
    };
    // A fixed-size property, read into a scratch value so that a failed read leaves the
    // destination as it was.
    auto readSimple = [&](ULONG nProperty, void* pvDest, ULONG cb, const wchar_t* pszFailure) {
        BYTE scratch[sizeof(m_wszPinName)] = {};
        HRESULT hrProp = pFilter->GetPinPropertySimple(m_ulPinId, kPropSetPin, nProperty, scratch, cb);
        if (SUCCEEDED(hrProp)) std::memcpy(pvDest, scratch, cb);
        noteFailure(hrProp, pszFailure);
    };
    // A KSMULTIPLE_ITEM property. The reply is kept (and freed with the pin) even when the
    // second request fails; the count and first item are set only for a reply that has a header.
    auto readMulti = [&](ULONG nProperty, HeapBlock<KSMULTIPLE_ITEM>& item, ULONG& cbReply,
                         const wchar_t* pszFailure) -> bool {
        PKSMULTIPLE_ITEM pItem = nullptr;
        cbReply = 0;
        HRESULT hrProp = pFilter->GetPinPropertyMulti(m_ulPinId, kPropSetPin, nProperty, &pItem, &cbReply);
        item.reset(pItem);
        if (FAILED(hrProp) || !pItem || !ReplyHasHeader(cbReply)) {
            noteFailure(FAILED(hrProp) ? hrProp : E_FAIL, pszFailure);
            return false;
        }
        return true;
    };

    // Communication and dataflow through the filter's typed reads, which the audio filter uses
    // too (the other seven are this pin's alone), kept as the device gave them when they name a
    // value of their enumeration. Any other value is kept as one that the enumeration can hold
    // but no enumerator has (its range ends below the next power of two), so it still matches
    // none of them: an enumeration holding a value outside its range is undefined.
    static_assert(sizeof(m_eCommunication) == sizeof(ULONG) && sizeof(m_eDataFlow) == sizeof(ULONG),
                  "the enumerations are the device's 32-bit values");
    auto readWord = [&](HRESULT (CKsFilter::*read)(ULONG, ULONG*), void* pvDest, ULONG ulLast, ULONG ulUnknown,
                        const wchar_t* pszFailure) {
        ULONG ulValue = 0;
        HRESULT hrProp = (pFilter->*read)(m_ulPinId, &ulValue);
        if (ulValue > ulLast) ulValue = ulUnknown;
        if (SUCCEEDED(hrProp)) std::memcpy(pvDest, &ulValue, sizeof(ulValue));
        noteFailure(hrProp, pszFailure);
    };
    readWord(&CKsFilter::GetPinCommunication, &m_eCommunication, KSPIN_COMMUNICATION_BRIDGE, 7,
             L"Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION on PinID: %d");

    ULONG cbReply = 0;
    if (readMulti(KSPROPERTY_PIN_INTERFACES, m_pInterfacesItem, cbReply,
                  L"Failed to retrieve pin property KSPROPETY_PIN_INTERFACES on PinID: %d")) {
        m_cInterfaces = ItemsInReply(m_pInterfacesItem.get(), cbReply, sizeof(KSPIN_INTERFACE));
        m_pInterfaces = reinterpret_cast<PKSPIN_INTERFACE>(m_pInterfacesItem.get() + 1);
    }
    if (readMulti(KSPROPERTY_PIN_MEDIUMS, m_pMediumsItem, cbReply,
                  L"Failed to retrieve pin property KSPROPERTY_PIN_MEDIUMS on PinID: %d")) {
        m_cMediums = ItemsInReply(m_pMediumsItem.get(), cbReply, sizeof(KSPIN_MEDIUM));
        m_pMediums = reinterpret_cast<PKSPIN_MEDIUM>(m_pMediumsItem.get() + 1);
    }
    if (readMulti(KSPROPERTY_PIN_DATARANGES, m_pDataRangesItem, cbReply,
                  L"Failed to retrieve pin property KSPROPERTY_PIN_DATARANGES on PinID: %d")) {
        // Ranges differ in size: the count stays the device's, the walk is bounded by the bytes.
        m_cDataRanges = m_pDataRangesItem->Count;
        m_pDataRanges = reinterpret_cast<PKSDATARANGE>(m_pDataRangesItem.get() + 1);
        m_cbDataRanges = cbReply - static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM));
    }

    readWord(&CKsFilter::GetPinDataFlow, &m_eDataFlow, KSPIN_DATAFLOW_OUT, 3,
             L"Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW on PinID: %d");
    readSimple(KSPROPERTY_PIN_CINSTANCES, &m_Instances, sizeof(m_Instances),
               L"Failed to retrieve pin property KSPROPERTY_PIN_CINSTANCES on PinID: %d");
    readSimple(KSPROPERTY_PIN_GLOBALCINSTANCES, &m_GlobalInstances, sizeof(m_GlobalInstances),
               L"Failed to retrieve pin property KSPROPERTY_PIN_GLOBALCINSTANCES on PinID: %d");
    readSimple(KSPROPERTY_PIN_CATEGORY, &m_guidCategory, sizeof(m_guidCategory),
               L"Failed to retrieve pin property KSPROPERTY_PIN_CATEGORY on PinID: %d");
    readSimple(KSPROPERTY_PIN_NAME, m_wszPinName, kPinNameQueryBytes,
               L"Failed to retrieve pin property KSPROPERTY_PIN_NAME on PinID: %d");
    m_wszPinName[kKsNameChars - 1] = L'\0';

    return hr = bAnyFailed ? S_FALSE : S_OK;
}

HRESULT CKsPin::Instantiate(BOOL bLooped) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsPin::Instantiate", hr);
    if (!m_pksPinCreate) return hr;

    // A pin still open from an earlier Instantiate is stopped and closed first: its handle
    // would leak, and a device that allows one instance would refuse the new one.
    if (HandleIsValid(m_hKsObject)) ClosePin();

    m_bLooped = bLooped;
    m_pksPinCreate->Interface.Id = bLooped ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING;

    HANDLE hFilter = m_pParentFilter ? m_pParentFilter->m_hKsObject.get() : INVALID_HANDLE_VALUE;
    HANDLE hPin = INVALID_HANDLE_VALUE;
    DWORD dwError = CallKsCreatePin(hFilter, m_pksPinCreate.get(), GENERIC_READ | GENERIC_WRITE, &hPin);
    if (dwError == 0) {
        m_hKsObject.reset(hPin);
        return hr;
    }
    hr = HresultFromWin32Code(dwError);
    TraceMessage(kTraceFailure, L"Failed to instantiate pin. hr=0x%08x", TraceHr(hr));
    return hr;
}

HRESULT CKsPin::SetState(KSSTATE ksState) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsPin::SetState", hr);
    KSSTATE state = ksState;
    hr = SetPropertySimple(kPropSetConnection, KSPROPERTY_CONNECTION_STATE, &state, sizeof(state));
    if (SUCCEEDED(hr)) {
        m_eState = ksState;
    } else {
        TraceMessage(kTraceFailure, L"Failed to Set Pin State");
    }
    return hr;
}

void CKsPin::ClosePin() {
    KS_TRACE(L"CKsPin::ClosePin");
    if (!HandleIsValid(m_hKsObject)) return;
    SetState(KSSTATE_STOP);
    SafeCloseHandle(m_hKsObject);
}

HRESULT CKsPin::WriteData(PKSSTREAM_HEADER pKSStreamHeader, LPOVERLAPPED pOVLP) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsPin::WriteData", hr);
    DWORD cbReturned = 0;
    BOOL bOk = qav::devio::DeviceIoControl(m_hKsObject.get(), IOCTL_KS_WRITE_STREAM, nullptr, 0, pKSStreamHeader,
                                           pKSStreamHeader->Size, &cbReturned, pOVLP);
    if (!bOk) {
        DWORD dwError = GetLastError();
        if (dwError != ERROR_IO_PENDING) {
            TraceMessage(kTraceFailure, L"CKsPin::WriteData's DeviceIoControl Failed!  Error=0x%#08x",
                         static_cast<unsigned>(dwError));
            hr = E_FAIL;
        }
    }
    return hr;
}

HRESULT CKsPin::GetDataFlow(PKSPIN_DATAFLOW pDataFlow) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsPin::GetDataFlow", hr);
    *pDataFlow = m_eDataFlow;
    return hr;
}

HRESULT CKsPin::GetCommunication(PKSPIN_COMMUNICATION pCommunication) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsPin::GetCommunication", hr);
    *pCommunication = m_eCommunication;
    return hr;
}

BOOL CKsPin::SetDacControl(ULONG ulControlWord) {
    m_DacControlRecord.ControlWord = ulControlWord;
    m_DacControlRecord.Zero = 0;
    // Synchronous for the caller, but issued overlapped (the pin handle is an overlapped one)
    // and waited for within the bound of every device request, so that a device that does not
    // answer cannot hold the host's or the streaming thread for ever. No handle, no request.
    if (HandleIsValid(m_hKsObject)) {
        SyncIoctl(m_hKsObject.get(), IOCTL_DAC_CONTROL, &m_DacControlRecord, sizeof(m_DacControlRecord), nullptr, 0,
                  nullptr);
    }
    return TRUE;
}
