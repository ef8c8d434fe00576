// SetupAPI's device-interface enumeration over the simulated DAC's devices: device information
// sets are snapshots of the present interfaces, and the records callers pass in are checked as
// setupapi checks them (size fields, buffer sizes).
#include "device_state.h"

#include <cwctype>

namespace qavsim::detail {

namespace {

// A GUID has no padding between its fields, so comparing the raw bytes is the same as comparing
// the values.
bool sameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// The lengths are compared first so that one index can walk both strings; characters are then
// folded one at a time with towlower.
bool sameTextNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

// Which interface of which device an SP_DEVICE_INTERFACE_DATA or SP_DEVINFO_DATA stands for,
// kept in its Reserved field as setupapi keeps its own pointer there.
ULONG_PTR keyOf(size_t device, int alias) { return (static_cast<ULONG_PTR>(device) + 1) << 8 | static_cast<ULONG_PTR>(alias + 1); }
// Undoes keyOf: device 2 with alias 1 is stored as (2 + 1) << 8 | 2 = 0x302 and comes back as 3 -
// 1 = 2 and 2 - 1 = 1. A device's own interface has alias -1, so its low byte is 0, as in 0x100
// for device 0. The low byte has room for alias indexes up to 254. A key of 0 wraps to the largest
// size_t here, so the result must be checked before it indexes m_devices.
size_t deviceOfKey(ULONG_PTR key) { return (key >> 8) - 1; }
int aliasOfKey(ULONG_PTR key) { return static_cast<int>(key & 0xFF) - 1; }

// Flags of 0 count as absent, just as SPINT_REMOVED does, even when other bits are set beside it.
bool aliasPresent(DWORD flags) { return flags != 0 && !(flags & SPINT_REMOVED); }

}  // namespace

// Gives the braced form with lower-case hex digits. interfacePath depends on that case, because it
// searches a lower-cased path for this text.
std::wstring guidText(const GUID& g) {
    wchar_t text[40];
    _snwprintf(text, 40, L"{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", static_cast<unsigned long>(g.Data1),
               g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
               g.Data4[7]);
    // The text takes 38 characters, so it fits; the last slot is set because _snwprintf writes no
    // terminator when its output fills the buffer.
    text[39] = L'\0';
    return text;
}

// An alias is the same device under another class: its path names that class instead.
std::wstring interfacePath(const DeviceDesc& dev, int alias) {
    // A negative alias means the device's own interface, whose path is stored as it is.
    if (alias < 0) return dev.path;
    std::wstring path = dev.path;
    std::wstring from = guidText(dev.interfaceClass), to = guidText(dev.aliases[static_cast<size_t>(alias)].interfaceClass);
    // The search runs on a lower-cased copy, but the replacement is made in the original so the
    // rest of the path keeps its case. Folding goes character by character, so a position in one
    // string is valid in the other. A path that does not contain the class GUID comes back
    // unchanged.
    std::wstring lower = path;
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    const size_t at = lower.find(from);
    if (at != std::wstring::npos) path.replace(at, from.size(), to);
    return path;
}

// The pointer belongs to m_sets, so it may be used only while the lock is held and the set has not
// been erased.
const DeviceInfoSet* State::findSet(HDEVINFO set) const {
    auto it = m_sets.find(set);
    return it == m_sets.end() ? nullptr : it->second.get();
}

// Applies a fault planned for this kind of request to a synchronous call. An error is returned at
// once, without the delay; a delay alone holds the caller up and then lets the call go on
// normally. The other fields of the fault have no effect here. The lock is released during the
// sleep, so callers must look up shared state after this call, not before.
DWORD State::syncFault(Req kind, Lock& lock) {
    const FaultSlot* slot = takeFault(kind);
    if (!slot) return ERROR_SUCCESS;
    // Copied so that nothing reads through the slot pointer once the lock is released below.
    const Fault f = slot->fault;
    if (f.error) return f.error;
    if (f.completeLateMs) {
        lock.unlock();
        Sleep(f.completeLateMs);
        lock.lock();
    }
    return ERROR_SUCCESS;
}

namespace {
// Files the entry and leaves `error` as the thread's last error for the caller.
template <typename T>
T failWith(DWORD error, T value) {
    // Callers come here after recording and unlocking, so neither of those steps can overwrite the
    // last error.
    SetLastError(error);
    return value;
}
}  // namespace

// Picks the devices for a new set by presence and instance id only; the class is stored but not
// used to filter, since enumInterfaces matches classes itself. A choice that leaves no devices
// still gives a valid handle.
HDEVINFO State::getClassDevs(const GUID* classGuid, PCWSTR enumerator, DWORD flags) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::GetClassDevs);
    e.flags = flags;
    if (classGuid) e.propertySet = *classGuid;
    DWORD error = syncFault(Req::GetClassDevs, lock);
    if (!error && !classGuid && !(flags & DIGCF_ALLCLASSES)) error = ERROR_INVALID_PARAMETER;
    HDEVINFO result = INVALID_HANDLE_VALUE;
    if (!error) {
        auto set = std::make_unique<DeviceInfoSet>();
        set->interfaces = flags & DIGCF_DEVICEINTERFACE;
        if (classGuid) set->interfaceClass = *classGuid;
        // Ties the set to the device list as it is now; enumInterfaces finds nothing in a set
        // whose epoch no longer matches.
        set->epoch = m_deviceEpoch;
        for (size_t i = 0; i < m_devices.size(); ++i) {
            if ((flags & DIGCF_PRESENT) && m_removed[i]) continue;
            // The enumerator is compared with the whole instance id, not with a leading part of
            // it.
            if (enumerator && !sameTextNoCase(enumerator, m_devices[i].instanceId)) continue;
            set->devices.push_back(i);
        }
        // The handle is the address of the set object. It is taken before the move, which empties
        // the local pointer but leaves the object where it is.
        result = reinterpret_cast<HDEVINFO>(set.get());
        m_sets.emplace(result, std::move(set));
    }
    e.result = error;
    e.handle = result;
    record(e);
    lock.unlock();
    return error ? failWith(error, INVALID_HANDLE_VALUE) : result;
}

// Builds the full list of matches on each call and then picks one by index, so a caller counts up
// from 0 until ERROR_NO_MORE_ITEMS. Each check runs only if there is no error yet, so the first
// one decides the result and a failed call leaves the caller's record unchanged.
BOOL State::enumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                           PSP_DEVICE_INTERFACE_DATA iface) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::EnumInterfaces);
    e.handle = set;
    e.value = index;
    DWORD error = syncFault(Req::EnumInterfaces, lock);
    // Looked up after syncFault, because another thread may destroy the set while that call has
    // the lock released.
    const DeviceInfoSet* s = findSet(set);
    if (!error && !s) error = ERROR_INVALID_HANDLE;
    if (!error && (!classGuid || !iface)) error = ERROR_INVALID_PARAMETER;
    if (!error && iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) error = ERROR_INVALID_USER_BUFFER;
    if (!error && devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) error = ERROR_INVALID_USER_BUFFER;
    if (!error) {
        std::vector<SetEntry> found;
        // A set made without DIGCF_DEVICEINTERFACE, or before the epoch changed, acts as an empty
        // list rather than a bad handle.
        if (s->interfaces && s->epoch == m_deviceEpoch) {
            for (size_t d : s->devices) {
                // A device record matches only by the key with alias -1, which is what
                // interfaceDetail writes into it.
                if (devInfo && devInfo->Reserved != keyOf(d, -1)) continue;
                const DeviceDesc& dev = m_devices[d];
                // The order is by device, own interface first and then its aliases. If only alias
                // 0 of devices 0 and 1 has the class, index 0 gives {0, 0}, index 1 gives {1, 0}
                // and index 2 ends the list.
                if (sameGuid(dev.interfaceClass, *classGuid)) found.push_back({d, -1});
                for (size_t a = 0; a < dev.aliases.size(); ++a) {
                    if (sameGuid(dev.aliases[a].interfaceClass, *classGuid) && aliasPresent(dev.aliases[a].flags)) {
                        found.push_back({d, static_cast<int>(a)});
                    }
                }
            }
        }
        if (index >= found.size()) {
            error = ERROR_NO_MORE_ITEMS;
        } else {
            const SetEntry& f = found[index];
            iface->InterfaceClassGuid = *classGuid;
            // The flags of a device's own interface follow from m_removed, while an alias carries
            // its own.
            iface->Flags = f.alias < 0 ? (m_removed[f.device] ? 0 : SPINT_ACTIVE)
                                       : m_devices[f.device].aliases[static_cast<size_t>(f.alias)].flags;
            iface->Reserved = keyOf(f.device, f.alias);
        }
    }
    e.result = error;
    record(e);
    lock.unlock();
    return error ? failWith(error, FALSE) : TRUE;
}

BOOL State::interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                            DWORD detailSize, PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::InterfaceDetail);
    e.handle = set;
    e.outSize = detailSize;
    DWORD error = syncFault(Req::InterfaceDetail, lock);
    const DeviceInfoSet* s = findSet(set);
    if (!error && !s) error = ERROR_INVALID_HANDLE;
    if (!error && (!iface || iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))) error = ERROR_INVALID_PARAMETER;
    size_t device = 0;
    if (!error) {
        device = deviceOfKey(iface->Reserved);
        const int alias = aliasOfKey(iface->Reserved);
        // The cast keeps the comparison signed: alias -1 must pass even for a device without
        // aliases, and as an unsigned value it would be larger than any count.
        if (!holds(*s, device) || alias >= static_cast<int>(m_devices[device].aliases.size())) {
            error = ERROR_INVALID_PARAMETER;
        }
    }
    if (!error && devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) error = ERROR_INVALID_USER_BUFFER;
    if (!error) {
        const std::wstring path = interfacePath(m_devices[device], aliasOfKey(iface->Reserved));
        // Counted in bytes from the start of the record, terminator included: cbSize takes 4
        // bytes, so a path of 10 characters needs 4 + 11 * 2 = 26.
        const DWORD required =
            static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
        if (devInfo) {
            // setupapi fills the device's record also when the detail does not fit.
            devInfo->ClassGuid = ks::kDevClassMedia;
            devInfo->DevInst = static_cast<DWORD>(device + 1);
            devInfo->Reserved = keyOf(device, -1);
        }
        // Set before the buffer is judged, so the usual first call with no buffer and size 0
        // learns the size while failing with ERROR_INSUFFICIENT_BUFFER.
        if (requiredSize) *requiredSize = required;
        e.bytes = required;
        if (!detail) {
            error = detailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER;
        } else if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            error = ERROR_INVALID_USER_BUFFER;
        } else if (detailSize < required) {
            error = ERROR_INSUFFICIENT_BUFFER;
        } else if (!writable(detail, detailSize)) {
            // The whole size the caller claims must be writable, not just the part the path needs.
            error = ERROR_NOACCESS;
        } else {
            memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
            e.text = path;
        }
    }
    e.result = error;
    record(e);
    lock.unlock();
    return error ? failWith(error, FALSE) : TRUE;
}

BOOL State::instanceId(HDEVINFO set, PSP_DEVINFO_DATA devInfo, PWSTR id, DWORD idSize, PDWORD requiredSize) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::InstanceId);
    e.handle = set;
    e.outSize = idSize;
    DWORD error = syncFault(Req::InstanceId, lock);
    const DeviceInfoSet* s = findSet(set);
    if (!error && !s) error = ERROR_INVALID_HANDLE;
    if (!error && (!devInfo || devInfo->cbSize != sizeof(SP_DEVINFO_DATA))) error = ERROR_INVALID_PARAMETER;
    size_t device = 0;
    if (!error) {
        device = deviceOfKey(devInfo->Reserved);
        // Only a device's own key is accepted, so the Reserved value of an alias is refused here.
        if (!holds(*s, device) || aliasOfKey(devInfo->Reserved) != -1) error = ERROR_INVALID_PARAMETER;
    }
    if (!error) {
        const std::wstring& text = m_devices[device].instanceId;
        // This size is in characters, unlike the byte count in interfaceDetail.
        const DWORD need = static_cast<DWORD>(text.size() + 1);
        if (requiredSize) *requiredSize = need;
        // A null buffer with size 0 falls to the next branch, as at least one character is needed
        // for the terminator, so a null id does not get as far as the copy.
        if (!id && idSize) {
            error = ERROR_INVALID_USER_BUFFER;
        } else if (idSize < need) {
            error = ERROR_INSUFFICIENT_BUFFER;
        } else if (!writable(id, idSize * sizeof(WCHAR))) {
            error = ERROR_NOACCESS;
        } else {
            memcpy(id, text.c_str(), need * sizeof(WCHAR));
            e.text = text;
        }
    }
    e.result = error;
    record(e);
    lock.unlock();
    return error ? failWith(error, FALSE) : TRUE;
}

// Goes from any interface of a device to the one of another class on the same device. Only the
// device part of the given key is used, so the start may itself be an alias.
BOOL State::interfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface, const GUID* aliasClass,
                           PSP_DEVICE_INTERFACE_DATA alias) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::InterfaceAlias);
    e.handle = set;
    if (aliasClass) e.propertySet = *aliasClass;
    DWORD error = syncFault(Req::InterfaceAlias, lock);
    const DeviceInfoSet* s = findSet(set);
    if (!error && !s) error = ERROR_INVALID_HANDLE;
    if (!error && (!iface || iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !aliasClass)) {
        error = ERROR_INVALID_PARAMETER;
    }
    if (!error && (!alias || alias->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))) error = ERROR_INVALID_USER_BUFFER;
    size_t device = 0;
    if (!error) {
        device = deviceOfKey(iface->Reserved);
        if (!holds(*s, device)) error = ERROR_INVALID_PARAMETER;
    }
    if (!error) {
        const DeviceDesc& dev = m_devices[device];
        // -2 means nothing found yet, because -1 already stands for the device's own interface.
        // The own class is tried first, then the first alias that matches.
        int found = -2;
        if (sameGuid(dev.interfaceClass, *aliasClass)) found = -1;
        for (size_t a = 0; found == -2 && a < dev.aliases.size(); ++a) {
            if (sameGuid(dev.aliases[a].interfaceClass, *aliasClass)) found = static_cast<int>(a);
        }
        if (found == -2) {
            error = ERROR_NO_SUCH_DEVICE_INTERFACE;
        } else {
            alias->InterfaceClassGuid = *aliasClass;
            // Unlike enumInterfaces, this also returns an alias that is marked removed; the caller
            // has to read that from the flags.
            alias->Flags = found < 0 ? (m_removed[device] ? 0 : SPINT_ACTIVE) : dev.aliases[static_cast<size_t>(found)].flags;
            alias->Reserved = keyOf(device, found);
            e.value = alias->Flags;
        }
    }
    e.result = error;
    record(e);
    lock.unlock();
    return error ? failWith(error, FALSE) : TRUE;
}

BOOL State::destroyList(HDEVINFO set) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::DestroyList);
    e.handle = set;
    DWORD error = syncFault(Req::DestroyList, lock);
    // Erasing the entry frees the set, and a count of 0 means the handle was unknown. With a
    // planned error the erase is skipped, so the set stays alive.
    if (!error && !m_sets.erase(set)) error = ERROR_INVALID_HANDLE;
    e.result = error;
    record(e);
    lock.unlock();
    return error ? failWith(error, FALSE) : TRUE;
}

}  // namespace qavsim::detail
