// Object base of the COM server: reference counting, the owner for aggregation and the count of
// live objects that DllCanUnloadNow consults.
#pragma once

#include <windows.h>
#include <unknwn.h>

// Number of live objects derived from CBaseObject (driver objects); changed atomically.
extern volatile LONG ActiveObjectCount;
// Changed only by IClassFactory::LockServer, with plain increments and decrements.
extern LONG ServerLockCount;

class CBaseObject {
public:
    CBaseObject();
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

// The first three slots line up with QueryInterface, AddRef and Release, so a call through the
// owner's IUnknown reaches the right operation whether or not the object is aggregated.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    explicit CUnknown(IUnknown* pOuter);
    virtual ~CUnknown();

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE InnerAddRef() override;
    ULONG STDMETHODCALLTYPE InnerRelease() override;

    IUnknown* GetOwner() const { return m_pOwner; }

private:
    IUnknown* m_pOwner;
    volatile LONG m_cRef;
};

// Stores `pUnk` in *ppv and adds one reference through that same pointer.
HRESULT HandOutInterface(IUnknown* pUnk, void** ppv);

// An entry of the table of creatable classes.
typedef CUnknown* (*ObjectCreator)(IUnknown* pOuter, HRESULT* phr);
struct FactoryEntry {
    const wchar_t* name;
    const CLSID* clsid;
    ObjectCreator create;
};
