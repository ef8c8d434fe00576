// setupapi.dll as the device prefix has it: a test stand-in, never shipped. Every export but one
// is forwarded to Wine's own setupapi, which the prefix keeps as wine_setupapi.dll (a copy made
// when the prefix is set up; the forwarding list is made at build time from the installed Wine,
// see standins/CMakeLists.txt). Wine's SetupDiGetDeviceInterfaceAlias is a stub that aborts its
// caller; this one finds the alias from the device's interfaces as Windows defines it: the
// interface of the same device, under the alias class, with the same reference string.
// SetupDiGetDeviceInterfaceAlias is this library's own export, not an import.
#define _SETUPAPI_
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <cwchar>

namespace {

// Wine's own functions, from the copy the forwards go to.
struct WineSetupApi {
    decltype(&SetupDiGetClassDevsW) getClassDevs;
    decltype(&SetupDiEnumDeviceInterfaces) enumInterfaces;
    decltype(&SetupDiGetDeviceInterfaceDetailW) interfaceDetail;
    decltype(&SetupDiGetDeviceInstanceIdW) instanceId;
    decltype(&SetupDiDestroyDeviceInfoList) destroyList;
    bool ready;
};

template <typename F>
void Resolve(HMODULE module, const char* name, F* fn) {
    *fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

BOOL CALLBACK LoadWineSetupApi(PINIT_ONCE, PVOID parameter, PVOID*) {
    WineSetupApi* api = static_cast<WineSetupApi*>(parameter);
    HMODULE module = LoadLibraryW(L"wine_setupapi.dll");
    if (!module) return TRUE;
    Resolve(module, "SetupDiGetClassDevsW", &api->getClassDevs);
    Resolve(module, "SetupDiEnumDeviceInterfaces", &api->enumInterfaces);
    Resolve(module, "SetupDiGetDeviceInterfaceDetailW", &api->interfaceDetail);
    Resolve(module, "SetupDiGetDeviceInstanceIdW", &api->instanceId);
    Resolve(module, "SetupDiDestroyDeviceInfoList", &api->destroyList);
    api->ready = api->getClassDevs && api->enumInterfaces && api->interfaceDetail && api->instanceId &&
                 api->destroyList;
    return TRUE;
}

const WineSetupApi* Wine() {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    static WineSetupApi api{};
    InitOnceExecuteOnce(&once, LoadWineSetupApi, &api, nullptr);
    return api.ready ? &api : nullptr;
}

// What names one interface of a device: its device instance ID and its reference string (the
// part of the interface path behind the class GUID, "" or "\name").
struct InterfaceKey {
    wchar_t instanceId[MAX_DEVICE_ID_LEN];
    wchar_t reference[MAX_PATH];
};

bool KeyOf(const WineSetupApi& api, HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface, InterfaceKey* key) {
    DWORD needed = 0;
    api.interfaceDetail(set, iface, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || needed > 65536) return false;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, needed));
    if (!detail) return false;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    bool ok = api.interfaceDetail(set, iface, detail, needed, nullptr, &device) &&
              api.instanceId(set, &device, key->instanceId, MAX_DEVICE_ID_LEN, nullptr);
    if (ok) {
        // The path ends in "#{class guid}" and, if the interface has one, "\reference".
        const wchar_t* path = detail->DevicePath;
        const wchar_t* guid = nullptr;
        for (const wchar_t* p = path; (p = wcsstr(p, L"#{")) != nullptr; ++p) guid = p;
        const wchar_t* end = guid ? wcschr(guid, L'}') : nullptr;
        ok = end && wcslen(end + 1) < MAX_PATH;
        if (ok) wcscpy(key->reference, end + 1);
    }
    HeapFree(GetProcessHeap(), 0, detail);
    return ok;
}

}  // namespace

extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                      const GUID* AliasInterfaceClassGuid,
                                                      PSP_DEVICE_INTERFACE_DATA AliasDeviceInterfaceData) {
    if (!DeviceInfoSet || DeviceInfoSet == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        !AliasInterfaceClassGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!AliasDeviceInterfaceData || AliasDeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const WineSetupApi* api = Wine();
    if (!api) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    InterfaceKey want;
    if (!KeyOf(*api, DeviceInfoSet, DeviceInterfaceData, &want)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Every interface of the alias class, present or not: an alias that is registered but not
    // enabled is still the alias, and its flags say so.
    HDEVINFO aliases = api->getClassDevs(AliasInterfaceClassGuid, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    if (aliases == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
        return FALSE;
    }
    BOOL found = FALSE;
    SP_DEVICE_INTERFACE_DATA candidate{};
    candidate.cbSize = sizeof candidate;
    for (DWORD i = 0; !found && api->enumInterfaces(aliases, nullptr, AliasInterfaceClassGuid, i, &candidate); ++i) {
        InterfaceKey key;
        found = KeyOf(*api, aliases, &candidate, &key) && _wcsicmp(key.instanceId, want.instanceId) == 0 &&
                _wcsicmp(key.reference, want.reference) == 0;
    }
    api->destroyList(aliases);
    if (!found) {
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
        return FALSE;
    }
    // The alias is not added to the caller's set (Wine cannot open an interface into a set), so
    // its record names no member of it: Reserved stays 0, and a later call that passes it back
    // to the set fails instead of reading another interface.
    AliasDeviceInterfaceData->InterfaceClassGuid = *AliasInterfaceClassGuid;
    AliasDeviceInterfaceData->Flags = candidate.Flags;
    AliasDeviceInterfaceData->Reserved = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
