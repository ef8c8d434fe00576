// init: finding and opening the device's render filter; releasing it again.
#include "asio/driver.h"

#include <new>

#include "ks/enum_filters.h"
#include "ks/ks_guids.h"
#include "ks/render_filter.h"
#include "stream/stream.h"

// Host thread.
ASIOBool ASIOQAV_DAC::init(void* sysHandle) {
    m_sysHandle = sysHandle;
    // Re-opening would destroy the pin a stream of this object still uses; the device is open.
    if (m_pFilter && streamThreadAlive()) return ASIOTrue;

    // The filter is opened without sharing, so the earlier one (and the enumerator that owns
    // it with any further filters) must be closed before the device can be found again.
    releaseDevice();

    HRESULT hr = S_OK;
    CKsEnumFilters* pEnum = new (std::nothrow) CKsEnumFilters(&hr);
    hr = pEnum ? pEnum->EnumFilters(eKsFilterTypeAudioRender, qav::kDeviceCategories, 2, TRUE, FALSE, TRUE)
               : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        setErrorText(qav::kErrEnumFailure);
        delete pEnum;  // with any filter it holds
        return ASIOFalse;
    }

    CKsFilter* first = nullptr;
    pEnum->m_listFilters.GetHead(&first);
    if (!first) {
        setErrorText(qav::kErrOpenFilterFailure);
        delete pEnum;
        return ASIOFalse;
    }
    m_pEnumFilters = pEnum;
    m_pFilter = static_cast<CKsAudRenFilter*>(first);
    // The stored rate may be one this device cannot play in the current mode (a DSD rate kept
    // from a DSD host, another device's): the device starts at the default rate then. A rate
    // this host set itself stays; it is asked about when it sets the format and rate it wants.
    if (m_rateFromSettings && !deviceTakesRate(m_sampleRate)) m_sampleRate = qav::kDefaultSampleRate;
    return ASIOTrue;
}

// Host thread: by a successful init and by the destructor.
void ASIOQAV_DAC::releaseDevice() {
    if (qav::stream::Stream* s = m_stream.load()) {
        // A thread that stop gave up on may still close its pin, which the filters own: the
        // stream frees them once it is gone (at once when no thread lives).
        s->AdoptDevice(m_pEnumFilters);
    } else {
        delete m_pEnumFilters;
    }
    m_pEnumFilters = nullptr;
    m_pFilter = nullptr;
}
