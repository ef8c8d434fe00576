/*
 * Creates the driver in-process through its own creation function and holds one IASIO reference;
 * release() and detach() null the pointer, so the destructor cannot release it again.
 */
#include "support/driver_access.h"

#include <gtest/gtest.h>

#include "com/clsid.h"

namespace qavtest {

Driver::Driver() {
    HRESULT hr = S_OK;
    CUnknown* object = ASIOQAV_DAC::CreateInstance(nullptr, &hr);
    EXPECT_NE(object, nullptr);
    if (object) object->InnerQueryInterface(CLSID_QavAsio, reinterpret_cast<void**>(&m_p));
    EXPECT_NE(m_p, nullptr);
}

void Driver::release() {
    if (m_p) m_p->Release();
    m_p = nullptr;
}

IASIO* Driver::detach() {
    IASIO* p = m_p;
    m_p = nullptr;
    return p;
}

}  // namespace qavtest
