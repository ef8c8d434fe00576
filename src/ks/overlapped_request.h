// One overlapped device-control request together with what the device may still write to
// while it is pending: its OVERLAPPED and its event. A request whose wait gives up is
// cancelled and waited for (CancelAndWait, and the destructor), so the device never writes
// into a dead OVERLAPPED, event or buffer; the caller's buffers must outlive the request.
//
// The object can be issued again once its request is done: the streaming thread keeps one for
// a request it makes at every buffer switch, so that no event is created or closed per request.
// Reuse is sequential: one thread at a time, one request in flight at a time.
//
// The event is stored in the OVERLAPPED with its lowest bit set, so that the completion is not
// queued to a completion port the handle may be bound to; waits act on the real event through
// that value.
#pragma once

#include "ks/ks_types.h"
#include "com/owned_handle.h"

namespace qav::ks {

class OverlappedRequest {
public:
    OverlappedRequest();
    ~OverlappedRequest();
    OverlappedRequest(const OverlappedRequest&) = delete;
    OverlappedRequest& operator=(const OverlappedRequest&) = delete;

    // False when no event could be created; nothing may then be issued.
    bool HasEvent() const { return m_event.IsValid(); }

    // DeviceIoControl with this OVERLAPPED; FALSE with ERROR_IO_PENDING when it pends. A request
    // of an earlier Issue that is still pending is cancelled and waited for first.
    BOOL Issue(HANDLE hDevice, ULONG ulIoctl, PVOID pvIn, ULONG cbIn, PVOID pvOut, ULONG cbOut, PDWORD pcbReturned);
    // Waits at most dwMilliseconds for a pending request to complete; WAIT_OBJECT_0 when it did.
    DWORD Wait(DWORD dwMilliseconds);
    // The outcome of a completed request, as DeviceIoControl would have given it at once.
    BOOL Result(PDWORD pcbReturned);
    // Cancels a request that is still pending and returns once the device has completed it (a
    // cancelled request completes promptly, with ERROR_OPERATION_ABORTED). Nothing to do for a
    // request that is done or was refused at once.
    void CancelAndWait();

private:
    bool StillPending() const;

    qav::EventHandle m_event;
    HANDLE m_hDevice = nullptr;
    // Whether the request was accepted as pending and may not be done yet: only then does the
    // OVERLAPPED say when it is done (a request refused at once may leave it reading as pending
    // for ever).
    bool m_bIssuedPending = false;
    OVERLAPPED m_ov = {};
};

}  // namespace qav::ks
