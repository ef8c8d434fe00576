// CKsIrpTarget: the handle of one kernel-streaming object, a filter or a pin, and the requests
// sent to it. Every property request of the driver goes through SyncIoctl, which issues an
// overlapped request and waits for it, so that callers see a synchronous call.
//
// Threads: no lock. Each SyncIoctl creates, uses and closes its own event and OVERLAPPED, so
// the host's threads and the streaming thread may send requests on one handle at the same time.
#pragma once

#include "ks/ks_types.h"

namespace qav::ks {
// NULL and INVALID_HANDLE_VALUE are no handle; the untraced form of CKsIrpTarget::IsValidHandle.
inline bool HandleIsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
}  // namespace qav::ks

class CKsIrpTarget {
public:
    explicit CKsIrpTarget(HANDLE handle);
    CKsIrpTarget(const CKsIrpTarget&) = delete;
    CKsIrpTarget& operator=(const CKsIrpTarget&) = delete;

    HANDLE GetHandle();
    // TRUE unless the handle is NULL or INVALID_HANDLE_VALUE.
    static BOOL IsValidHandle(HANDLE handle);
    // Closes a valid handle and leaves INVALID_HANDLE_VALUE in its place (returning what the
    // close returned); an invalid one is left alone and gives TRUE.
    static BOOL SafeCloseHandle(HANDLE& handle);

    // One device-control request, waited for. *pulBytesReturned (optional) receives the byte
    // count of a request that succeeded, and the size needed when a property size query
    // (IOCTL_KS_PROPERTY with no output buffer) is answered with ERROR_MORE_DATA or
    // ERROR_INSUFFICIENT_BUFFER; a failure gives E_FAIL and 0. An invalid handle gives E_FAIL
    // without sending anything or writing the count.
    static HRESULT SyncIoctl(HANDLE handle, ULONG ulIoctl, PVOID pvInBuffer, ULONG cbInBuffer, PVOID pvOutBuffer,
                             ULONG cbOutBuffer, PULONG pulBytesReturned);

    // A KSPROPERTY get or set on this object's handle; pvInstance (cbInstance bytes) follows
    // the 24-byte KSPROPERTY in the request when present.
    HRESULT GetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue, ULONG cbValue,
                              PVOID pvInstance = nullptr, ULONG cbInstance = 0);
    HRESULT SetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue, ULONG cbValue,
                              PVOID pvInstance = nullptr, ULONG cbInstance = 0);
    // A KSMULTIPLE_ITEM get: asks for the size, allocates the reply (the caller frees it with
    // free, also when the second request fails) and asks again. A size of 0 gives S_OK and
    // leaves *ppKsMultipleItem untouched. *pcbReply (optional) receives the reply's byte size,
    // which bounds what may be read of it.
    HRESULT GetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty, PKSMULTIPLE_ITEM* ppKsMultipleItem,
                             ULONG* pcbReply = nullptr);

    // The filter or pin handle; INVALID_HANDLE_VALUE while there is none. Opened by the derived
    // classes, closed by them through SafeCloseHandle.
    HANDLE m_hKsObject;

protected:
    // Not a polymorphic base: filters and pins are destroyed through their own virtual
    // destructors, which close the handle.
    ~CKsIrpTarget() = default;
};
