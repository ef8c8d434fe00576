#include "com/class_factory.h"

#include <new>

#include "com/trace.h"
#include "stream/stream.h"

namespace {
HMODULE g_hModule = nullptr;
}  // namespace

HMODULE ThisModule() {
    if (g_hModule) return g_hModule;
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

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

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    // COM never passes a null out pointer; a direct caller that does gets E_POINTER rather
    // than a crash.
    if (!ppv) return E_POINTER;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    for (int i = 0; i < FactoryTableCount; ++i) {
        if (!IsEqualGUID(rclsid, *FactoryTable[i].clsid)) continue;
        CClassFactory* pFactory = new (std::nothrow) CClassFactory(&FactoryTable[i]);
        *ppv = pFactory ? static_cast<IClassFactory*>(pFactory) : nullptr;
        if (!pFactory) return E_OUTOFMEMORY;
        pFactory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    // A streaming thread runs module code until it has ended, even after its driver object.
    return (ServerLockCount > 0 || ActiveObjectCount != 0 || qav::stream::StreamThreadsAlive()) ? S_FALSE : S_OK;
}

// The module does no work when it is loaded or unloaded, or when threads come and go: it only
// remembers its own handle, which registration needs to find its file.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_hModule = hInstance;
    return TRUE;
}
