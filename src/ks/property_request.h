// The request layer: every KS property request of the driver is built and sent here, whether it
// addresses the object itself (a KSPROPERTY, perhaps with a block behind it) or one pin of a
// filter (a KSP_PIN), and whether its value has a fixed size or comes as a KSMULTIPLE_ITEM of
// a size the device tells. Everything goes out through CKsIrpTarget::SyncIoctl, so every
// request is waited for within the same bound and fails the same way.
#pragma once

#include "ks/heap_block.h"
#include "ks/ks_types.h"

namespace qav::ks {

class OverlappedRequest;

inline KSPROPERTY MakeProperty(REFGUID guidPropertySet, ULONG nProperty, ULONG ulFlags) {
    KSPROPERTY property{};
    property.Set = guidPropertySet;
    property.Id = nProperty;
    property.Flags = ulFlags;
    return property;
}

inline KSP_PIN MakePinProperty(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty) {
    KSP_PIN request{};
    request.Property = MakeProperty(guidPropertySet, nProperty, KSPROPERTY_TYPE_GET);
    request.PinId = nPinId;
    request.Reserved = 0;
    return request;
}

// One request whose value has a fixed size: IOCTL_KS_PROPERTY with pvRequest (cbRequest bytes,
// beginning with a KSPROPERTY) as input and the value buffer as output. pReuse: the caller's
// event and OVERLAPPED, or null for ones made for the call.
HRESULT SendProperty(HANDLE hObject, const void* pvRequest, ULONG cbRequest, PVOID pvValue, ULONG cbValue,
                     OverlappedRequest* pReuse = nullptr);

// A KSPROPERTY with an optional block behind it, assembled and sent (without allocating for the
// usual sizes: the streaming thread sends such requests).
HRESULT SendProperty(HANDLE hObject, const KSPROPERTY& property, const void* pvExtra, ULONG cbExtra, PVOID pvValue,
                     ULONG cbValue, OverlappedRequest* pReuse = nullptr);

// The largest KSMULTIPLE_ITEM reply allocated. The size is the device's word, so it must not
// decide alone how much of the host's memory the driver takes (0xFFFFFFFF would be 4 GiB on a
// 64-bit host). The largest replies the driver asks for are a pin's data ranges, 88 bytes per
// audio range: a USB DAC lists a few dozen at most, and 64 KiB holds more than 700 of them.
constexpr ULONG kMaxPropertyReplyBytes = 64 * 1024;

// What a KSMULTIPLE_ITEM request does when the size query reports 0 bytes.
enum class EmptyReply {
    kNone,       // S_OK, nothing allocated, *ppReply untouched (an object's own properties)
    kAskAgain,   // a reply of 0 bytes is allocated and asked for (pin properties of a filter)
};

// A request whose reply is a KSMULTIPLE_ITEM: asks for the size, allocates exactly that and
// asks again; a size past kMaxPropertyReplyBytes fails with E_FAIL. The reply is the caller's (free) from the moment it is stored in *ppReply, also
// when the second request fails; *pcbReply (optional) receives its byte size, which bounds
// what may be read of it.
HRESULT SendPropertyMulti(HANDLE hObject, const void* pvRequest, ULONG cbRequest, EmptyReply emptyReply,
                          PKSMULTIPLE_ITEM* ppReply, ULONG* pcbReply);

}  // namespace qav::ks
