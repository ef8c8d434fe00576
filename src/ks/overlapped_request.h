// One overlapped device-control request together with what the device may still write to
// while it is pending: its OVERLAPPED and its event. Destroying the object while the request
// is pending cancels the request and waits until it has completed, so the device never writes
// into a dead OVERLAPPED, event or buffer; the caller's buffers must outlive the object.
//
// The event is stored in the OVERLAPPED with its lowest bit set, so that the completion is not
// queued to a completion port the handle may be bound to; waits act on the real event through
// that value, and it is closed through it.
#pragma once

#include "ks/ks_types.h"

namespace qav::ks {

class OverlappedRequest {
public:
    OverlappedRequest();
    ~OverlappedRequest();
    OverlappedRequest(const OverlappedRequest&) = delete;
    OverlappedRequest& operator=(const OverlappedRequest&) = delete;

    // False when no event could be created; nothing may then be issued.
    bool HasEvent() const { return m_ov.hEvent != nullptr; }

    // DeviceIoControl with this OVERLAPPED; FALSE with ERROR_IO_PENDING when it pends.
    BOOL Issue(HANDLE hDevice, ULONG ulIoctl, PVOID pvIn, ULONG cbIn, PVOID pvOut, ULONG cbOut, PDWORD pcbReturned);
    // Waits without time limit for the completion of a pending request.
    DWORD Wait();
    // The outcome of a completed request, as DeviceIoControl would have given it at once.
    BOOL Result(PDWORD pcbReturned);

private:
    bool StillPending() const;

    HANDLE m_hDevice = nullptr;
    // Whether the request was accepted as pending: only then does the OVERLAPPED say when it
    // is done (a request refused at once may leave it reading as pending for ever).
    bool m_bIssuedPending = false;
    OVERLAPPED m_ov = {};
};

}  // namespace qav::ks
