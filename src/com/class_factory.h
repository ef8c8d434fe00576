// The class factory, which makes objects of one entry of the factory table.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "com/unknown.h"

// Not a CBaseObject: a factory never counts as a live object, and a client that holds one
// keeps the module loaded only through LockServer. Made by DllGetClassObject, one per call.
class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const FactoryEntry* pEntry) : m_pEntry(pEntry), m_cRef(0) {}
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
    // COM calls the factory on the thread of the apartment that made it, so the count is a
    // plain integer. Release frees the factory directly: there is no virtual destructor.
    ~CClassFactory() = default;

    const FactoryEntry* m_pEntry;  // not owned
    LONG m_cRef;
};
