#include "com/class_factory.h"

#include <new>

#include "com/trace.h"

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    LONG count = --m_cRef;
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // Aggregation only through the inner IUnknown, as COM requires.
    if (pOuter && !IsEqualGUID(riid, IID_IUnknown)) return E_NOINTERFACE;

    // The trace threshold comes from the registry, which must not be read under the loader
    // lock in DllMain; the first object a host makes is the earliest safe moment.
    ReadTraceThreshold();

    HRESULT hr = S_OK;
    CUnknown* pObject = nullptr;
    try {
        pObject = m_pEntry->create(pOuter, &hr);
    } catch (...) {
        // A creator is not meant to throw; none may cross this interface either way.
        pObject = nullptr;
    }
    if (!pObject) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pObject;
        return hr;
    }
    // Count 0 after construction: the pair below leaves 1 reference, held through *ppv, or
    // destroys the object when the query failed.
    pObject->InnerAddRef();
    hr = pObject->InnerQueryInterface(riid, ppv);
    pObject->InnerRelease();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        ++ServerLockCount;
    } else {
        --ServerLockCount;
    }
    return S_OK;
}
