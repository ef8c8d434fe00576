// OpenedDevice: the device as init opened it, the enumerator that owns its filters (and so the
// pins a stream writes to) and the first render filter.
//
// Counted: the driver object holds it from init to the next init or its destruction, and a
// stream while its thread may still use the pin, so a filter is never closed under a live
// thread.
#pragma once

#include <memory>

#include "com/counted.h"
#include "ks/enum_filters.h"
#include "ks/render_filter.h"

namespace qav::ks {

class OpenedDevice : public qav::Counted {
public:
    // Takes over the enumerator (and with it every filter it holds).
    OpenedDevice(std::unique_ptr<CKsEnumFilters> enumerator, CKsAudRenFilter* filter)
        : m_enumerator(std::move(enumerator)), m_filter(filter) {}

    CKsAudRenFilter* Filter() const { return m_filter; }

private:
    std::unique_ptr<CKsEnumFilters> m_enumerator;
    CKsAudRenFilter* const m_filter;  // owned by the enumerator
};

}  // namespace qav::ks
