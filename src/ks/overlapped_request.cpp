#include "ks/overlapped_request.h"

#include "ks/device_io.h"
#include "ks/irp_target.h"

namespace qav::ks {

OverlappedRequest::OverlappedRequest() {
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (hEvent) m_ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(hEvent) | 1);
}

OverlappedRequest::~OverlappedRequest() {
    if (m_bIssuedPending && StillPending()) {
        // A cancelled request completes promptly (ERROR_OPERATION_ABORTED). The event may be
        // what failed the caller's wait, so its completion is watched in the OVERLAPPED.
        qav::devio::CancelIoEx(m_hDevice, &m_ov);
        while (StillPending()) {
            if (WaitForSingleObject(m_ov.hEvent, 10) == WAIT_FAILED) Sleep(1);
        }
    }
    if (m_ov.hEvent) CKsIrpTarget::SafeCloseHandle(m_ov.hEvent);
}

BOOL OverlappedRequest::Issue(HANDLE hDevice, ULONG ulIoctl, PVOID pvIn, ULONG cbIn, PVOID pvOut, ULONG cbOut,
                              PDWORD pcbReturned) {
    m_hDevice = hDevice;
    // As the system's DeviceIoControl does before it passes the request on, so that a request
    // reads as pending until the I/O manager stores its outcome.
    m_ov.Internal = STATUS_PENDING;
    m_ov.InternalHigh = 0;
    BOOL bOk = qav::devio::DeviceIoControl(hDevice, ulIoctl, pvIn, cbIn, pvOut, cbOut, pcbReturned, &m_ov);
    const DWORD dwError = bOk ? ERROR_SUCCESS : GetLastError();
    m_bIssuedPending = !bOk && dwError == ERROR_IO_PENDING;
    SetLastError(dwError);
    return bOk;
}

DWORD OverlappedRequest::Wait() { return WaitForSingleObject(m_ov.hEvent, INFINITE); }

BOOL OverlappedRequest::Result(PDWORD pcbReturned) {
    // Completed already: this reads the OVERLAPPED and waits for nothing.
    return GetOverlappedResult(m_hDevice, &m_ov, pcbReturned, FALSE);
}

bool OverlappedRequest::StillPending() const {
    return *reinterpret_cast<const volatile ULONG_PTR*>(&m_ov.Internal) == STATUS_PENDING;
}

}  // namespace qav::ks
