// CKsPin: one pin of an opened KS filter. Constructed, it reads the pin's description from the
// filter; later it creates the pin in the kernel (a pin handle), changes its state, queues
// stream writes on it and sends the device's vendor control request.
//
// Lifecycle: constructed (description read, no handle) -> Instantiate (handle open, stopped)
// -> SetState(KSSTATE_RUN) -> writes -> ClosePin (stopped, handle closed) -> constructed again,
// ready for the next Instantiate. The filter's m_listPins owns the object.
//
// Threads: no lock. The host's thread constructs and instantiates the pin, sends the start
// control word and the run state before the streaming thread exists; then the streaming thread
// writes, sends the end word and closes the pin, and the host's thread may set the stop state.
#pragma once

#include "ks/dac_control.h"
#include "ks/heap_block.h"
#include "ks/irp_target.h"

class CKsFilter;

// m_PinType
enum KsPinType : ULONG {
    eKsPinTypeUnknown = 0,
    eKsPinTypeRender = 1,
    eKsPinTypeCapture = 2,
};

constexpr ULONG kKsNameChars = 260;  // pin and filter names, with their terminating zero

class CKsPin : public CKsIrpTarget {
public:
    // Reads the pin's nine properties; *phr receives S_OK, or S_FALSE if any could not be read
    // (callers treat both as success).
    CKsPin(CKsFilter* pFilter, ULONG nPinId, HRESULT* phr);
    virtual ~CKsPin();

    // Creates the pin from m_pksPinCreate with the standard (or, bLooped, looped) streaming
    // interface. A plain CKsPin has no creation record: S_OK, and nothing is created.
    virtual HRESULT Instantiate(BOOL bLooped = FALSE);
    // KSPROPERTY_CONNECTION_STATE, straight to the state asked for; m_eState follows on success.
    virtual HRESULT SetState(KSSTATE ksState);

    // Stops the pin and closes its handle; the object stays, ready to be instantiated again.
    void ClosePin();
    // Queues one IOCTL_KS_WRITE_STREAM and never waits: a pending write is S_OK, and the caller
    // keeps the header, its data and the OVERLAPPED alive until the OVERLAPPED's event is set.
    // Streaming thread.
    HRESULT WriteData(PKSSTREAM_HEADER pKSStreamHeader, LPOVERLAPPED pOVLP);
    HRESULT Init();
    HRESULT GetDataFlow(PKSPIN_DATAFLOW pDataFlow);
    HRESULT GetCommunication(PKSPIN_COMMUNICATION pCommunication);
    // IOCTL_DAC_CONTROL with the word (DAC_CONTROL_*); waited for within the bound of every
    // device request, outcome ignored, TRUE.
    BOOL SetDacControl(ULONG ulControlWord);

    // The creation record: a KSPIN_CONNECT directly followed by the data format. NULL in a
    // plain CKsPin; the audio pins build it.
    qav::ks::HeapBlock<KSPIN_CONNECT> m_pksPinCreate;
    ULONG m_cbPinCreateSize = 0;
    ULONG m_ulPinId;
    CKsFilter* m_pParentFilter;  // not owned
    GUID m_guidCategory = {};

    // Counts and first items of the interface, medium and data-range replies. The counts are
    // the device's, but never more than the reply holds (data ranges differ in size: the walk
    // over them is bounded by m_cbDataRanges).
    ULONG m_cInterfaces = 0;
    PKSPIN_INTERFACE m_pInterfaces = nullptr;
    ULONG m_cMediums = 0;
    PKSPIN_MEDIUM m_pMediums = nullptr;
    ULONG m_cDataRanges = 0;
    PKSDATARANGE m_pDataRanges = nullptr;
    ULONG m_cbDataRanges = 0;  // bytes of the reply from m_pDataRanges to its end

    KSPIN_DATAFLOW m_eDataFlow = static_cast<KSPIN_DATAFLOW>(0);
    KSPIN_COMMUNICATION m_eCommunication = KSPIN_COMMUNICATION_NONE;
    KSPIN_CINSTANCES m_Instances = {};
    KSPIN_CINSTANCES m_GlobalInstances = {};

    // The replies themselves; the item pointers above point into them.
    qav::ks::HeapBlock<KSMULTIPLE_ITEM> m_pDataRangesItem;
    qav::ks::HeapBlock<KSMULTIPLE_ITEM> m_pMediumsItem;
    qav::ks::HeapBlock<KSMULTIPLE_ITEM> m_pInterfacesItem;

    ULONG m_PinType = eKsPinTypeUnknown;
    DAC_CONTROL_RECORD m_DacControlRecord = {};
    KSSTATE m_eState = KSSTATE_STOP;  // the last state set successfully
    WCHAR m_wszPinName[kKsNameChars] = {};  // always terminated
    BOOL m_bLooped = FALSE;
};
