// init: finding and opening the device's render filter; releasing it again.
#include "asio/driver.h"

#include <memory>
#include <new>

#include "ks/enum_filters.h"
#include "ks/ks_guids.h"
#include "ks/render_filter.h"
#include "stream/stream.h"

// Host thread.
ASIOBool ASIOQAV_DAC::init(void* sysHandle) {
    // A start on another thread may be creating its pin on the filter this would release.
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return ASIOFalse;
    m_sysHandle = sysHandle;
    // Re-opening would destroy the pin a stream of this object still uses; the device is open.
    if (m_device && streamThreadAlive()) return ASIOTrue;

    // The filter is opened without sharing, so the earlier one (and the enumerator that owns
    // it with any further filters) must be closed before the device can be found again.
    releaseDevice();

    HRESULT hr = S_OK;
    std::unique_ptr<CKsEnumFilters> enumerator(new (std::nothrow) CKsEnumFilters(&hr));
    hr = enumerator ? enumerator->EnumFilters(eKsFilterTypeAudioRender, qav::kDeviceCategories, 2, TRUE, FALSE, TRUE)
                    : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        setErrorText(qav::kErrEnumFailure);
        return ASIOFalse;  // the enumerator goes with any filter it holds
    }

    CKsFilter* first = nullptr;
    enumerator->m_listFilters.GetHead(&first);
    if (!first) {
        setErrorText(qav::kErrOpenFilterFailure);
        return ASIOFalse;
    }
    m_device = qav::Ref<qav::ks::OpenedDevice>::Adopt(
        new (std::nothrow) qav::ks::OpenedDevice(std::move(enumerator), static_cast<CKsAudRenFilter*>(first)));
    if (!m_device) {
        setErrorText(qav::kErrOpenFilterFailure);
        return ASIOFalse;
    }
    // The stored rate may be one this device cannot play in the current mode (a DSD rate kept
    // from a DSD host, another device's): the device starts at the default rate then. A rate
    // this host set itself stays; it is asked about when it sets the format and rate it wants.
    if (m_rateFromSettings && !deviceTakesRate(m_sampleRate)) m_sampleRate = qav::kDefaultSampleRate;
    return ASIOTrue;
}

// Host thread: by a successful init and by the destructor.
void ASIOQAV_DAC::releaseDevice() {
    // A thread that stop gave up on may still close its pin, which the filters own: its stream
    // holds its own reference until the thread is gone.
    m_device.reset();
    if (qav::stream::Stream* s = m_stream.load()) s->ReleaseIdle();
}
