/*
 * Turns a SetupAPI walk over one interface class into a list of filter objects. EnumFilters
 * empties the list, opens the device set and takes each interface through the instance ID test,
 * the alias test and NewFilter; a filter that was built and opened as asked goes on m_listFilters,
 * which then owns it. An interface that fails on the way is skipped and the walk goes on, so one
 * bad device does not hide the next. A failed allocation of the detail record ends the walk early.
 */
#include "ks/enum_filters.h"

#include <cstddef>
#include <cwchar>

#include "hwid.h"
#include "com/owned_handle.h"
#include "ks/audio_filter.h"
#include "ks/capture_filter.h"
#include "ks/device_io.h"
#include "ks/heap_block.h"
#include "ks/ks_trace.h"
#include "ks/render_filter.h"

using namespace qav::ks;

namespace {

// The DAC's device instance IDs begin with this (USB\VID_vvvv&PID_pppp), compared without
// regard to case. A build setting: whoever ships the driver for a DAC sets that DAC's IDs.
constexpr wchar_t kUsbHardwareIdPrefix[] = QAV_USB_HWID_PREFIX_W;
// The array size counts the terminating zero, so the longest prefix that passes has 49 characters.
// The form USB\VID_vvvv&PID_pppp takes 21 and the zero.
static_assert(sizeof(kUsbHardwareIdPrefix) / sizeof(wchar_t) <= 50, "the prefix is held in 50 characters");

constexpr DWORD kInstanceIdChars = 100;
// The detail record holds a device path of at most kKsNameChars characters and its zero; one a
// character longer than a filter can hold, so that such a path is seen and refused by the
// filter rather than cut by SetupAPI.
constexpr DWORD kDetailBytes =
    static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (kKsNameChars + 1) * sizeof(WCHAR));

// The interface set of one walk, destroyed on every way out.
using DeviceInfoSet = qav::OwnedHandle<HDEVINFO, qav::kInvalidHandleValue, qav::devio::SetupDiDestroyDeviceInfoList>;

// Flags of 0 mean an interface that is not active, and SPINT_REMOVED rules one out whatever else
// is set: SPINT_ACTIVE alone passes, SPINT_ACTIVE with SPINT_REMOVED does not.
bool AliasIsEnabled(DWORD dwFlags) { return dwFlags != 0 && (dwFlags & SPINT_REMOVED) == 0; }

// Failure shows in two ways: null when the allocation failed, or a failed *phr with an object that
// exists all the same and that the caller must delete.
CKsFilter* NewFilter(ULONG ulFilterType, LPCWSTR pszPath, HRESULT* phr) {
    switch (ulFilterType) {
        case eKsFilterTypeAudioRender:
            return new (std::nothrow) CKsAudRenFilter(pszPath, phr);
        case eKsFilterTypeAudioCapture:
            return new (std::nothrow) CKsAudCapFilter(pszPath, phr);
        default:
            return new (std::nothrow) CKsFilter(pszPath, phr);
    }
}

}  // namespace

CKsEnumFilters::CKsEnumFilters(HRESULT* phr) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsEnumFilters::CKsEnumFilters", hr);
    hr = m_listFilters.Initialize(1);
    if (phr) *phr = hr;
}

CKsEnumFilters::~CKsEnumFilters() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsEnumFilters::~CKsEnumFilters", hr);
    hr = DestroyLists();
}

HRESULT CKsEnumFilters::DestroyLists() {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsEnumFilters::DestroyLists", hr);
    CKsFilter* pFilter = nullptr;
    while (m_listFilters.RemoveHead(&pFilter)) delete pFilter;
    return hr;
}

HRESULT CKsEnumFilters::EnumFilters(ULONG ulFilterType, const GUID* aguidCategories, ULONG ulNumCategories,
                                    BOOL fPropagateEnumeratePins, BOOL fEnumerateNodes, BOOL fInstantiate) {
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsEnumFilters::EnumFilters", hr);
    hr = DestroyLists();
    // The pointer and the count are tested before element 0 is read. The filters of an earlier
    // call are already gone when the arguments are refused here.
    if (FAILED(hr) || !aguidCategories || ulNumCategories == 0 || IsEqualGUID(aguidCategories[0], GUID_NULL)) {
        return hr = E_FAIL;
    }

    DeviceInfoSet set(qav::devio::SetupDiGetClassDevsW(&aguidCategories[0], nullptr, nullptr,
                                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.IsValid()) {
        TraceMessage(kTraceNotFound, L"No devices found");
        return hr = E_FAIL;
    }
    const size_t cchPrefix = wcslen(kUsbHardwareIdPrefix);

    for (DWORD dwIndex = 0;; ++dwIndex) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(interfaceData);
        SP_DEVICE_INTERFACE_DATA aliasData{};
        aliasData.cbSize = sizeof(aliasData);
        SP_DEVINFO_DATA devInfoData{};
        devInfoData.cbSize = sizeof(devInfoData);
        if (!qav::devio::SetupDiEnumDeviceInterfaces(set.get(), nullptr, &aguidCategories[0], dwIndex,
                                                     &interfaceData)) {
            break;  // no more interfaces
        }

        HeapBlock<SP_DEVICE_INTERFACE_DETAIL_DATA_W> detail =
            AllocBlock<SP_DEVICE_INTERFACE_DETAIL_DATA_W>(kDetailBytes);
        if (!detail) {
            TraceMessage(kTraceNotFound, L"Failed to allocate SP_DEVICE_INTERFACE_DETAIL_DATA structure");
            hr = E_OUTOFMEMORY;
            break;
        }
        // This is the size of the declared structure, by which SetupAPI recognises the layout, and
        // not the size of the block; the block's size goes in as kDetailBytes below.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        const BOOL bDetail = qav::devio::SetupDiGetDeviceInterfaceDetailW(set.get(), &interfaceData, detail.get(),
                                                                          kDetailBytes, nullptr, &devInfoData);
        // Whatever was written, the path read below ends inside the record.
        WCHAR* pszPath = detail->DevicePath;
        pszPath[kKsNameChars] = L'\0';

        WCHAR wszInstanceId[kInstanceIdChars];
        wszInstanceId[0] = L'\0';
        // Works on the devInfoData that the detail call above filled in, so the two calls cannot
        // change places. An ID that does not fit in 99 characters and its zero makes the call
        // fail, and the interface is skipped.
        if (!qav::devio::SetupDiGetDeviceInstanceIdW(set.get(), &devInfoData, wszInstanceId, kInstanceIdChars,
                                                     nullptr)) {
            continue;
        }
        wszInstanceId[kInstanceIdChars - 1] = L'\0';
        // Only the first cchPrefix characters are compared, so whatever follows them is free: the
        // prefix USB\VID_1234&PID_5678 also accepts usb\vid_1234&pid_5678&mi_00 and the rest of
        // such an ID.
        if (_wcsnicmp(wszInstanceId, kUsbHardwareIdPrefix, cchPrefix) != 0 || !bDetail) continue;

        bool bAliasesOk = true;
        // Starts at 1 because the interface was found under category 0 itself; with a single
        // category no alias is asked for.
        for (ULONG i = 1; i < ulNumCategories && bAliasesOk; ++i) {
            if (!qav::devio::SetupDiGetDeviceInterfaceAlias(set.get(), &interfaceData, &aguidCategories[i],
                                                            &aliasData)) {
                TraceMessage(kTraceNote, L"Failed to get requested DeviceInterfaceAlias");
                bAliasesOk = false;
            } else if (!AliasIsEnabled(aliasData.Flags)) {
                TraceMessage(kTraceNote, L"DeviceInterfaceAlias disabled.");
                bAliasesOk = false;
            }
        }
        if (!bAliasesOk) continue;

        HRESULT hrFilter = S_OK;
        CKsFilter* pFilter = NewFilter(ulFilterType, pszPath, &hrFilter);
        if (!pFilter) {
            hrFilter = E_OUTOFMEMORY;
        } else if (SUCCEEDED(hrFilter)) {
            // Pins and nodes are read through the filter's handle, so asking for either opens the
            // filter even when fInstantiate is FALSE.
            if (fInstantiate || fPropagateEnumeratePins || fEnumerateNodes) hrFilter = pFilter->Instantiate();
            if (fEnumerateNodes && SUCCEEDED(hrFilter)) hrFilter = pFilter->EnumerateNodes();
            if (fPropagateEnumeratePins && SUCCEEDED(hrFilter)) hrFilter = pFilter->EnumeratePins();
            // Comes last, so the list receives a filter only after its opening and enumerations
            // succeeded. From here on the list owns it.
            if (SUCCEEDED(hrFilter) && !m_listFilters.AddTail(pFilter)) hrFilter = E_OUTOFMEMORY;
        }
        // A filter that failed is not on the list, so it is deleted here; after a failed
        // allocation the pointer is null and delete does nothing. The failure stays in hrFilter
        // and does not touch the result of the walk.
        if (FAILED(hrFilter)) {
            delete pFilter;
            TraceMessage(kTraceFailure, L"Failed to create filter for %s", pszPath);
        }
    }

    // A walk that kept nothing becomes E_FAIL, while E_OUTOFMEMORY from the detail record stands,
    // even if filters found before it remain on the list.
    if (SUCCEEDED(hr) && m_listFilters.IsEmpty()) hr = E_FAIL;
    return hr;
}
