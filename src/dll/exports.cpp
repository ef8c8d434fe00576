// The DLL's face: the table of the classes it makes and the five functions it exports (named
// undecorated in qavasio.def). Each export is a boundary nothing escapes from: no exception,
// and every failure becomes its COM result.
#include <windows.h>
#include <objbase.h>

#include <new>

#include "asio/driver.h"
#include "com/class_factory.h"
#include "com/clsid.h"
#include "com/registration.h"
#include "com/registry_names.h"
#include "com/unknown.h"
#include "stream/stream.h"

namespace {

// Exactly one creatable class: the driver object.
const FactoryEntry FactoryTable[] = {
    {L"ASIOQAV_DAC", &CLSID_QavAsio, &ASIOQAV_DAC::CreateInstance},
};
constexpr int FactoryTableCount = sizeof(FactoryTable) / sizeof(FactoryTable[0]);

}  // namespace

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

// The module does no work when it is loaded or unloaded, or when threads come and go.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// Registration reports only success or failure. The routine's code goes to the debugger
// output, where a supporter can read it; nothing is shown to the user.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    int result;
    try {
        result = qav::reg::WriteRegistration(CLSID_QavAsio, qav::kModuleFileName, qav::kDriverKeyName,
                                             qav::kDriverDescription, qav::kThreadingModel);
    } catch (...) {
        result = qav::reg::kRegWriteFailed;
    }
    if (result == qav::reg::kRegDone) return S_OK;
    qav::reg::ReportFailure(L"Register Server failed ! (%d)", result);
    return static_cast<HRESULT>(-1);
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    int result;
    try {
        result = qav::reg::RemoveRegistration(CLSID_QavAsio, qav::kModuleFileName, qav::kDriverKeyName);
    } catch (...) {
        result = qav::reg::kRegWriteFailed;
    }
    if (result == qav::reg::kRegDone) return S_OK;
    qav::reg::ReportFailure(L"Unregister Server failed ! (%d)", result);
    return static_cast<HRESULT>(-1);
}
