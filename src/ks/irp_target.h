// CKsIrpTarget: the handle of one kernel-streaming object, a filter or a pin, and the requests
// sent to it. Every property request of the driver goes through SyncIoctl, which issues an
// overlapped request and waits for it, so that callers see a synchronous call.
//
// A request the device has not completed within kDeviceRequestTimeoutMs is cancelled and
// waited for, and fails: a device that stops answering costs its caller that long, not for ever.
//
// Threads: no lock. Each SyncIoctl uses an event and OVERLAPPED of its own (created for the
// call, or the caller's OverlappedRequest that no other thread uses meanwhile), so the host's
// threads and the streaming thread may send requests on one handle at the same time.
#pragma once

#include "com/owned_handle.h"
#include "ks/device_io.h"
#include "ks/ks_types.h"

namespace qav::ks {
// NULL and INVALID_HANDLE_VALUE are no handle; the untraced form of CKsIrpTarget::IsValidHandle.
inline bool HandleIsValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The handle of a filter or pin: INVALID_HANDLE_VALUE while there is none, closed through the
// device seam (a handle the object still holds when it is destroyed is closed then).
using KsObjectHandle = qav::OwnedHandle<HANDLE, qav::kInvalidHandleValue, qav::devio::CloseHandle>;
inline bool HandleIsValid(const KsObjectHandle& h) { return h.IsValid(); }

// How long a synchronous request to the device may take before it is given up. A working
// device answers property and state requests from its kernel driver's own records in well under
// a millisecond, and a request that needs a USB control transfer completes within the limits
// USB 2.0 sets a device (500 ms per data packet, 50 ms for the status stage). One second is
// also the longest a host call waits for the device elsewhere (stop's wait for the drain), so
// a device that does not answer makes no host call wait longer than a stop may.
constexpr DWORD kDeviceRequestTimeoutMs = 1000;

class OverlappedRequest;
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
    static BOOL SafeCloseHandle(qav::ks::KsObjectHandle& handle);

    // One device-control request, waited for. *pulBytesReturned (optional) receives the byte
    // count of a request that succeeded, and the size needed when a property size query
    // (IOCTL_KS_PROPERTY with no output buffer) is answered with ERROR_MORE_DATA or
    // ERROR_INSUFFICIENT_BUFFER; a failure gives E_FAIL and 0. An invalid handle gives E_FAIL
    // without sending anything or writing the count.
    // A request still pending after kDeviceRequestTimeoutMs is cancelled, waited for, and gives
    // E_FAIL.
    static HRESULT SyncIoctl(HANDLE handle, ULONG ulIoctl, PVOID pvInBuffer, ULONG cbInBuffer, PVOID pvOutBuffer,
                             ULONG cbOutBuffer, PULONG pulBytesReturned);
    // The same on the caller's request (its event and OVERLAPPED), for a caller that makes the
    // same request again and again and keeps one OverlappedRequest for it.
    static HRESULT SyncIoctl(qav::ks::OverlappedRequest& request, HANDLE handle, ULONG ulIoctl, PVOID pvInBuffer,
                             ULONG cbInBuffer, PVOID pvOutBuffer, ULONG cbOutBuffer, PULONG pulBytesReturned);

    // A KSPROPERTY get or set on this object's handle; pvInstance (cbInstance bytes) follows
    // the 24-byte KSPROPERTY in the request when present.
    HRESULT GetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue, ULONG cbValue,
                              PVOID pvInstance = nullptr, ULONG cbInstance = 0);
    HRESULT SetPropertySimple(REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue, ULONG cbValue,
                              PVOID pvInstance = nullptr, ULONG cbInstance = 0);
    // The get on the caller's reused request; the request block is built on the stack, so the
    // call creates no kernel object and allocates nothing.
    HRESULT GetPropertySimple(qav::ks::OverlappedRequest& request, REFGUID guidPropertySet, ULONG nProperty,
                              PVOID pvValue, ULONG cbValue);
    // A KSMULTIPLE_ITEM get: asks for the size, allocates the reply (the caller frees it with
    // free, also when the second request fails) and asks again. A size of 0 gives S_OK and
    // leaves *ppKsMultipleItem untouched. *pcbReply (optional) receives the reply's byte size,
    // which bounds what may be read of it.
    HRESULT GetPropertyMulti(REFGUID guidPropertySet, ULONG nProperty, PKSMULTIPLE_ITEM* ppKsMultipleItem,
                             ULONG* pcbReply = nullptr);

    // The filter or pin handle; INVALID_HANDLE_VALUE while there is none. Opened by the derived
    // classes and closed by them through SafeCloseHandle, at the point their teardown order
    // asks for (a filter after its pins); one still held when the object goes is closed then.
    qav::ks::KsObjectHandle m_hKsObject;

protected:
    // Not a polymorphic base: filters and pins are destroyed through their own virtual
    // destructors, which close the handle.
    ~CKsIrpTarget() = default;
};
