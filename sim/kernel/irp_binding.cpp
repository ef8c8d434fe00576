// The device model bound to IRPs: what the fixture's WDM half calls (irp_binding.h). Each request
// is translated into the model's own terms and back: the caller's 32-bit layouts into this
// process's, the caller's sample buffers (in another process: the fixture runs in
// winedevice.exe) into copies here, the model's completions into IRP completions.
#include "irp_binding.h"

#include "dac.h"
#include "device_file.h"
#include "device_state.h"
#include "fixture_requests.h"
#include "ks_defs.h"
#include "recording_files.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qavsim::detail::Notify;
using qavsim::detail::State;

// The 32-bit layouts of the two records that hold pointers.
struct KsStreamHeader32 {
    ULONG Size;
    ULONG TypeSpecificFlags;
    LONGLONG PresentationTime;
    ULONG PresentationNumerator;
    ULONG PresentationDenominator;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    ULONG Data;
    ULONG OptionsFlags;
};
static_assert(sizeof(KsStreamHeader32) == 48, "KSSTREAM_HEADER of a 32-bit caller");
struct KsPinConnect32 {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    ULONG PinToHandle;
    KSPRIORITY Priority;
};
static_assert(sizeof(KsPinConnect32) == 64, "KSPIN_CONNECT of a 32-bit caller");

// Wine does not pass an open's desired access to the driver; the driver opens its filter for
// reading and writing, and the model judges share modes against that.
constexpr DWORD kAssumedAccess = GENERIC_READ | GENERIC_WRITE;
constexpr unsigned kMaxDevices = 8;

struct File {
    unsigned device = 0;
    HANDLE model = nullptr;     // the model's filter or pin handle; null for a pin to be
    bool pinToBe = false;       // opened with QAVSIM_PIN_SHARE_MODE, waiting for its connect record
    HANDLE process = nullptr;   // the pin's caller, whose write buffers are read
    // Wine 8 gives the caller a handle whatever IRP_MJ_CREATE completes with: a refused open
    // answers every request with the error it was refused with.
    DWORD refused = ERROR_SUCCESS;
};

// One request that may pend: it lives until its IRP is completed and no cancel holds it.
struct Request {
    File* file = nullptr;
    HANDLE model = nullptr;  // the file's model handle: a cancel may come after the file is gone
    DWORD code = 0;
    bool wow64 = false;
    OVERLAPPED ov{};  // names the request to the model (never signalled: no event)
    KSSTREAM_HEADER header{};      // a write's header as the model sees it
    std::vector<BYTE> samples;     // and its samples, read from the caller
    void* irp = nullptr;
    qavk_done_fn done = nullptr;
    unsigned long long id = 0;
    bool accepted = false;         // the model holds it (it pends)
    bool cancelRequested = false;  // a cancel came before that
};

struct Binding {
    // The files and requests; never held while calling into the model, which completes
    // requests (finish) with its own lock held.
    std::mutex lock;
    // The settings and the paths; held while they are applied to the model.
    std::mutex settings;
    std::wstring parametersKey;
    LONGLONG origin = 0;
    qavsim::RecordingFiles files;
    std::wstring devicePath;
    std::string deviceText;
    bool applied = false;
    std::wstring paths[kMaxDevices];
    File* lastAsked[kMaxDevices] = {};  // the filter that last asked for its path, per device
    std::vector<File*> files_;
    std::map<unsigned long long, std::shared_ptr<Request>> pending;
    // Cancels of requests not registered yet: the cancel routine may run before qavk_ioctl.
    std::vector<unsigned long long> earlyCancels;
    unsigned generation = 0;  // of the devices' last arrival
    void (*removed)(void*) = nullptr;
    void* removedContext = nullptr;
    bool removalSignalled = false;  // of this arrival
};

Binding& binding() {
    static Binding* b = new Binding;  // never destroyed: the fixture is unloaded with its process
    return *b;
}

std::wstring registryText(HKEY key, const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD size = sizeof(buffer) - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    buffer[size / sizeof(wchar_t)] = L'\0';
    return buffer;
}

// The settings, read again: the log and capture files are reopened, the device description applied when its name or content changes (applying it replaces the
// devices: handles of the old ones fail as after a removal). Called with b.settings held.
void readSettings(Binding& b) {
    std::wstring log, capture, device;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, b.parametersKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        log = registryText(key, L"Log");
        capture = registryText(key, L"Capture");
        device = registryText(key, L"Device");
        RegCloseKey(key);
    }
    // Opened again each time (appending): a file removed or moved away since the last stream is
    // made anew under its name instead of receiving what follows unseen.
    b.files.open(log, capture, b.origin);
    std::string text;
    const bool readable = device.empty() || qavsim::readWholeFile(device, &text);
    if (b.applied && device == b.devicePath && text == b.deviceText) return;
    b.devicePath = device;
    b.deviceText = text;
    b.applied = true;
    qavsim::DeviceFile file;
    std::string error;
    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.clearFaults();
    if (!readable) error = "cannot read the device description";
    if (device.empty() || (readable && qavsim::parseDeviceFile(text, &file, &error))) {
        for (unsigned i = 0; i < file.devices.size() && i < kMaxDevices; ++i) {
            if (!b.paths[i].empty()) file.devices[i].path = b.paths[i];
        }
        qavsim::applyDeviceFile(file);
        return;
    }
    // As the simulator-backed DLL does: no device rather than another one than asked for.
    dac.setDevices({});
    b.files.deviceFileError(error);
}

bool readRemote(HANDLE process, ULONG_PTR address, size_t size, void* to) {
    SIZE_T got = 0;
    return size == 0 || (ReadProcessMemory(process, reinterpret_cast<const void*>(address), to, size, &got) && got == size);
}

// Readable in the caller's process over [address, address + size), as the model checks its own.
bool remoteReadable(HANDLE process, ULONG_PTR address, size_t size) {
    if (size == 0) return true;
    if (!address) return false;
    ULONG_PTR cur = address;
    const ULONG_PTR end = address + size;
    if (end < cur) return false;
    while (cur < end) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQueryEx(process, reinterpret_cast<const void*>(cur), &mbi, sizeof(mbi))) return false;
        if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS))) return false;
        cur = reinterpret_cast<ULONG_PTR>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}

// The caller's record as the model reads it. A whole record (KSPIN_CONNECT and the FormatSize
// bytes its format claims) is copied to an aligned address: the model reads its fields in place. One
// shorter than that ends right before a page that cannot be read, so that the model's own probes
// find its end where it is and refuse it (ERROR_NOACCESS) before they touch a field.
class ConnectCopy {
public:
    ConnectCopy(const BYTE* data, size_t size) {
        size_t needed = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
        if (size >= needed) {
            KSDATAFORMAT f;
            memcpy(&f, data + sizeof(KSPIN_CONNECT), sizeof(f));
            needed = sizeof(KSPIN_CONNECT) + f.FormatSize;
        }
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        const size_t page = si.dwPageSize;
        const size_t span = (size + page - 1) / page * page;
        m_base = static_cast<BYTE*>(VirtualAlloc(nullptr, span + page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!m_base) return;
        DWORD old;
        VirtualProtect(m_base + span, page, PAGE_NOACCESS, &old);
        m_data = size >= needed ? m_base : m_base + span - size;
        memcpy(m_data, data, size);
    }
    ~ConnectCopy() {
        if (m_base) VirtualFree(m_base, 0, MEM_RELEASE);
    }
    ConnectCopy(const ConnectCopy&) = delete;
    ConnectCopy& operator=(const ConnectCopy&) = delete;
    const KSPIN_CONNECT* record() const { return reinterpret_cast<const KSPIN_CONNECT*>(m_data); }

private:
    BYTE* m_base = nullptr;
    BYTE* m_data = nullptr;
};

// A 32-bit caller's record in this process's layout: KSPIN_CONNECT widened, the format after it.
std::vector<BYTE> widenConnect(const BYTE* record, size_t size) {
    if (size < sizeof(KsPinConnect32)) return std::vector<BYTE>(record, record + size);
    KsPinConnect32 c32;
    memcpy(&c32, record, sizeof(c32));
    KSPIN_CONNECT c{};
    c.Interface = c32.Interface;
    c.Medium = c32.Medium;
    c.PinId = c32.PinId;
    c.PinToHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(c32.PinToHandle));
    c.Priority = c32.Priority;
    std::vector<BYTE> wide(sizeof(c) + size - sizeof(c32));
    memcpy(wide.data(), &c, sizeof(c));
    memcpy(wide.data() + sizeof(c), record + sizeof(c32), size - sizeof(c32));
    return wide;
}

void finish(void* context, DWORD error, DWORD bytes) {
    auto* r = static_cast<Request*>(context);
    // A played write reports its header back: the caller's size of it.
    if (r->wow64 && r->code == IOCTL_KS_WRITE_STREAM && bytes == sizeof(KSSTREAM_HEADER)) {
        bytes = sizeof(KsStreamHeader32);
    }
    void* irp = r->irp;
    qavk_done_fn done = r->done;
    std::shared_ptr<Request> keep;
    {
        Binding& b = binding();
        std::lock_guard<std::mutex> guard(b.lock);
        auto it = b.pending.find(r->id);
        if (it != b.pending.end()) {
            keep = std::move(it->second);  // freed below, once the IRP is done with
            b.pending.erase(it);
        }
    }
    done(irp, error, bytes);
}

// A fault of the model removed the device: the bus tells Plug and Play, as the device's own
// driver would on losing it.
void removedByModel(unsigned device) {
    if (!State::get().deviceRemoved(device)) return;
    Binding& b = binding();
    void (*removed)(void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        if (b.removalSignalled) return;
        b.removalSignalled = true;
        removed = b.removed;
        context = b.removedContext;
    }
    if (removed) removed(context);
}

DWORD connectPin(File* f, const BYTE* in, DWORD inSize, bool wow64) {
    if (!f->pinToBe) return ERROR_INVALID_FUNCTION;
    QAVSIM_CONNECT_HEADER header{};
    if (inSize < 8) return ERROR_INVALID_PARAMETER;
    memcpy(&header, in, inSize < sizeof(header) ? inSize : sizeof(header));
    if (header.Size < 8 || header.Size > inSize) return ERROR_INVALID_PARAMETER;
    const DWORD access = header.Size >= sizeof(header) ? header.DesiredAccess : kAssumedAccess;
    const BYTE* record = in + header.Size;
    const size_t recordSize = inSize - header.Size;
    HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, header.ProcessId);
    if (!process) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> wide = wow64 ? widenConnect(record, recordSize) : std::vector<BYTE>(record, record + recordSize);
    HANDLE filter = nullptr;
    {
        Binding& b = binding();
        std::lock_guard<std::mutex> guard(b.lock);
        // The filter the pin belongs to: the one that asked for its path just before, else any
        // open filter of the device.
        File* asked = b.lastAsked[f->device];
        if (asked && asked->model && !asked->pinToBe) filter = asked->model;
        for (File* other : b.files_) {
            if (!filter && other->device == f->device && other->model && !other->pinToBe) filter = other->model;
        }
    }
    const ConnectCopy copy(wide.data(), wide.size());
    HANDLE pin = nullptr;
    // Without a filter the model answers as for a handle that is no filter.
    const DWORD error =
        State::get().ksCreatePin(filter ? filter : INVALID_HANDLE_VALUE, copy.record(), access, &pin);
    if (error == ERROR_DEVICE_REMOVED) removedByModel(f->device);
    if (error) {
        CloseHandle(process);
        return error;
    }
    f->model = pin;
    f->pinToBe = false;
    f->process = process;
    return ERROR_SUCCESS;
}

DWORD filterPath(File* f, void* out, DWORD outSize, DWORD* bytes) {
    Binding& b = binding();
    std::lock_guard<std::mutex> guard(b.lock);
    const std::wstring& path = b.paths[f->device];
    const DWORD needed = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
    *bytes = needed;
    if (!f->pinToBe) b.lastAsked[f->device] = f;
    if (outSize < needed) return ERROR_MORE_DATA;
    memcpy(out, path.c_str(), needed);
    return ERROR_SUCCESS;
}

// A write's header as the model sees it: this process's layout, its samples copied from the
// caller. What the model must refuse is left for it to refuse.
void prepareWrite(Request& r, const void* out, DWORD* outSize) {
    ULONG_PTR data = 0;
    if (r.wow64) {
        if (*outSize != sizeof(KsStreamHeader32)) {
            // Not one header of the caller's size: never one of ours either.
            if (*outSize == sizeof(KSSTREAM_HEADER)) *outSize = sizeof(KSSTREAM_HEADER) + 1;
            return;
        }
        KsStreamHeader32 h32;
        memcpy(&h32, out, sizeof(h32));
        r.header.Size = h32.Size == sizeof(KsStreamHeader32) ? sizeof(KSSTREAM_HEADER) : h32.Size + 1;
        r.header.TypeSpecificFlags = h32.TypeSpecificFlags;
        r.header.PresentationTime.Time = h32.PresentationTime;
        r.header.PresentationTime.Numerator = h32.PresentationNumerator;
        r.header.PresentationTime.Denominator = h32.PresentationDenominator;
        r.header.Duration = h32.Duration;
        r.header.FrameExtent = h32.FrameExtent;
        r.header.DataUsed = h32.DataUsed;
        r.header.OptionsFlags = h32.OptionsFlags;
        data = h32.Data;
        *outSize = sizeof(KSSTREAM_HEADER);
    } else {
        if (*outSize != sizeof(KSSTREAM_HEADER)) return;
        memcpy(&r.header, out, sizeof(r.header));
        data = reinterpret_cast<ULONG_PTR>(r.header.Data);
    }
    KSSTREAM_HEADER& h = r.header;
    h.Data = nullptr;
    if (h.Size != sizeof(KSSTREAM_HEADER) || h.DataUsed > h.FrameExtent) return;
    HANDLE process = r.file->process;
    if (!process || !remoteReadable(process, data, h.FrameExtent)) return;  // Data null: unreadable
    r.samples.resize(h.DataUsed);
    if (!readRemote(process, data, h.DataUsed, r.samples.data())) return;
    // The extent is checked in the caller's process; here only the bytes used exist.
    h.FrameExtent = h.DataUsed;
    h.Data = r.samples.empty() ? reinterpret_cast<void*>(&r.samples) : r.samples.data();
}

// The model allocates as it answers; an allocation failure ends the request, never the
// fixture (an exception escaping into the WDM half would end winedevice.exe).
template <typename R, typename F>
R guarded(R failure, F&& call) {
    try {
        return call();
    } catch (...) {
        return failure;
    }
}

}  // namespace

extern "C" {

void qavk_start(const wchar_t* serviceKey) {
    Binding& b = binding();
    std::lock_guard<std::mutex> guard(b.settings);
    std::wstring key = serviceKey ? serviceKey : L"";
    const std::wstring machine = L"\\Registry\\Machine\\";
    if (_wcsnicmp(key.c_str(), machine.c_str(), machine.size()) == 0) key = key.substr(machine.size());
    b.parametersKey = key + L"\\Parameters";
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    b.origin = now.QuadPart;
    qavsim::Dac::instance().setKeepInMemory(false);
}

static unsigned plugDevices(unsigned max, unsigned* generation);

unsigned qavk_plug(unsigned max, unsigned* generation) {
    *generation = 0;
    return guarded(0u, [&] { return plugDevices(max, generation); });
}

static unsigned plugDevices(unsigned max, unsigned* generation) {
    Binding& b = binding();
    std::lock_guard<std::mutex> guard(b.settings);
    b.applied = false;  // a new arrival: the description is applied anew, faults counted afresh
    readSettings(b);
    {
        std::lock_guard<std::mutex> files(b.lock);
        *generation = ++b.generation;
        b.removalSignalled = false;
    }
    const size_t n = State::get().deviceCount();
    return static_cast<unsigned>(n < max ? n : max);
}

int qavk_device_ids(unsigned index, wchar_t* deviceId, unsigned deviceIdChars, wchar_t* instanceId,
                    unsigned instanceIdChars) {
    std::wstring id = State::get().deviceInstanceId(index);
    if (id.empty()) return 0;
    const size_t cut = id.rfind(L'\\');
    const std::wstring dev = cut == std::wstring::npos ? id : id.substr(0, cut);
    const std::wstring inst = cut == std::wstring::npos ? L"0" : id.substr(cut + 1);
    if (dev.size() >= deviceIdChars || inst.size() >= instanceIdChars) return 0;
    wcscpy(deviceId, dev.c_str());
    wcscpy(instanceId, inst.c_str());
    return 1;
}

int qavk_render_alias(unsigned index, int* enabled) {
    DWORD flags = 0;
    if (!State::get().aliasFlags(index, qavsim::ks::kCategoryRender, &flags)) return 0;
    *enabled = flags != 0 && !(flags & SPINT_REMOVED);
    return 1;
}

void qavk_set_path(unsigned index, const wchar_t* path) {
    if (index >= kMaxDevices) return;
    Binding& b = binding();
    std::lock_guard<std::mutex> guard(b.settings);
    b.paths[index] = path;
    if (State::get().devicePath(index) != path) {
        b.applied = false;
        readSettings(b);
    }
}

void qavk_remove(unsigned index, unsigned generation) {
    Binding& b = binding();
    {
        std::lock_guard<std::mutex> guard(b.lock);
        if (generation != b.generation) return;
        b.removalSignalled = true;  // Plug and Play knows already
    }
    State::get().removeDevice(index);
}

void qavk_on_removal(void (*removed)(void* context), void* context) {
    Binding& b = binding();
    std::lock_guard<std::mutex> guard(b.lock);
    b.removed = removed;
    b.removedContext = context;
}

static unsigned long openFile(unsigned index, unsigned long share, void** file);

unsigned long qavk_open(unsigned index, unsigned long share, unsigned long options, void** file) {
    (void)options;
    *file = nullptr;
    return guarded<unsigned long>(ERROR_NOT_ENOUGH_MEMORY, [&] { return openFile(index, share, file); });
}

static unsigned long openFile(unsigned index, unsigned long share, void** file) {
    auto f = std::make_unique<File>();
    f->device = index;
    Binding& b = binding();
    if (share == QAVSIM_PIN_SHARE_MODE) {
        f->pinToBe = true;
    } else {
        std::wstring path;
        {
            std::lock_guard<std::mutex> guard(b.settings);
            readSettings(b);
            path = index < kMaxDevices ? b.paths[index] : std::wstring();
        }
        // The model's handles are always overlapped: a synchronous caller waits in the I/O
        // manager, never in the fixture's dispatch thread.
        HANDLE h = State::get().createFile(path.c_str(), kAssumedAccess, share, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
        if (h == INVALID_HANDLE_VALUE) {
            f->refused = GetLastError();
        } else {
            f->model = h;
        }
    }
    const DWORD refused = f->refused;
    std::lock_guard<std::mutex> guard(b.lock);
    b.files_.push_back(f.get());
    *file = f.release();
    return refused;
}

void qavk_close(void* file) {
    auto* f = static_cast<File*>(file);
    if (!f) return;
    Binding& b = binding();
    {
        std::lock_guard<std::mutex> guard(b.lock);
        for (auto it = b.files_.begin(); it != b.files_.end(); ++it) {
            if (*it == f) {
                b.files_.erase(it);
                break;
            }
        }
        for (File*& asked : b.lastAsked) {
            if (asked == f) asked = nullptr;
        }
    }
    if (f->model) {
        BOOL ok = FALSE;
        State::get().closeHandle(f->model, &ok);
    }
    if (f->process) CloseHandle(f->process);
    delete f;
}

static unsigned long request(File* f, unsigned long code, int wow64, const void* in, unsigned long inSize, void* out,
                             unsigned long outSize, unsigned long* bytes, void* irp, qavk_done_fn done,
                             unsigned long long id);

unsigned long qavk_ioctl(void* file, unsigned long code, int wow64, const void* in, unsigned long inSize, void* out,
                         unsigned long outSize, unsigned long* bytes, void* irp, qavk_done_fn done,
                         unsigned long long id) {
    *bytes = 0;
    return guarded<unsigned long>(ERROR_NOT_ENOUGH_MEMORY, [&] {
        return request(static_cast<File*>(file), code, wow64, in, inSize, out, outSize, bytes, irp, done, id);
    });
}

static unsigned long request(File* f, unsigned long code, int wow64, const void* in, unsigned long inSize, void* out,
                             unsigned long outSize, unsigned long* bytes, void* irp, qavk_done_fn done,
                             unsigned long long id) {
    if (f->refused) return f->refused;
    if (code == IOCTL_QAVSIM_FILTER_PATH) return filterPath(f, out, outSize, bytes);
    if (code == IOCTL_QAVSIM_CONNECT_PIN) return connectPin(f, static_cast<const BYTE*>(in), inSize, wow64 != 0);
    if (f->pinToBe || !f->model) return ERROR_INVALID_FUNCTION;

    auto r = std::make_shared<Request>();
    r->file = f;
    r->model = f->model;
    r->code = code;
    r->wow64 = wow64 != 0;
    r->irp = irp;
    r->done = done;
    void* modelOut = out;
    DWORD modelOutSize = outSize;
    if (code == IOCTL_KS_WRITE_STREAM) {
        prepareWrite(*r, out, &modelOutSize);
        modelOut = &r->header;
    }
    Binding& b = binding();
    {
        std::lock_guard<std::mutex> guard(b.lock);
        r->id = id;
        for (auto it = b.earlyCancels.begin(); it != b.earlyCancels.end(); ++it) {
            if (*it == id) {
                r->cancelRequested = true;
                b.earlyCancels.erase(it);
                break;
            }
        }
        b.pending.emplace(r->id, r);
    }
    const Notify notify{finish, r.get()};
    DWORD returned = 0;
    const BOOL ok = State::get().deviceIoControl(f->model, code, const_cast<void*>(in), inSize, modelOut, modelOutSize,
                                                 &returned, &r->ov, &notify);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_DEVICE_REMOVED) removedByModel(f->device);
    if (error == ERROR_IO_PENDING) {
        bool cancelNow;
        {
            std::lock_guard<std::mutex> guard(b.lock);
            r->accepted = true;
            cancelNow = r->cancelRequested;
        }
        if (cancelNow) State::get().cancel(r->model, &r->ov);
        return ERROR_IO_PENDING;
    }
    {
        std::lock_guard<std::mutex> guard(b.lock);
        b.pending.erase(r->id);
    }
    *bytes = returned;
    return error;
}

void qavk_cancel(unsigned long long cancelId) {
    std::shared_ptr<Request> r;
    {
        Binding& b = binding();
        std::lock_guard<std::mutex> guard(b.lock);
        auto it = b.pending.find(cancelId);
        if (it == b.pending.end()) {
            // Not registered yet, or done already: then nothing ever takes the entry out, so
            // the oldest entries give way. A cancel that comes early is for a request being
            // registered at that moment, never for one of 64 cancels ago.
            if (b.earlyCancels.size() >= 64) b.earlyCancels.erase(b.earlyCancels.begin());
            b.earlyCancels.push_back(cancelId);
            return;
        }
        it->second->cancelRequested = true;
        if (!it->second->accepted) return;  // qavk_ioctl cancels it once the model has it
        r = it->second;  // held: its OVERLAPPED cannot name another request meanwhile
    }
    State::get().cancel(r->model, &r->ov);
}

long qavk_status(unsigned long error) { return qavsim::ks::ntStatusFromError(error); }

}  // extern "C"
