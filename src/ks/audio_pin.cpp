/*
 * Decides whether a device pin can carry audio, and keeps the record that describes the pin and
 * its format to the device. The constructor lays out the record, then Init checks the interfaces,
 * mediums and data ranges held by the base pin and saves copies of the audio ranges.
 * IsFormatSupported judges a wave format by those copies alone, while SetFormat writes one into
 * the record without judging it. SetFormat may replace the record by one of another size, so
 * pointers into it last only until the next call. Reading the position touches neither the record
 * nor the ranges.
 */
#include "ks/audio_pin.h"

#include <cstring>

#include "ks/audio_filter.h"
#include "ks/data_ranges.h"
#include "ks/ks_guids.h"
#include "ks/ks_trace.h"

using namespace qav::ks;

namespace {

// In the 32-bit build 64 + 64 + 18 = 146 bytes: room for a plain wave format without extra bytes.
constexpr ULONG kPinCreateInitialSize = kPinCreateHeaderSize + sizeof(WAVEFORMATEX);

// Bytes 2 to 15 are those of every subtype built from a 16-bit wave format tag.
bool IsWaveFormatFamily(const GUID& guid) {
    // The two bytes left out hold the format tag, so the subtypes of tag 1 and tag 3 both match;
    // the other 14 bytes must be equal.
    return std::memcmp(reinterpret_cast<const BYTE*>(&guid) + 2,
                       reinterpret_cast<const BYTE*>(&kSubtypeWaveFormatEx) + 2, sizeof(GUID) - 2) == 0;
}

// One entry with the wanted set and Id 0 is enough, and its Flags are not compared. Id 0 is
// standard streaming among the interfaces and "any instance" among the mediums. With cItems 0 the
// array is not read.
bool IsStandardIdentifier(const KSIDENTIFIER* pItems, ULONG cItems, const GUID& guidSet) {
    for (ULONG i = 0; i < cItems; ++i) {
        if (SameGuid(pItems[i].Set, guidSet) && pItems[i].Id == 0) return true;
    }
    return false;
}

// The wildcard counts only on the range's side; in guidWanted it would be compared like any other
// GUID.
bool WildcardOr(const GUID& guidRange, const GUID& guidWanted) {
    return SameGuid(guidRange, kWildcard) || SameGuid(guidRange, guidWanted);
}

// The subtype a wave format stands for: the SubFormat of an extensible format, otherwise the
// GUID made from its tag.
GUID SubtypeOf(const WAVEFORMATEX* pwfx) {
    if (pwfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pwfx)->SubFormat;
    }
    GUID guid = kSubtypeWaveFormatEx;
    // Tag 1 gives the PCM subtype, so a plain PCM format and an extensible one with a PCM
    // SubFormat are matched alike.
    guid.Data1 = pwfx->wFormatTag;
    return guid;
}

}  // namespace

// The cbSize of a PCM format carries no meaning and must not enter the size. An extensible format
// with cbSize 22 gives 18 + 22 = 40, the whole WAVEFORMATEXTENSIBLE.
ULONG GetWfxSize(const WAVEFORMATEX* pwfx) {
    if (pwfx->wFormatTag == WAVE_FORMAT_PCM) return sizeof(WAVEFORMATEX);
    return sizeof(WAVEFORMATEX) + pwfx->cbSize;
}

CKsAudPin::CKsAudPin(CKsAudFilter* pFilter, ULONG nPinId, HRESULT* phr)
    : CKsPin(pFilter, nPinId, phr), m_pAudFilter(pFilter) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsAudPin::CKsAudPin", hr);
    m_listDataRange.Initialize(1);
    m_listNodes.Initialize(1);

    m_cbPinCreateSize = kPinCreateInitialSize;
    m_pksPinCreate = AllocBlock<KSPIN_CONNECT>(kPinCreateInitialSize);
    // Without a record Init is skipped and m_pksDataFormatWfx stays NULL, which SetFormat tests
    // for.
    if (!m_pksPinCreate) {
        TraceMessage(kTraceFailure, L"Failed to allocate m_pksPinCreate");
        hr = E_OUTOFMEMORY;
    } else {
        KSPIN_CONNECT* pConnect = m_pksPinCreate.get();
        pConnect->Interface.Set = kInterfaceSetStandard;
        pConnect->Interface.Id = KSINTERFACE_STANDARD_STREAMING;
        pConnect->Interface.Flags = 0;
        pConnect->Medium.Set = kMediumSetStandard;
        pConnect->Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
        pConnect->Medium.Flags = 0;
        pConnect->PinId = nPinId;
        pConnect->PinToHandle = nullptr;
        pConnect->Priority.PriorityClass = KSPRIORITY_NORMAL;
        pConnect->Priority.PrioritySubClass = 1;

        // The data format begins at the first byte after KSPIN_CONNECT, with no gap.
        m_pksDataFormatWfx = reinterpret_cast<PKSDATAFORMAT>(pConnect + 1);
        // Counts this header and the wave format but not KSPIN_CONNECT: 64 + 18 = 82.
        m_pksDataFormatWfx->FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
        m_pksDataFormatWfx->Flags = 0;
        m_pksDataFormatWfx->SampleSize = 0;  // written by SetFormat, which always runs first
        m_pksDataFormatWfx->Reserved = 0;
        m_pksDataFormatWfx->MajorFormat = kFormatTypeAudio;
        m_pksDataFormatWfx->SubFormat = kSubtypePcm;
        m_pksDataFormatWfx->Specifier = kSpecifierWaveFormatEx;

        // The base's own result (S_FALSE when some property could not be read) is not handed
        // on: a pin whose interfaces, mediums or data ranges are missing fails here instead.
        hr = Init();
    }
    if (phr) *phr = hr;
}

CKsAudPin::~CKsAudPin() {
    KS_TRACE(L"CKsAudPin::~CKsAudPin");
    // The list holds raw pointers that Init released from their HeapBlock, so each copy is freed
    // by hand.
    KSDATARANGE_AUDIO* pRange = nullptr;
    while (m_listDataRange.RemoveHead(&pRange)) std::free(pRange);
    void* pBlock = nullptr;
    while (m_listNodes.RemoveHead(&pBlock)) std::free(pBlock);
    m_pwfxCurrent.reset();
}

HRESULT CKsAudPin::Init() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsAudPin::Init", hr);

    if (!IsStandardIdentifier(m_pInterfaces, m_cInterfaces, kInterfaceSetStandard)) {
        TraceMessage(kTraceFailure, L"No standard streaming interfaces on the pin");
        return hr = E_FAIL;
    }
    if (!IsStandardIdentifier(m_pMediums, m_cMediums, kMediumSetStandard)) {
        TraceMessage(kTraceFailure, L"No standard streaming mediums on the pin");
        return hr = E_FAIL;
    }

    // Once one range has passed the subtype test, every later audio range is kept whatever its
    // subtype; a passing range that is not audio still counts, though nothing is saved for it.
    bool bAudioRange = false;
    // The device's order matters: an unknown subtype before the first PCM range is skipped, but
    // the same range after it is saved. A return inside the visitor ends only that visit, and the
    // walk goes on.
    WalkDataRanges(m_pDataRanges, m_cbDataRanges, m_cDataRanges, [&](const KSDATARANGE_AUDIO& range, bool bFull) {
        const GUID& guidSub = range.DataRange.SubFormat;
        if (!bAudioRange && !IsWaveFormatFamily(guidSub) && !SameGuid(guidSub, kSubtypePcm) &&
            !SameGuid(guidSub, kWildcard)) {
            return;
        }
        bAudioRange = true;
        if (!SameGuid(range.DataRange.MajorFormat, kFormatTypeAudio)) return;
        if (!bFull) return;  // too short to hold the audio bounds: never judged as a full range

        HeapBlock<KSDATARANGE_AUDIO> copy = AllocBlock<KSDATARANGE_AUDIO>(sizeof(KSDATARANGE_AUDIO));
        if (!copy) {
            TraceMessage(kTraceFailure, L"Unable to allocate memory to save datarange in");
            hr = E_OUTOFMEMORY;
            return;
        }
        std::memcpy(copy.get(), &range, sizeof(KSDATARANGE_AUDIO));
        // The block still owns the copy here, so a failed AddTail frees it on return; releasing it
        // before the call would leak it.
        if (!m_listDataRange.AddTail(copy.get())) {
            TraceMessage(kTraceFailure, L"Unable to allocate list entry to save datarange in");
            hr = E_OUTOFMEMORY;
            return;
        }
        copy.release();  // m_listDataRange's now
    });

    // Also reached when the walk visits nothing, as with a count of 0. It cannot overwrite
    // E_OUTOFMEMORY, because the flag is set before a copy is attempted.
    if (!bAudioRange) {
        TraceMessage(kTraceFailure, L"No audio dataranges on the pin");
        hr = E_FAIL;
    }
    return hr;
}

BOOL CKsAudPin::IsFormatSupported(const WAVEFORMATEX* pwfx) {
    KS_TRACE(L"CKsAudPin::IsFormatSupported");
    if (!pwfx) return FALSE;
    const GUID guidSubtype = SubtypeOf(pwfx);
    KSLISTPOSITION pos = m_listDataRange.GetHeadPosition();
    KSDATARANGE_AUDIO* pRange = nullptr;
    // One range must admit every value; limits of different ranges are not combined. If one allows
    // 32 bits up to 44100 Hz and another 48000 Hz at 16 bits only, 32 bits at 48000 Hz is refused.
    // The channel test is unsigned, so a MaximumChannels of 0xFFFFFFFF admits any count.
    while (CKsList<KSDATARANGE_AUDIO>::GetNext(&pos, &pRange)) {
        const KSDATARANGE& header = pRange->DataRange;
        if (WildcardOr(header.MajorFormat, kFormatTypeAudio) && WildcardOr(header.SubFormat, guidSubtype) &&
            WildcardOr(header.Specifier, kSpecifierWaveFormatEx) && pwfx->nChannels <= pRange->MaximumChannels &&
            pwfx->wBitsPerSample >= pRange->MinimumBitsPerSample &&
            pwfx->wBitsPerSample <= pRange->MaximumBitsPerSample &&
            pwfx->nSamplesPerSec >= pRange->MinimumSampleFrequency &&
            pwfx->nSamplesPerSec <= pRange->MaximumSampleFrequency) {
            return TRUE;
        }
    }
    return FALSE;
}

HRESULT CKsAudPin::SetFormat(const WAVEFORMATEX* pwfx) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsAudPin::SetFormat", hr);
    if (!pwfx || !m_pksDataFormatWfx) {
        TraceMessage(kTraceFailure, L"pwfx or m_pksDataFormatWfx are NULL");
        return hr = E_FAIL;
    }
    const ULONG cbFormat = GetWfxSize(pwfx);
    const ULONG cbNeed = kPinCreateHeaderSize + cbFormat;

    // A record of equal size is reused, and its FormatSize already fits. Going from plain PCM to a
    // 40-byte extensible format needs 168 bytes instead of 146 in the 32-bit build.
    if (m_cbPinCreateSize != cbNeed) {
        HeapBlock<KSPIN_CONNECT> record = AllocBlock<KSPIN_CONNECT>(cbNeed);
        // Nothing has been changed yet, so the old record and format stay in place on this
        // failure.
        if (!record) {
            TraceMessage(kTraceFailure, L"Unable to allocate KSPIN_CONNECT structure");
            return hr = E_OUTOFMEMORY;
        }
        // Carries over the connection fields, including an interface Id set since construction.
        // Taking the smaller size keeps the copy inside both blocks: 146 bytes whether the record
        // grows from 146 to 168 or shrinks back.
        std::memcpy(record.get(), m_pksPinCreate.get(), cbNeed < m_cbPinCreateSize ? cbNeed : m_cbPinCreateSize);
        m_pksPinCreate = std::move(record);
        m_cbPinCreateSize = cbNeed;
        // The old pointer led into the replaced block, so it has to be set again before FormatSize
        // is written.
        m_pksDataFormatWfx = reinterpret_cast<PKSDATAFORMAT>(m_pksPinCreate.get() + 1);
        m_pksDataFormatWfx->FormatSize = sizeof(KSDATAFORMAT) + cbFormat;
    }

    std::memcpy(reinterpret_cast<BYTE*>(m_pksPinCreate.get()) + kPinCreateHeaderSize, pwfx, cbFormat);
    // Bits times channels, not nBlockAlign: the driver's own stereo 32-bit format says 4 there.
    m_pksDataFormatWfx->SampleSize = static_cast<USHORT>(pwfx->wBitsPerSample * pwfx->nChannels / 8);

    // A separate copy, independent of the record. If it cannot be allocated, m_pwfxCurrent is null
    // although the record is complete and the result is S_OK.
    m_pwfxCurrent = AllocBlock<WAVEFORMATEX>(cbFormat);
    if (m_pwfxCurrent) std::memcpy(m_pwfxCurrent.get(), pwfx, cbFormat);
    return hr;
}

HRESULT CKsAudPin::GetPosition(PKSAUDIO_POSITION pPosition) {
    // Lives on this call's stack, so concurrent callers share no request.
    AudioPositionRequest request;
    return GetPosition(pPosition, request);
}

HRESULT CKsAudPin::GetPosition(PKSAUDIO_POSITION pPosition, AudioPositionRequest& request) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsAudPin::GetPosition", hr);
    if (!pPosition) return hr = E_INVALIDARG;
    hr = request.Read(*this, pPosition);
    if (FAILED(hr)) TraceMessage(kTraceFailure, L"Failed to retrieve audio stream position - %#08x", TraceHr(hr));
    return hr;
}

CKsAudRenPin::CKsAudRenPin(CKsAudFilter* pFilter, ULONG nPinId, HRESULT* phr) : CKsAudPin(pFilter, nPinId, phr) {
    HRESULT hr = phr ? *phr : S_OK;
    KS_TRACE_RESULT(L"CKsAudRenPin::CKsAudRenPin", hr);
    // Set only after the base constructor has run, so Init does not yet see the render type. *phr
    // is left as the base wrote it.
    m_PinType = eKsPinTypeRender;
}

CKsAudRenPin::~CKsAudRenPin() { KS_TRACE(L"CKsAudRenPin::~CKsAudRenPin"); }

CKsAudCapPin::CKsAudCapPin(CKsAudFilter* pFilter, ULONG nPinId, HRESULT* phr) : CKsAudPin(pFilter, nPinId, phr) {
    HRESULT hr = phr ? *phr : S_OK;
    KS_TRACE_RESULT(L"CKsAudCapPin::CKsAudCapPin", hr);
    // As with the render pin, the type is set even when the base constructor failed.
    m_PinType = eKsPinTypeCapture;
}

CKsAudCapPin::~CKsAudCapPin() { KS_TRACE(L"CKsAudCapPin::~CKsAudCapPin"); }
