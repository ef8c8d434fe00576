#include "ks/overlapped_request.h"

#include "ks/device_io.h"

namespace qav::ks {

OverlappedRequest::OverlappedRequest() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (m_event) m_ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(m_event.get()) | 1);
}

OverlappedRequest::~OverlappedRequest() { CancelAndWait(); }

BOOL OverlappedRequest::Issue(HANDLE hDevice, ULONG ulIoctl, PVOID pvIn, ULONG cbIn, PVOID pvOut, ULONG cbOut,
                              PDWORD pcbReturned) {
    CancelAndWait();  // the OVERLAPPED is the device's until its last request has completed
    m_hDevice = hDevice;
    // As the system's DeviceIoControl does before it passes the request on, so that a request
    // reads as pending until the I/O manager stores its outcome. The event needs no reset: the
    // I/O manager clears it when it takes the request.
    m_ov.Internal = STATUS_PENDING;
    m_ov.InternalHigh = 0;
    BOOL bOk = qav::devio::DeviceIoControl(hDevice, ulIoctl, pvIn, cbIn, pvOut, cbOut, pcbReturned, &m_ov);
    const DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
    m_bIssuedPending = !bOk && dwError == ERROR_IO_PENDING;
    SetLastError(dwError);
    return bOk;
}

DWORD OverlappedRequest::Wait(DWORD dwMilliseconds) { return WaitForSingleObject(m_ov.hEvent, dwMilliseconds); }

BOOL OverlappedRequest::Result(PDWORD pcbReturned) {
    // Completed already: this reads the OVERLAPPED and waits for nothing. (Should it still be
    // pending, it fails with ERROR_IO_INCOMPLETE and CancelAndWait still has it to finish.)
    const BOOL bOk = GetOverlappedResult(m_hDevice, &m_ov, pcbReturned, FALSE);
    const DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
    m_bIssuedPending = m_bIssuedPending && StillPending();
    SetLastError(dwError);
    return bOk;
}

void OverlappedRequest::CancelAndWait() {
    if (!m_bIssuedPending) return;
    if (StillPending()) {
        // The event may be what failed the caller's wait, so the completion is watched in the
        // OVERLAPPED itself.
        qav::devio::CancelIoEx(m_hDevice, &m_ov);
        while (StillPending()) {
            if (WaitForSingleObject(m_ov.hEvent, 10) == WAIT_FAILED) Sleep(1);
        }
    }
    m_bIssuedPending = false;
}

bool OverlappedRequest::StillPending() const {
    return *reinterpret_cast<const volatile ULONG_PTR*>(&m_ov.Internal) == STATUS_PENDING;
}

}  // namespace qav::ks
