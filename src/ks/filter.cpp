/*
 * Opens one KS filter and describes its pins and nodes by property requests sent on its handle.
 * EnumeratePins asks for the pin count, builds a CKsPin for each index and has ClassifyPins sort
 * the pointers into five view lists; EnumerateNodes reads the topology independently of that. Both
 * need the handle that Instantiate opens. m_listPins and m_listNodes own their objects and the
 * views merely borrow pins, so DestroyLists deletes through the owning lists and just empties the
 * others.
 */
#include "ks/filter.h"

#include <cstring>
#include <cwchar>

#include "ks/device_io.h"
#include "ks/heap_block.h"
#include "ks/ks_guids.h"
#include "ks/ks_trace.h"
#include "ks/multiple_item.h"
#include "ks/property_request.h"

using namespace qav::ks;

namespace {

void DeleteNodes(CKsList<CKsNode>& list) {
    CKsNode* pNode = nullptr;
    while (list.RemoveHead(&pNode)) delete pNode;
}

// Takes the pointers off without deleting or reading them. DestroyLists calls this after the pins
// have been deleted, so each pointer removed here may already be dangling and must not be
// followed.
void EmptyView(CKsList<CKsPin>& list) {
    CKsPin* pPin = nullptr;
    while (list.RemoveHead(&pPin)) {
    }
}

}  // namespace

CKsFilter::CKsFilter(LPCWSTR pszName, HRESULT* phr) : CKsIrpTarget(INVALID_HANDLE_VALUE) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::CKsFilter", hr);
    // Runs before the name is judged, because the destructor empties the lists even of a filter
    // whose name was refused.
    hr = InternalInit();
    if (!pszName) {
        TraceMessage(kTraceFailure, L"pszName cannot be NULL");
        hr = E_INVALIDARG;
    } else if (SUCCEEDED(hr)) {
        // Looks at no more than kKsNameChars characters, so a string without a zero in that range
        // is not read further. The longest name accepted has kKsNameChars - 1 characters, which
        // leaves room for the zero.
        const size_t cch = wcsnlen(pszName, kKsNameChars);
        if (cch >= kKsNameChars) {
            hr = E_INVALIDARG;  // see the header: a cut path could open another device
        } else {
            std::memcpy(m_wszFilterName, pszName, cch * sizeof(WCHAR));
            m_wszFilterName[cch] = L'\0';
        }
    }
    if (phr) *phr = hr;
}

CKsFilter::~CKsFilter() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::~CKsFilter", hr);
    // A virtual call from a destructor stops at this class, so an override in a derived class is
    // not reached. The pins go while the filter's handle is still open.
    hr = DestroyLists();
    SafeCloseHandle(m_hKsObject);
}

HRESULT CKsFilter::InternalInit() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::InternalInit", hr);
    std::memset(m_wszFilterName, 0, sizeof(m_wszFilterName));
    m_listNodes.Initialize(1);
    m_listPins.Initialize(1);
    m_listRenderSinkPins.Initialize(1);
    m_listRenderSourcePins.Initialize(1);
    m_listCaptureSinkPins.Initialize(1);
    m_listCaptureSourcePins.Initialize(1);
    m_listNoCommPins.Initialize(1);
    return hr;
}

HRESULT CKsFilter::Instantiate() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::Instantiate", hr);
    // Opened once in the system's use; a second call must not leak the first handle (and the
    // exclusive open would refuse a second handle while the first one lives).
    SafeCloseHandle(m_hKsObject);
    // Share mode 0 makes the open exclusive. FILE_FLAG_OVERLAPPED is what lets SyncIoctl wait with
    // a time limit and cancel a request that the device does not answer.
    m_hKsObject.reset(qav::devio::CreateFileW(m_wszFilterName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!HandleIsValid(m_hKsObject)) {
        // Read before the trace call, which could overwrite the thread's last error.
        DWORD dwError = GetLastError();
        TraceMessage(kTraceFailure, L"CKsFilter::Instantiate: CreateFile failed for device %s.  ErrorCode = 0x%08x",
                     m_wszFilterName, static_cast<unsigned>(dwError));
        hr = E_FAIL;
    }
    return hr;
}

// The pin number travels inside the request and the request goes to the filter's own handle, so a
// pin can be queried before it has been opened.
HRESULT CKsFilter::GetPinPropertySimple(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue,
                                        ULONG cbValue) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::GetPinPropertySimple", hr);
    const KSP_PIN request = MakePinProperty(nPinId, guidPropertySet, nProperty);
    return hr = SendProperty(m_hKsObject.get(), &request, sizeof(request), pvValue, cbValue);
}

HRESULT CKsFilter::GetPinPropertyMulti(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty,
                                       PKSMULTIPLE_ITEM* ppKsMultipleItem, ULONG* pcbReply) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::GetPinPropertyMulti", hr);
    const KSP_PIN request = MakePinProperty(nPinId, guidPropertySet, nProperty);
    // Passes EmptyReply::kAskAgain where CKsIrpTarget::GetPropertyMulti passes kNone, so the
    // choice of method also chooses how an empty reply is handled.
    return hr = SendPropertyMulti(m_hKsObject.get(), &request, sizeof(request), EmptyReply::kAskAgain, ppKsMultipleItem,
                                  pcbReply);
}

// Succeeds when ClassifyPins succeeds and at least one pin landed in a view; a pin that could not
// be built is left out without failing the rest. After a failed pin count the lists stay empty and
// the last check gives E_FAIL. Nothing is emptied at the start, so a second call without
// DestroyLists would add the same pins again.
HRESULT CKsFilter::EnumeratePins() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::EnumeratePins", hr);
    ULONG cPins = 0;
    hr = GetPinCount(&cPins);
    if (SUCCEEDED(hr)) {
        // A pin's ID is its index at the device and not its place in the list: if pin 1 of 0, 1
        // and 2 fails, the list holds pins 0 and 2.
        for (ULONG nPinId = 0; nPinId < cPins; ++nPinId) {
            HRESULT hrPin = S_OK;
            CKsPin* pPin = new (std::nothrow) CKsPin(this, nPinId, &hrPin);
            if (!pPin) {
                TraceMessage(kTraceFailure, L"Failed to create pin");
                hr = E_OUTOFMEMORY;
                continue;
            }
            if (FAILED(hrPin)) {
                TraceMessage(kTraceFailure, L"Failed to construct pin");
                delete pPin;
                continue;
            }
            if (!m_listPins.AddTail(pPin)) {
                TraceMessage(kTraceFailure, L"Failed to add pin to list");
                delete pPin;
            }
        }
    }
    hr = ClassifyPins();
    // Tests the views and not m_listPins, because a pin with an unrecognised communication type is
    // in m_listPins but in no view.
    if (m_listCaptureSinkPins.IsEmpty() && m_listCaptureSourcePins.IsEmpty() && m_listRenderSinkPins.IsEmpty() &&
        m_listRenderSourcePins.IsEmpty() && m_listNoCommPins.IsEmpty()) {
        TraceMessage(kTraceFailure, L"Filter is not viable. It has no pins.");
        hr = E_FAIL;
    }
    return hr;
}

HRESULT CKsFilter::GetPinCount(ULONG* pcPins) {
    ULONG cPins = 0;
    // The count belongs to the filter as a whole, so the pin number 0 merely fills the request's
    // field.
    HRESULT hr = GetPinPropertySimple(0, kPropSetPin, KSPROPERTY_PIN_CTYPES, &cPins, sizeof(cPins));
    *pcPins = SUCCEEDED(hr) ? CapPinCount(cPins) : 0;
    return hr;
}

// A count of 8 or of 256 comes back unchanged; 0xFFFFFFFF comes back as 256 with a trace line.
ULONG CKsFilter::CapPinCount(ULONG cPins) {
    if (cPins <= kMaxPinFactories) return cPins;
    TraceMessage(kTraceFailure, L"Pin count %u of the filter is past the limit; only the first %u pins are read",
                 static_cast<unsigned>(cPins), static_cast<unsigned>(kMaxPinFactories));
    return kMaxPinFactories;
}

// Through a scratch value, so that a failed read leaves the caller's value as it was.
HRESULT CKsFilter::GetPinCommunication(ULONG nPinId, ULONG* pulCommunication) {
    ULONG ulValue = 0;
    HRESULT hr = GetPinPropertySimple(nPinId, kPropSetPin, KSPROPERTY_PIN_COMMUNICATION, &ulValue, sizeof(ulValue));
    if (SUCCEEDED(hr)) *pulCommunication = ulValue;
    return hr;
}

HRESULT CKsFilter::GetPinDataFlow(ULONG nPinId, ULONG* pulDataFlow) {
    ULONG ulValue = 0;
    HRESULT hr = GetPinPropertySimple(nPinId, kPropSetPin, KSPROPERTY_PIN_DATAFLOW, &ulValue, sizeof(ulValue));
    if (SUCCEEDED(hr)) *pulDataFlow = ulValue;
    return hr;
}

// Walks m_listPins from the head, so each view keeps the pins in index order. A failed property
// read ends the walk at once, and the pins sorted before it stay in their views.
HRESULT CKsFilter::ClassifyPins() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::ClassifyPins", hr);
    KSLISTPOSITION pos = m_listPins.GetHeadPosition();
    CKsPin* pPin = nullptr;
    while (CKsList<CKsPin>::GetNext(&pos, &pPin)) {
        KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
        KSPIN_DATAFLOW dataFlow = static_cast<KSPIN_DATAFLOW>(0);
        hr = pPin->GetCommunication(&communication);
        if (FAILED(hr)) return hr;
        hr = pPin->GetDataFlow(&dataFlow);
        if (FAILED(hr)) return hr;

        // Anything other than KSPIN_DATAFLOW_IN is treated as output below. The direction is the
        // filter's: a sink with data flowing in is one the host plays to, a sink with data flowing
        // out is one it records from.
        const bool bIn = dataFlow == KSPIN_DATAFLOW_IN;
        // Where the pin goes: one list, two for BOTH (tried both before a failure counts).
        CKsList<CKsPin>* pFirst = nullptr;
        CKsList<CKsPin>* pSecond = nullptr;
        switch (communication) {
            case KSPIN_COMMUNICATION_NONE:
                pFirst = &m_listNoCommPins;
                break;
            case KSPIN_COMMUNICATION_SINK:
                pFirst = bIn ? &m_listRenderSinkPins : &m_listCaptureSinkPins;
                break;
            case KSPIN_COMMUNICATION_SOURCE:
                pFirst = bIn ? &m_listCaptureSourcePins : &m_listRenderSourcePins;
                break;
            case KSPIN_COMMUNICATION_BOTH:
                pFirst = bIn ? &m_listRenderSinkPins : &m_listCaptureSinkPins;
                pSecond = bIn ? &m_listCaptureSourcePins : &m_listRenderSourcePins;
                break;
            default:
                TraceMessage(kTraceNote, L"Pin communication type not recognized");
                // Goes on with the next pin of the while loop. This one stays in m_listPins, which
                // still owns it.
                continue;
        }
        bool bAdded = pFirst->AddTail(pPin) != nullptr;
        // AddTail stands to the left of &&, so the second list is tried even when the first add
        // failed.
        if (pSecond) bAdded = (pSecond->AddTail(pPin) != nullptr) && bAdded;
        if (!bAdded) return hr = E_OUTOFMEMORY;
    }
    return hr = S_OK;
}

HRESULT CKsFilter::EnumerateNodes() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::EnumerateNodes", hr);
    // A repeated call replaces the nodes instead of adding to them.
    DeleteNodes(m_listNodes);

    PKSMULTIPLE_ITEM pItem = nullptr;
    ULONG cbReply = 0;
    hr = GetPropertyMulti(kPropSetTopology, KSPROPERTY_TOPOLOGY_NODES, &pItem, &cbReply);
    // Takes the block over before hr is looked at, so it is freed on the failure paths too.
    HeapBlock<KSMULTIPLE_ITEM> reply(pItem);
    // A reply too short for its header is as good as no answer.
    if (SUCCEEDED(hr) && reply && !ReplyHasHeader(cbReply)) hr = E_FAIL;
    if (FAILED(hr)) {
        TraceMessage(kTraceNotFound, L"Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES");
        return hr;
    }
    if (!reply) return hr;  // no reply at all: no nodes

    // Only the GUIDs that lie inside the reply are read; a count that claims more leaves the
    // list shorter than the count, which fails below.
    const ULONG cNodes = ItemsInReply(reply.get(), cbReply, sizeof(GUID));
    // The GUIDs follow the 8-byte KSMULTIPLE_ITEM header directly. A reply of 56 bytes therefore
    // holds (56 - 8) / 16 = 3 of them, whatever its Count says.
    const BYTE* pGuids = reinterpret_cast<const BYTE*>(reply.get() + 1);
    for (ULONG i = 0; i < cNodes; ++i) {
        GUID guidNodeType;
        std::memcpy(&guidNodeType, pGuids + i * sizeof(GUID), sizeof(GUID));
        hr = S_OK;
        CKsNode* pNode = new (std::nothrow) CKsNode(i, guidNodeType, &hr);
        if (!pNode) {
            hr = E_OUTOFMEMORY;
            continue;
        }
        if (!m_listNodes.AddTail(pNode)) {
            delete pNode;
            hr = E_OUTOFMEMORY;
        }
    }
    // All or nothing: a node that could not be allocated or added, or a Count of 5 with 3 GUIDs in
    // the reply, leaves the list short, and the partial list is dropped.
    if (m_listNodes.GetCount() != reply->Count) {
        hr = E_FAIL;
        DeleteNodes(m_listNodes);
    }
    return hr;
}

// Deletes the pins first and clears the views after, so between the two steps the views hold dead
// pointers and must not be read. The filter's handle stays open and the lists can be filled again.
HRESULT CKsFilter::DestroyLists() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsFilter::DestroyLists", hr);
    DeleteNodes(m_listNodes);
    CKsPin* pPin = nullptr;
    while (m_listPins.RemoveHead(&pPin)) delete pPin;
    EmptyView(m_listRenderSinkPins);
    EmptyView(m_listRenderSourcePins);
    EmptyView(m_listCaptureSinkPins);
    EmptyView(m_listCaptureSourcePins);
    EmptyView(m_listNoCommPins);
    return hr;
}
