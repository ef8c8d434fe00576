// CKsAudPin: a pin of an audio filter. On top of the generic pin it decides, while it is built,
// whether the pin can stream audio at all (a standard streaming interface, a standard medium
// and an audio data range) and saves copies of its audio data ranges; it owns the contents of
// the creation record, answers whether a wave format lies inside a saved range, writes a wave
// format into the record, and reads the pin's stream position.
//
// The creation record, as the device's kernel driver reads it (published structures packed
// back to back, offsets of the 32-bit build; the 64-bit build has the larger KSPIN_CONNECT):
//
//   0    KSPIN_CONNECT  standard streaming interface (Id set by Instantiate), standard medium,
//                       PinId, no PinToHandle, KSPRIORITY_NORMAL / 1
//   64   KSDATAFORMAT   FormatSize = 64 + format size, SampleSize from SetFormat,
//                       KSDATAFORMAT_TYPE_AUDIO / _SUBTYPE_PCM / _SPECIFIER_WAVEFORMATEX
//   128  wave format    18 bytes until SetFormat, then GetWfxSize of the format
//
// CKsAudRenPin and CKsAudCapPin are the same pin marked as render or capture pin.
//
// Threads: built, tested and formatted on the host's thread (init, start). GetPosition may be
// called from any thread, also the streaming thread while writes are pending on the pin: each
// request waits on an event of its own (one made for the call, or the caller's reused one,
// see ks/position_request.h).
#pragma once

#include "ks/list.h"
#include "ks/pin.h"
#include "ks/position_request.h"

class CKsAudFilter;

// The byte size of a wave format as the pin copies it: 18 for WAVE_FORMAT_PCM whatever its
// cbSize says, otherwise 18 + cbSize.
ULONG GetWfxSize(const WAVEFORMATEX* pwfx);

namespace qav::ks {
// Bytes of the creation record in front of the wave format.
constexpr ULONG kPinCreateHeaderSize = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
}  // namespace qav::ks

class CKsAudPin : public CKsPin {
public:
    // A negative *phr means the pin cannot stream audio; its creator deletes it at once.
    CKsAudPin(CKsAudFilter* pFilter, ULONG nPinId, HRESULT* phr);
    ~CKsAudPin() override;

    HRESULT Init();
    // TRUE when a saved data range admits the format. For WAVE_FORMAT_EXTENSIBLE, pwfx points
    // at a whole WAVEFORMATEXTENSIBLE.
    BOOL IsFormatSupported(const WAVEFORMATEX* pwfx);
    // Puts the format (GetWfxSize(pwfx) bytes are read) into the creation record; sends nothing.
    HRESULT SetFormat(const WAVEFORMATEX* pwfx);
    // KSPROPERTY_AUDIO_POSITION of the pin. Any thread. The first form creates and closes an
    // event for the request; the second reuses the caller's (one instance per thread).
    HRESULT GetPosition(PKSAUDIO_POSITION pPosition);
    HRESULT GetPosition(PKSAUDIO_POSITION pPosition, qav::ks::AudioPositionRequest& request);

    // Private 88-byte copies of the pin's audio data ranges, in the device's order; owned.
    CKsList<KSDATARANGE_AUDIO> m_listDataRange;
    CKsAudFilter* m_pAudFilter;  // not owned
    // Owned blocks; nothing adds to it, the destructor frees what it holds.
    CKsList<void> m_listNodes;
    // The format of the last SetFormat, exactly as many bytes as its size; owned.
    qav::ks::HeapBlock<WAVEFORMATEX> m_pwfxCurrent;
    // The KSDATAFORMAT inside the creation record; NULL until the record exists.
    PKSDATAFORMAT m_pksDataFormatWfx = nullptr;
};

class CKsAudRenPin : public CKsAudPin {
public:
    CKsAudRenPin(CKsAudFilter* pFilter, ULONG nPinId, HRESULT* phr);
    ~CKsAudRenPin() override;
};

class CKsAudCapPin : public CKsAudPin {
public:
    CKsAudCapPin(CKsAudFilter* pFilter, ULONG nPinId, HRESULT* phr);
    ~CKsAudCapPin() override;
};
