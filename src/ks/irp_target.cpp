#include "ks/irp_target.h"

#include <cstring>

#include "ks/device_io.h"
#include "ks/heap_block.h"
#include "ks/ks_trace.h"
#include "ks/overlapped_request.h"

using namespace qav::ks;

namespace {

bool IsSizeQuery(ULONG ulIoctl, ULONG cbOutBuffer, DWORD dwError) {
    return ulIoctl == IOCTL_KS_PROPERTY && cbOutBuffer == 0 &&
           (dwError == ERROR_INSUFFICIENT_BUFFER || dwError == ERROR_MORE_DATA);
}

HRESULT PropertySimple(CKsIrpTarget& target, OverlappedRequest* pRequest, ULONG ulFlags, REFGUID guidPropertySet,
                       ULONG nProperty, PVOID pvValue, ULONG cbValue, PVOID pvInstance, ULONG cbInstance) {
    const ULONG cbExtra = pvInstance ? cbInstance : 0;
    const ULONG cbRequest = sizeof(KSPROPERTY) + cbExtra;
    if (cbRequest < cbExtra) return E_INVALIDARG;  // an extra block that no request can carry
    // The streaming thread asks for the position at every buffer switch and must not allocate:
    // a request of the usual size (a KSPROPERTY, or a KSP_PIN) is built on the stack, and only
    // a larger one on the heap.
    alignas(8) BYTE local[64] = {};
    HeapBlock<BYTE> heap;
    BYTE* request = local;
    if (cbRequest > sizeof local) {
        heap = AllocBlock<BYTE>(cbRequest);
        if (!heap) return E_OUTOFMEMORY;
        request = heap.get();
    }
    KSPROPERTY property{};
    property.Set = guidPropertySet;
    property.Id = nProperty;
    property.Flags = ulFlags;
    std::memcpy(request, &property, sizeof(property));
    if (cbExtra) std::memcpy(request + sizeof(KSPROPERTY), pvInstance, cbExtra);
    if (pRequest) {
        return CKsIrpTarget::SyncIoctl(*pRequest, target.m_hKsObject, IOCTL_KS_PROPERTY, request, cbRequest, pvValue,
                                       cbValue, nullptr);
    }
    return CKsIrpTarget::SyncIoctl(target.m_hKsObject, IOCTL_KS_PROPERTY, request, cbRequest, pvValue, cbValue,
                                   nullptr);
}

}  // namespace

CKsIrpTarget::CKsIrpTarget(HANDLE handle) : m_hKsObject(handle) {
    KS_TRACE(L"CKsIrpTarget::CKsIrpTarget");
}

HANDLE CKsIrpTarget::GetHandle() {
    KS_TRACE(L"CKsIrpTarget::GetHandle");
    return m_hKsObject;
}

BOOL CKsIrpTarget::IsValidHandle(HANDLE handle) {
    KS_TRACE(L"CKsIrpTarget::IsValidHandle");
    return HandleIsValid(handle) ? TRUE : FALSE;
}

BOOL CKsIrpTarget::SafeCloseHandle(HANDLE& handle) {
    KS_TRACE(L"CKsIrpTarget::SafeCloseHandle");
    if (!HandleIsValid(handle)) return TRUE;
    BOOL bClosed = qav::devio::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return bClosed;
}

HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, ULONG ulIoctl, PVOID pvInBuffer, ULONG cbInBuffer, PVOID pvOutBuffer,
                                ULONG cbOutBuffer, PULONG pulBytesReturned) {
    // Destroyed on every way out; a request still pending then is cancelled and waited for.
    OverlappedRequest request;
    return SyncIoctl(request, handle, ulIoctl, pvInBuffer, cbInBuffer, pvOutBuffer, cbOutBuffer, pulBytesReturned);
}

HRESULT CKsIrpTarget::SyncIoctl(OverlappedRequest& request, HANDLE handle, ULONG ulIoctl, PVOID pvInBuffer,
                                ULONG cbInBuffer, PVOID pvOutBuffer, ULONG cbOutBuffer, PULONG pulBytesReturned) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsIrpTarget::SyncIoctl", hr);

    if (!HandleIsValid(handle)) {
        TraceMessage(kTraceFailure, L"CKsIrpTarget::SyncIoctl Invalid Handle");
        return hr = E_FAIL;
    }
    ULONG ulLocal = 0;
    if (!pulBytesReturned) pulBytesReturned = &ulLocal;

    if (!request.HasEvent()) {
        TraceMessage(kTraceFailure, L"CKsIrpTarget::SyncIoctl CreateEvent failed");
        return hr = E_OUTOFMEMORY;
    }
    DWORD cbReturned = 0;
    BOOL bOk = request.Issue(handle, ulIoctl, pvInBuffer, cbInBuffer, pvOutBuffer, cbOutBuffer, &cbReturned);
    DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
    if (!bOk && dwError == ERROR_IO_PENDING) {
        DWORD dwWait = request.Wait(kDeviceRequestTimeoutMs);
        if (dwWait != WAIT_OBJECT_0) {
            TraceMessage(kTraceFailure, L"CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x%08x",
                         static_cast<unsigned>(dwWait));
            // The buffers are the caller's and die with the call: the device lets go of them here.
            request.CancelAndWait();
            *pulBytesReturned = 0;
            return hr = E_FAIL;
        }
        // Completed: judged by the outcome the driver completed it with, exactly as if it had
        // come back at once.
        bOk = request.Result(&cbReturned);
        dwError = bOk ? ERROR_SUCCESS : GetLastError();
        request.CancelAndWait();  // only a stray wake-up leaves it pending here
    }

    if (bOk) {
        *pulBytesReturned = cbReturned;
    } else if (IsSizeQuery(ulIoctl, cbOutBuffer, dwError)) {
        *pulBytesReturned = cbReturned;  // the size needed
    } else {
        *pulBytesReturned = 0;
        hr = E_FAIL;
    }
    return hr;
}

HRESULT CKsIrpTarget::GetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue, ULONG cbValue,
                                        PVOID pvInstance, ULONG cbInstance) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsIrpTarget::GetPropertySimple", hr);
    return hr = PropertySimple(*this, nullptr, KSPROPERTY_TYPE_GET, guidPropertySet, nProperty, pvValue, cbValue,
                               pvInstance, cbInstance);
}

HRESULT CKsIrpTarget::GetPropertySimple(OverlappedRequest& request, REFGUID guidPropertySet, ULONG nProperty,
                                        PVOID pvValue, ULONG cbValue) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsIrpTarget::GetPropertySimple", hr);
    return hr = PropertySimple(*this, &request, KSPROPERTY_TYPE_GET, guidPropertySet, nProperty, pvValue, cbValue,
                               nullptr, 0);
}

HRESULT CKsIrpTarget::SetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue, ULONG cbValue,
                                        PVOID pvInstance, ULONG cbInstance) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsIrpTarget::SetPropertySimple", hr);
    return hr = PropertySimple(*this, nullptr, KSPROPERTY_TYPE_SET, guidPropertySet, nProperty, pvValue, cbValue,
                               pvInstance, cbInstance);
}

HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty, PKSMULTIPLE_ITEM* ppKsMultipleItem,
                                       ULONG* pcbReply) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsIrpTarget::GetPropertyMulti", hr);
    if (pcbReply) *pcbReply = 0;

    KSPROPERTY property{};
    property.Set = guidPropertySet;
    property.Id = nProperty;
    property.Flags = KSPROPERTY_TYPE_GET;
    ULONG cbNeeded = 0;
    hr = SyncIoctl(m_hKsObject, IOCTL_KS_PROPERTY, &property, sizeof(property), nullptr, 0, &cbNeeded);
    if (FAILED(hr) || cbNeeded == 0) return hr;

    HeapBlock<KSMULTIPLE_ITEM> reply = AllocBlock<KSMULTIPLE_ITEM>(cbNeeded);
    if (!reply) return hr = E_OUTOFMEMORY;
    *ppKsMultipleItem = reply.get();
    if (pcbReply) *pcbReply = cbNeeded;
    hr = SyncIoctl(m_hKsObject, IOCTL_KS_PROPERTY, &property, sizeof(property), reply.get(), cbNeeded, nullptr);
    reply.release();  // the caller's from here on, whatever the second request gave
    return hr;
}
