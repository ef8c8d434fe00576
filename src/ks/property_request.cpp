#include "ks/property_request.h"

#include <cstring>

#include "ks/irp_target.h"
#include "ks/overlapped_request.h"

namespace qav::ks {

HRESULT SendProperty(HANDLE hObject, const void* pvRequest, ULONG cbRequest, PVOID pvValue, ULONG cbValue,
                     OverlappedRequest* pReuse) {
    // The device only reads the request.
    PVOID pvIn = const_cast<void*>(pvRequest);
    if (pReuse) {
        return CKsIrpTarget::SyncIoctl(*pReuse, hObject, IOCTL_KS_PROPERTY, pvIn, cbRequest, pvValue, cbValue,
                                       nullptr);
    }
    return CKsIrpTarget::SyncIoctl(hObject, IOCTL_KS_PROPERTY, pvIn, cbRequest, pvValue, cbValue, nullptr);
}

HRESULT SendProperty(HANDLE hObject, const KSPROPERTY& property, const void* pvExtra, ULONG cbExtra, PVOID pvValue,
                     ULONG cbValue, OverlappedRequest* pReuse) {
    if (!pvExtra) cbExtra = 0;
    const ULONG cbRequest = sizeof(KSPROPERTY) + cbExtra;
    if (cbRequest < cbExtra) return E_INVALIDARG;  // an extra block that no request can carry
    // A request of the usual size (a KSPROPERTY, or a KSP_PIN) is built on the stack, and only
    // a larger one on the heap.
    alignas(8) BYTE local[64] = {};
    HeapBlock<BYTE> heap;
    BYTE* request = local;
    if (cbRequest > sizeof local) {
        heap = AllocBlock<BYTE>(cbRequest);
        if (!heap) return E_OUTOFMEMORY;
        request = heap.get();
    }
    std::memcpy(request, &property, sizeof(property));
    if (cbExtra) std::memcpy(request + sizeof(KSPROPERTY), pvExtra, cbExtra);
    return SendProperty(hObject, request, cbRequest, pvValue, cbValue, pReuse);
}

HRESULT SendPropertyMulti(HANDLE hObject, const void* pvRequest, ULONG cbRequest, EmptyReply emptyReply,
                          PKSMULTIPLE_ITEM* ppReply, ULONG* pcbReply) {
    if (pcbReply) *pcbReply = 0;
    PVOID pvIn = const_cast<void*>(pvRequest);
    ULONG cbNeeded = 0;
    HRESULT hr = CKsIrpTarget::SyncIoctl(hObject, IOCTL_KS_PROPERTY, pvIn, cbRequest, nullptr, 0, &cbNeeded);
    if (FAILED(hr)) return hr;
    if (cbNeeded == 0 && emptyReply == EmptyReply::kNone) return hr;
    if (cbNeeded > kMaxPropertyReplyBytes) return E_FAIL;

    // Exactly the size reported, also 0: such a reply has no header, which its readers check.
    HeapBlock<KSMULTIPLE_ITEM> reply = AllocBlock<KSMULTIPLE_ITEM>(cbNeeded);
    if (!reply) return E_OUTOFMEMORY;
    *ppReply = reply.get();
    if (pcbReply) *pcbReply = cbNeeded;
    hr = CKsIrpTarget::SyncIoctl(hObject, IOCTL_KS_PROPERTY, pvIn, cbRequest, reply.get(), cbNeeded, nullptr);
    reply.release();  // the caller's from here on, whatever the second request gave
    return hr;
}

}  // namespace qav::ks
