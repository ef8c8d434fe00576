// CKsFilter: one KS filter, named by its device interface path. It opens the filter, builds a
// pin object for each of its pins, sorts them by dataflow and communication, and can read its
// topology nodes. It owns its pins and nodes.
//
// Lifecycle: constructed (name set, no handle, no pins) -> Instantiate (handle open) ->
// EnumeratePins (once) and, if wanted, EnumerateNodes -> in use -> destroyed (every pin is
// destroyed, and so closed, before the filter handle).
//
// Threads: built, enumerated and destroyed on the host's thread; the streaming thread only
// uses a pin the filter owns.
#pragma once

#include "ks/irp_target.h"
#include "ks/list.h"
#include "ks/node.h"
#include "ks/pin.h"

// m_FilterType, and the filter type argument of CKsEnumFilters::EnumFilters.
enum KsFilterType : ULONG {
    eKsFilterTypeUnknown = 0,
    eKsFilterTypeAudioRender = 1,
    eKsFilterTypeAudioCapture = 2,
};

namespace qav::ks {
// The most pin factories a filter is asked about. The count is the device's (KSPROPERTY_PIN_
// CTYPES) and drives a loop of requests, so a broken one (0xFFFFFFFF) must not run it for
// ever. A USB audio function has one pin factory per terminal it streams through, a handful;
// the largest KS filters in use (multi-jack HD Audio codecs, multichannel interfaces) stay
// within a few dozen. 256 is far above any of them and keeps the loop to milliseconds.
constexpr ULONG kMaxPinFactories = 256;
}  // namespace qav::ks

class CKsFilter : public CKsIrpTarget {
public:
    // Copies pszName. NULL gives E_INVALIDARG; so does a name of kKsNameChars characters or
    // more, which cannot be held with its terminating zero: a shortened path could name another
    // device, so such a filter keeps an empty name and opens nothing.
    CKsFilter(LPCWSTR pszName, HRESULT* phr);
    virtual ~CKsFilter();

    // Opens the filter by its name for read and write, exclusively, for overlapped requests.
    virtual HRESULT Instantiate();
    virtual HRESULT EnumerateNodes();
    virtual HRESULT EnumeratePins();
    // Destroys the nodes and the pins (each pin closes its handle); always S_OK.
    virtual HRESULT DestroyLists();

    HRESULT InternalInit();
    HRESULT ClassifyPins();
    // KSPROPSETID_Pin-style property of one pin (a KSP_PIN request) into a caller's buffer.
    HRESULT GetPinPropertySimple(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty, PVOID pvValue,
                                 ULONG cbValue);
    // The same as a KSMULTIPLE_ITEM reply, allocated exactly as large as the size query said
    // and owned by the caller (free), also when the second request fails. *pcbReply (optional)
    // receives the reply's byte size, which bounds what may be read of it.
    HRESULT GetPinPropertyMulti(ULONG nPinId, REFGUID guidPropertySet, ULONG nProperty,
                                PKSMULTIPLE_ITEM* ppKsMultipleItem, ULONG* pcbReply = nullptr);

    // Typed reads of the pin properties that more than one class asks for: the pin count
    // (both enumerations), and a pin's communication and dataflow (the audio filter, to choose
    // the pin's class, and the pin itself, as it reads its description). Not traced beyond
    // GetPinPropertySimple's own lines. The pin count is the device's, or kMaxPinFactories if
    // it says more (traced at level 1); a failed read leaves *pcPins at 0.
    HRESULT GetPinCount(ULONG* pcPins);
    // The device's pin count, or kMaxPinFactories if it says more (traced at level 1).
    static ULONG CapPinCount(ULONG cPins);
    // The last two give the device's 32-bit value as it is, which may name no enumerator.
    HRESULT GetPinCommunication(ULONG nPinId, ULONG* pulCommunication);
    HRESULT GetPinDataFlow(ULONG nPinId, ULONG* pulDataFlow);

    CKsList<CKsNode> m_listNodes;  // owning
    CKsList<CKsPin> m_listPins;    // owning, in pin-index order
    // Views of m_listPins by class (see ClassifyPins); they only hold the same pointers.
    CKsList<CKsPin> m_listRenderSinkPins;
    CKsList<CKsPin> m_listRenderSourcePins;
    CKsList<CKsPin> m_listCaptureSinkPins;
    CKsList<CKsPin> m_listCaptureSourcePins;
    CKsList<CKsPin> m_listNoCommPins;
    ULONG m_FilterType = eKsFilterTypeUnknown;
    WCHAR m_wszFilterName[kKsNameChars];  // the device interface path, terminated
};
