// Opening the simulated DAC's filter, creating its pin from a KSPIN_CONNECT creation record, and
// the ksuser.dll through which KsCreatePin is found.
#include "device_state.h"

#include <cwctype>

namespace qavsim::detail {

namespace {

bool sameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
bool wildcard(const GUID& g) { return sameGuid(g, GUID{}); }
bool admits(const GUID& range, const GUID& value) { return wildcard(range) || sameGuid(range, value); }

bool sameTextNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

bool readsData(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA); }
bool writesData(DWORD access) { return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA); }

// The creation record is larger than any sane format only when FormatSize is garbage.
constexpr ULONG kMaxFormatSize = 0x10000;

// The fake module handle of ksuser.dll: the address of an object of ours, which no loaded
// module can have as its base.
const char kKsUserModule = 0;

DWORD WINAPI simKsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, ACCESS_MASK access, PHANDLE pin) {
    return State::get().ksCreatePin(filter, connect, access, pin);
}

}  // namespace

HANDLE State::newHandle() {
    // A real event of our own: no real handle can have its value while we hold it, and a wait
    // on it (a request without hEvent) is a wait on the file object as on Windows.
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HANDLE State::createFile(PCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::OpenFilter);
    e.access = access;
    e.share = share;
    e.flags = flags;
    if (name) e.text = name;
    DWORD error = syncFault(Req::OpenFilter, lock);
    size_t device = SIZE_MAX;
    if (!error && !name) error = ERROR_INVALID_PARAMETER;
    if (!error) {
        for (size_t i = 0; i < m_devices.size() && device == SIZE_MAX; ++i) {
            if (m_removed[i]) continue;
            for (int a = -1; a < static_cast<int>(m_devices[i].aliases.size()); ++a) {
                if (sameTextNoCase(name, interfacePath(m_devices[i], a))) device = i;
            }
        }
        if (device == SIZE_MAX) error = ERROR_FILE_NOT_FOUND;
    }
    if (!error && disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) error = ERROR_INVALID_PARAMETER;
    if (!error) {
        // Share access as the I/O manager checks it, against every open of the filter.
        for (auto& [value, sh] : m_handles) {
            if (sh->type != SimHandle::Type::Filter || !onDevice(*sh, device)) continue;
            const bool conflict = (readsData(access) && !(sh->share & FILE_SHARE_READ)) ||
                                  (writesData(access) && !(sh->share & FILE_SHARE_WRITE)) ||
                                  (readsData(sh->access) && !(share & FILE_SHARE_READ)) ||
                                  (writesData(sh->access) && !(share & FILE_SHARE_WRITE));
            if (conflict) error = ERROR_SHARING_VIOLATION;
        }
    }
    HANDLE result = INVALID_HANDLE_VALUE;
    if (!error) {
        auto sh = std::make_unique<SimHandle>();
        sh->type = SimHandle::Type::Filter;
        sh->value = newHandle();
        sh->device = device;
        sh->epoch = m_deviceEpoch;
        sh->overlapped = flags & FILE_FLAG_OVERLAPPED;
        sh->share = share;
        sh->access = access;
        if (!sh->value) {
            error = ERROR_NO_SYSTEM_RESOURCES;
        } else {
            result = sh->value;
            m_handles.emplace(result, std::move(sh));
        }
    }
    e.handle = result;
    finishCall(e, error, lock);
    return result;
}

DWORD State::validatePinConnect(const std::vector<BYTE>& record, const PinDesc& pin, PinState* state) const {
    KSPIN_CONNECT c;
    KSDATAFORMAT f;
    memcpy(&c, record.data(), sizeof(c));
    memcpy(&f, record.data() + sizeof(c), sizeof(f));
    bool found = false;
    for (const GUID& set : pin.interfaceSets) found = found || (sameGuid(c.Interface.Set, set) && c.Interface.Id == 0);
    if (!found) return ERROR_NO_MATCH;
    found = false;
    for (const GUID& set : pin.mediumSets) found = found || (sameGuid(c.Medium.Set, set) && c.Medium.Id == 0);
    if (!found) return ERROR_NO_MATCH;
    // A sink pin is connected to by its client; it connects to no other pin.
    if (c.PinToHandle) return ERROR_INVALID_PARAMETER;

    // Audio streaming takes wave formats only.
    if (!sameGuid(f.Specifier, ks::kSpecifierWaveFormatEx)) return ERROR_NO_MATCH;
    const size_t waveBytes = f.FormatSize - sizeof(KSDATAFORMAT);
    if (waveBytes < sizeof(PCMWAVEFORMAT)) return ERROR_INVALID_PARAMETER;
    WAVEFORMATEXTENSIBLE wfx{};
    memcpy(&wfx, record.data() + sizeof(c) + sizeof(f), std::min(waveBytes, sizeof(wfx)));
    const WAVEFORMATEX& w = wfx.Format;
    // The format must be as long as FormatSize says. PCM has no cbSize to count (it may come as
    // PCMWAVEFORMAT or WAVEFORMATEX); the format of this device's own driver has a block align
    // of 4 and a cbSize of 40, and is taken as it is: only the size has to agree.
    GUID subtype{};
    if (w.wFormatTag == WAVE_FORMAT_PCM) {
        if (waveBytes != sizeof(PCMWAVEFORMAT) && waveBytes != sizeof(WAVEFORMATEX)) return ERROR_INVALID_PARAMETER;
        subtype = ks::kSubtypePcm;
    } else {
        if (waveBytes < sizeof(WAVEFORMATEX) || waveBytes != sizeof(WAVEFORMATEX) + w.cbSize)
            return ERROR_INVALID_PARAMETER;
        if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
            if (w.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return ERROR_INVALID_PARAMETER;
            subtype = wfx.SubFormat;
        } else {
            subtype = ks::kSubtypePcm;
            subtype.Data1 = w.wFormatTag;
        }
    }
    if (w.nChannels == 0 || w.wBitsPerSample == 0 || w.wBitsPerSample % 8 != 0) return ERROR_NO_MATCH;
    for (const DataRangeDesc& r : pin.dataRanges) {
        if (!admits(r.majorFormat, f.MajorFormat) || !admits(r.subFormat, f.SubFormat) ||
            !admits(r.specifier, f.Specifier) || !admits(r.subFormat, subtype)) {
            continue;
        }
        if (w.nChannels > r.maximumChannels) continue;
        if (w.wBitsPerSample < r.minimumBitsPerSample || w.wBitsPerSample > r.maximumBitsPerSample) continue;
        if (w.nSamplesPerSec < r.minimumSampleFrequency || w.nSamplesPerSec > r.maximumSampleFrequency) continue;
        state->formatRate = w.nSamplesPerSec;
        state->frameBytes = static_cast<ULONG>(w.nChannels) * w.wBitsPerSample / 8;
        return ERROR_SUCCESS;
    }
    return ERROR_NO_MATCH;
}

DWORD State::ksCreatePin(HANDLE filter, const KSPIN_CONNECT* connect, ACCESS_MASK access, PHANDLE pin) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::CreatePin);
    e.handle = filter;
    e.access = access;
    DWORD error = syncFault(Req::CreatePin, lock);
    SimHandle* fh = findHandle(filter);
    if (!error && (!fh || fh->forgotten || fh->type != SimHandle::Type::Filter)) error = ERROR_INVALID_HANDLE;
    if (!error && gone(*fh)) error = ERROR_DEVICE_REMOVED;
    if (!error && (!connect || !pin)) error = ERROR_INVALID_PARAMETER;
    if (!error && !writable(pin, sizeof(HANDLE))) error = ERROR_NOACCESS;
    // ksuser.dll sends KSPIN_CONNECT plus FormatSize bytes: that is the whole record.
    std::vector<BYTE> createRecord;
    if (!error && !readable(connect, sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))) error = ERROR_NOACCESS;
    if (!error) {
        KSDATAFORMAT f;
        memcpy(&f, reinterpret_cast<const BYTE*>(connect) + sizeof(KSPIN_CONNECT), sizeof(f));
        if (f.FormatSize < sizeof(KSDATAFORMAT) || f.FormatSize > kMaxFormatSize) {
            error = ERROR_INVALID_PARAMETER;
        } else if (!readable(connect, sizeof(KSPIN_CONNECT) + f.FormatSize)) {
            error = ERROR_NOACCESS;
        } else {
            const auto* p = reinterpret_cast<const BYTE*>(connect);
            createRecord.assign(p, p + sizeof(KSPIN_CONNECT) + f.FormatSize);
            m_lastCreateRecord = createRecord;
        }
    }
    auto state = std::make_unique<PinState>();
    if (!error) {
        // Read from the copy: the caller's record need not be aligned (ksuser.dll copies it into
        // the open's name on Windows, and the kernel-mode binding hands it over right before a guard page).
        KSPIN_CONNECT c;
        memcpy(&c, createRecord.data(), sizeof c);
        e.pinId = state->pinId = c.PinId;
        state->access = access;
        const DeviceDesc& dev = m_devices[fh->device];
        if (state->pinId >= dev.pins.size()) {
            error = ERROR_NOT_FOUND;
        } else {
            const PinDesc& desc = dev.pins[state->pinId];
            error = validatePinConnect(createRecord, desc, state.get());
            ULONG current = 0;
            for (auto& [value, sh] : m_handles) {
                if (sh->pin && onDevice(*sh, fh->device) && sh->pin->pinId == state->pinId) ++current;
            }
            if (!error && current >= desc.possibleInstances) error = ERROR_BUSY;
            if (!error) e.value = state->formatRate;
        }
    }
    if (!error) {
        auto sh = std::make_unique<SimHandle>();
        sh->type = SimHandle::Type::Pin;
        sh->value = newHandle();
        sh->device = fh->device;
        sh->epoch = fh->epoch;
        sh->overlapped = fh->overlapped;  // the pin is opened the way its filter was
        sh->access = access;
        sh->pin = std::move(state);
        if (!sh->value) {
            error = ERROR_NO_SYSTEM_RESOURCES;
        } else {
            *pin = sh->value;
            m_lastPin = sh->value;
            e.handle = sh->value;
            m_handles.emplace(sh->value, std::move(sh));
        }
    }
    e.result = error;
    e.bytes = static_cast<DWORD>(createRecord.size());
    record(e);
    return error;
}

HMODULE State::loadLibrary(PCWSTR name) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::LoadLibrary);
    if (name) e.text = name;
    DWORD error = syncFault(Req::LoadLibrary, lock);
    if (!error && (!name || (!sameTextNoCase(name, L"ksuser.dll") && !sameTextNoCase(name, L"ksuser")))) {
        error = ERROR_MOD_NOT_FOUND;
    }
    if (!finishCall(e, error, lock)) return nullptr;
    return reinterpret_cast<HMODULE>(const_cast<char*>(&kKsUserModule));
}

bool State::isKsUser(HMODULE module) { return module == reinterpret_cast<HMODULE>(const_cast<char*>(&kKsUserModule)); }

FARPROC State::getProcAddress(HMODULE module, LPCSTR name) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::GetProcAddress);
    const bool byName = name && HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0;
    if (byName) {
        for (const char* c = name; *c; ++c) e.text.push_back(static_cast<wchar_t>(*c));
    }
    DWORD error = syncFault(Req::GetProcAddress, lock);
    if (!error && !isKsUser(module)) error = ERROR_MOD_NOT_FOUND;
    if (!error && (!byName || strcmp(name, "KsCreatePin") != 0)) error = ERROR_PROC_NOT_FOUND;
    if (!finishCall(e, error, lock)) return nullptr;
    // Through void* as GetProcAddress hands out every export, whatever its type.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&simKsCreatePin));
}

}  // namespace qavsim::detail
