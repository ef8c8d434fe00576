/*
 * Makes overlapped device requests look synchronous and offers property reads and writes on top.
 * SyncIoctl issues a request, waits for a limited time and reduces the outcome to an HRESULT and a
 * byte count. The property methods build a KSPROPERTY and send it on m_hKsObject, the handle a
 * derived class such as CKsFilter opens and closes. No request may be left running when SyncIoctl
 * returns, because the buffers belong to its caller.
 */
#include "ks/irp_target.h"

#include "ks/device_io.h"
#include "ks/ks_trace.h"
#include "ks/overlapped_request.h"
#include "ks/property_request.h"

using namespace qav::ks;

namespace {

// A property request with no output buffer asks how large the reply would be, and the driver
// answers with one of these errors and the size as the byte count. With a buffer that is merely
// too small, the same errors remain failures.
bool IsSizeQuery(ULONG ulIoctl, ULONG cbOutBuffer, DWORD dwError) {
    return ulIoctl == IOCTL_KS_PROPERTY && cbOutBuffer == 0 &&
           (dwError == ERROR_INSUFFICIENT_BUFFER || dwError == ERROR_MORE_DATA);
}

}  // namespace

CKsIrpTarget::CKsIrpTarget(HANDLE handle) : m_hKsObject(handle) {
    KS_TRACE(L"CKsIrpTarget::CKsIrpTarget");
}

HANDLE CKsIrpTarget::GetHandle() {
    KS_TRACE(L"CKsIrpTarget::GetHandle");
    return m_hKsObject.get();
}

BOOL CKsIrpTarget::IsValidHandle(HANDLE handle) {
    KS_TRACE(L"CKsIrpTarget::IsValidHandle");
    return HandleIsValid(handle) ? TRUE : FALSE;
}

// Takes the variable by reference and marks it invalid even when CloseHandle fails, so the same
// handle is not closed twice. A handle that is already invalid counts as closed and gives TRUE.
BOOL CKsIrpTarget::SafeCloseHandle(HANDLE& handle) {
    KS_TRACE(L"CKsIrpTarget::SafeCloseHandle");
    if (!HandleIsValid(handle)) return TRUE;
    BOOL bClosed = qav::devio::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return bClosed;
}

BOOL CKsIrpTarget::SafeCloseHandle(KsObjectHandle& handle) {
    // The owner gives the handle up first; otherwise it would close the same value again later.
    // The local h then selects the HANDLE overload.
    HANDLE h = handle.release();
    return SafeCloseHandle(h);
}

HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, ULONG ulIoctl, PVOID pvInBuffer, ULONG cbInBuffer, PVOID pvOutBuffer,
                                ULONG cbOutBuffer, PULONG pulBytesReturned) {
    // Destroyed on every way out; a request still pending then is cancelled and waited for.
    OverlappedRequest request;
    return SyncIoctl(request, handle, ulIoctl, pvInBuffer, cbInBuffer, pvOutBuffer, cbOutBuffer, pulBytesReturned);
}

// Lets a caller use one request object, and so one event, for several calls in turn. S_OK covers a
// finished request and an answered size query. An invalid handle or a missing event returns before
// *pulBytesReturned is written; the later failures set it to 0.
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
    // Fetched at once, before another call can replace it. ERROR_IO_PENDING means that the driver
    // accepted the request and has not finished it yet.
    DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
    if (!bOk && dwError == ERROR_IO_PENDING) {
        DWORD dwWait = request.Wait(kDeviceRequestTimeoutMs);
        // A timeout and a failed wait are treated alike: in both cases the request may still be
        // running.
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
        // The error is saved before CancelAndWait, which may change the thread's last error.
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
    return hr = SendProperty(m_hKsObject.get(), MakeProperty(guidPropertySet, nProperty, KSPROPERTY_TYPE_GET), pvInstance,
                             cbInstance, pvValue, cbValue);
}

// Reuses the caller's request object for the send and takes no instance data.
HRESULT CKsIrpTarget::GetPropertySimple(OverlappedRequest& request, REFGUID guidPropertySet, ULONG nProperty,
                                        PVOID pvValue, ULONG cbValue) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsIrpTarget::GetPropertySimple", hr);
    return hr = SendProperty(m_hKsObject.get(), MakeProperty(guidPropertySet, nProperty, KSPROPERTY_TYPE_GET), nullptr, 0,
                             pvValue, cbValue, &request);
}

// The value goes in the same parameter as for a read; KSPROPERTY_TYPE_SET tells the driver to take
// it from the buffer instead of filling it.
HRESULT CKsIrpTarget::SetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue, ULONG cbValue,
                                        PVOID pvInstance, ULONG cbInstance) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsIrpTarget::SetPropertySimple", hr);
    return hr = SendProperty(m_hKsObject.get(), MakeProperty(guidPropertySet, nProperty, KSPROPERTY_TYPE_SET), pvInstance,
                             cbInstance, pvValue, cbValue);
}

// The reply block passes to the caller, who frees it and must read no further than *pcbReply
// bytes; CKsFilter::EnumerateNodes shows the pattern.
HRESULT CKsIrpTarget::GetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty, PKSMULTIPLE_ITEM* ppKsMultipleItem,
                                       ULONG* pcbReply) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsIrpTarget::GetPropertyMulti", hr);
    const KSPROPERTY property = MakeProperty(guidPropertySet, nProperty, KSPROPERTY_TYPE_GET);
    return hr = SendPropertyMulti(m_hKsObject.get(), &property, sizeof(property), EmptyReply::kNone, ppKsMultipleItem,
                                  pcbReply);
}
