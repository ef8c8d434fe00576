#include "com/unknown.h"

volatile LONG ActiveObjectCount = 0;
LONG ServerLockCount = 0;

CBaseObject::CBaseObject() { InterlockedIncrement(&ActiveObjectCount); }
CBaseObject::~CBaseObject() { InterlockedDecrement(&ActiveObjectCount); }

CUnknown::CUnknown(IUnknown* pOuter)
    : m_pOwner(pOuter ? pOuter : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))),
      m_cRef(0) {}

CUnknown::~CUnknown() = default;

HRESULT STDMETHODCALLTYPE CUnknown::InnerQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown)) {
        // Handed out as INonDelegatingUnknown, so that its AddRef is InnerAddRef.
        HandOutInterface(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)), ppv);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::InnerAddRef() {
    InterlockedIncrement(&m_cRef);
    LONG count = m_cRef;
    return count < 1 ? 1u : static_cast<ULONG>(count);
}

ULONG STDMETHODCALLTYPE CUnknown::InnerRelease() {
    if (InterlockedDecrement(&m_cRef) == 0) {
        // Held at 1 while the object is destroyed, so that an AddRef/Release pair made by the
        // destructor cannot destroy it a second time.
        m_cRef = m_cRef + 1;
        delete this;
        return 0;
    }
    LONG count = m_cRef;
    return count < 1 ? 1u : static_cast<ULONG>(count);
}

HRESULT HandOutInterface(IUnknown* pUnk, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}
