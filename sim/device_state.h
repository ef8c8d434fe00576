// Inside the simulated DAC: its configuration, the handles it gave out, the requests in flight,
// what it recorded, and the completion thread that runs its clock. Dac (dac.h) is the face tests
// see; the seam binding (device_io_sim.cpp) calls the request entry points below.
//
// One lock guards everything. Requests are answered under it; completions (OVERLAPPED fields,
// then the event) are written under it too, so that their order is the order of the log.
#pragma once

#include "com/owned_handle.h"
#include "dac.h"
#include "ks_defs.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qavsim::detail {

// Who learns of a completion besides the caller's OVERLAPPED: the IRP binding completes its IRP
// from here. Called once, with the device's lock held or not; it must not call back into the device.
struct Notify {
    void (*done)(void* context, DWORD error, DWORD bytes) = nullptr;
    void* context = nullptr;
};

// A request the device accepted and has not completed yet.
struct PendingIo;
// Writes taken off the books, waiting for their OVERLAPPED and event, oldest first.
using Completed = std::vector<std::unique_ptr<PendingIo>>;

struct PendingIo {
    Req kind = Req::Other;
    HANDLE handle = nullptr;   // the pin or filter it went to
    OVERLAPPED* ov = nullptr;  // null for a synchronous caller
    HANDLE signal = nullptr;   // event to set on completion (hEvent without its tag bit)
    // What to deliver on completion (properties completed late).
    void* out = nullptr;
    std::vector<BYTE> reply;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    // Writes: the pin's id, frames [startFrame, endFrame) of the pin, where their data is, the
    // capture entry.
    ULONG pinId = 0;
    ULONGLONG startFrame = 0, endFrame = 0;
    const BYTE* data = nullptr;
    DWORD dataUsed = 0;
    size_t capture = SIZE_MAX;    // index into the kept writes
    std::vector<BYTE> submitted;  // the data as submitted, when only a sink records it
    LONGLONG submitQpc = 0;
    // Timing: stuck requests never complete on their own; lateTicks is added to the clock's due
    // time (writes) or to the submission (everything else).
    bool stuck = false;
    LONGLONG lateTicks = 0;
    // Fault::keepsCancelledWrite: neither a cancel nor a stop, close or removal completes it.
    // The request holds its event as an IRP holds the event object, so that the caller may close
    // its handle meanwhile and the completion still sets the event, not a stranger's.
    bool kept = false;
    qav::EventHandle heldSignal;
    Notify notify;
    // A synchronous caller waiting for the completion.
    HANDLE syncDone = nullptr;
    DWORD* syncError = nullptr;
    DWORD* syncBytes = nullptr;
};

struct PinState {
    ULONG pinId = 0;
    ACCESS_MASK access = 0;
    KSSTATE state = KSSTATE_STOP;
    bool dsd = false;
    ULONG formatRate = 0;  // nSamplesPerSec of the pin's format
    ULONG frameBytes = 0;  // nChannels * wBitsPerSample / 8
    ULONGLONG framesAccepted = 0, framesCompleted = 0;
    // The clock: frame epochFrame was due at epochQpc; later frames follow at frameRate().
    LONGLONG epochQpc = 0;
    ULONGLONG epochFrame = 0;
    bool primed = false;  // running with data: the clock started with the first packet
    std::deque<std::unique_ptr<PendingIo>> writes;  // in submission order
    ULONG frameRate() const { return dsd ? formatRate * ks::kDsdFrameRateFactor : formatRate; }
};

struct SimHandle {
    enum class Type { Filter, Pin } type = Type::Filter;
    HANDLE value = nullptr;  // a real event of our own: no real handle can have its value
    size_t device = 0;
    unsigned epoch = 0;  // the device list it was opened from (see State::m_deviceEpoch)
    bool overlapped = false;
    bool forgotten = false;  // reset() happened while it was open: only CloseHandle works
    DWORD share = 0;
    DWORD access = 0;
    std::unique_ptr<PinState> pin;  // pins only
};

// One interface of a device information set: the device and which of its interfaces.
struct SetEntry {
    size_t device = 0;
    int alias = -1;  // -1 the device's own interface, else an index into its aliases
};
struct DeviceInfoSet {
    GUID interfaceClass{};
    std::vector<size_t> devices;  // snapshot, in enumeration order
    unsigned epoch = 0;
    bool interfaces = false;  // DIGCF_DEVICEINTERFACE
};

struct FaultSlot {
    Fault fault;
    std::vector<BYTE> reply;  // property faults: replacement reply
    int seen = 0;             // requests of this kind since the fault was set
};

class State {
public:
    static State& get();

    // ---- Dac ----
    void reset();
    void setDevices(std::vector<DeviceDesc> devices);
    void setClock(Clock clock);
    Clock clock() const;
    void setSizeQueryAnswer(SizeQueryAnswer answer);
    void setFault(Req kind, Fault fault, std::vector<BYTE> reply);
    void clearFaults();
    void setPropertyFault(long pinId, ULONG propertyId, Fault fault, std::vector<BYTE> reply);
    void removeDevice(size_t index);
    size_t pendingWrites() const;
    bool completeNextWrite(DWORD error);
    size_t completeKeptWrites();
    bool waitForWrites(size_t n, DWORD timeoutMs) const;
    std::vector<LoggedRequest> requests() const;
    std::vector<CapturedWrite> writes() const;
    std::vector<DWORD> dacControls() const;
    std::vector<std::vector<BYTE>> dacControlRecords() const;
    std::vector<BYTE> lastPinCreateRecord() const;
    size_t openHandleCount() const;
    size_t openDeviceInfoSetCount() const;
    Position position() const;
    ULONG frameRate() const;
    size_t underruns() const;
    size_t strayRequests() const;
    void setRetireClosedHandles(bool on);
    void setKeepInMemory(bool keep);
    void setRequestSink(std::function<void(const LoggedRequest&)> sink);
    void setWriteSink(std::function<void(const CapturedWrite&)> sink);
    bool cancel(HANDLE h, OVERLAPPED* ov);

    // ---- the seam ----
    HDEVINFO getClassDevs(const GUID* classGuid, PCWSTR enumerator, DWORD flags);
    BOOL enumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                        PSP_DEVICE_INTERFACE_DATA iface);
    BOOL interfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                         DWORD detailSize, PDWORD requiredSize, PSP_DEVINFO_DATA devInfo);
    BOOL instanceId(HDEVINFO set, PSP_DEVINFO_DATA devInfo, PWSTR id, DWORD idSize, PDWORD requiredSize);
    BOOL interfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface, const GUID* aliasClass,
                        PSP_DEVICE_INTERFACE_DATA alias);
    BOOL destroyList(HDEVINFO set);
    HANDLE createFile(PCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags);
    // With `notify`, a request that pends is completed through it (and ov's fields), and no event
    // is touched: the IRP binding's requests have none.
    BOOL deviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                         LPOVERLAPPED ov, const Notify* notify = nullptr);
    // The path of a device of the current list ("" past the end), and a new one for it: the IRP
    // binding's devices have the paths Plug and Play gave their interfaces.
    std::wstring devicePath(size_t index) const;
    size_t deviceCount() const;
    std::wstring deviceInstanceId(size_t index) const;  // "" past the end
    bool deviceRemoved(size_t index) const;              // a device of the current list that is gone
    // The flags of the device's alias of that class; false when it has none.
    bool aliasFlags(size_t index, const GUID& aliasClass, DWORD* flags) const;
    // True when h was one of ours (then it is closed, and *ok says how).
    bool closeHandle(HANDLE h, BOOL* ok);
    HMODULE loadLibrary(PCWSTR name);
    FARPROC getProcAddress(HMODULE module, LPCSTR name);
    DWORD ksCreatePin(HANDLE filter, const KSPIN_CONNECT* connect, ACCESS_MASK access, PHANDLE pin);

private:
    State();
    using Lock = std::unique_lock<std::mutex>;

    // requests
    LoggedRequest entry(Req kind) const;  // a log entry stamped now
    void record(const LoggedRequest& e);  // files it (memory, sink)
    // Ends a call that answers at once: files `e` with its result, releases the lock, and
    // leaves a failure as the thread's last error. True when the call succeeded.
    bool finishCall(LoggedRequest& e, DWORD error, Lock& lock);
    const FaultSlot* takeFault(Req kind);
    const FaultSlot* takePropertyFault(ULONG pinId, ULONG propertyId);
    SimHandle* findHandle(HANDLE h);
    // Whether the handle's device is no longer there (removed, or the device list replaced).
    bool gone(const SimHandle& sh) const { return sh.epoch != m_deviceEpoch || m_removed[sh.device]; }
    // Whether the set still holds this device of the current list.
    bool holds(const DeviceInfoSet& set, size_t device) const;
    // Open, not forgotten handles on this device of the current list.
    bool onDevice(const SimHandle& sh, size_t device) const {
        return !sh.forgotten && sh.epoch == m_deviceEpoch && sh.device == device;
    }
    void removeDeviceLocked(size_t index);
    bool inFlight(const OVERLAPPED* ov) const;  // some pending request uses this OVERLAPPED
    DWORD answerValue(const std::vector<BYTE>& value, DWORD outSize, DWORD* bytes, std::vector<BYTE>* reply) const;
    std::vector<BYTE> pinReply(size_t device, ULONG pinId, ULONG propertyId, bool* known) const;
    DWORD pinProperty(const SimHandle& sh, const KSPROPERTY& prop, const void* in, DWORD inSize, DWORD outSize,
                      const FaultSlot* fault, DWORD* bytes, std::vector<BYTE>* reply);
    DWORD topologyProperty(const SimHandle& sh, const KSPROPERTY& prop, DWORD outSize, DWORD* bytes,
                           std::vector<BYTE>* reply);
    DWORD pinRequest(SimHandle& sh, DWORD code, const KSPROPERTY* prop, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, LoggedRequest& e, DWORD* bytes, std::vector<BYTE>* reply,
                     std::unique_ptr<PendingIo>* write);
    DWORD setPinState(SimHandle& sh, KSSTATE state);
    DWORD validatePinConnect(const std::vector<BYTE>& record, const PinDesc& pin, PinState* state) const;
    HANDLE newHandle();
    // A fault of a request that cannot pend: the error to fail with (0: none); a late one
    // delays the caller with the lock released.
    DWORD syncFault(Req kind, Lock& lock);
    static bool isKsUser(HMODULE module);
    const DeviceInfoSet* findSet(HDEVINFO set) const;

    // completion
    void complete(PendingIo& io, DWORD error, DWORD bytes);
    // With `deferred`, the write is taken off the books under the lock but its OVERLAPPED and
    // event are left to signalCompleted() once the lock is released. `pin` null: a kept write
    // whose pin is gone, which completes only as cancelled.
    void completeWrite(PinState* pin, std::unique_ptr<PendingIo> io, DWORD error, Completed* deferred = nullptr);
    void signalCompleted(Completed& done);  // without the lock, in order; ends a beginSignalling()
    void waitForSignalling(Lock& lock);     // until no completion is between the books and its event
    void cancelAll(SimHandle& sh, DWORD error);
    void cancelHandleIos(HANDLE h, DWORD error);
    void forgetAll();
    void ensureThread();
    std::thread stopThreadIfIdle();  // under the lock; join what it returns after unlocking
    void threadMain(unsigned generation);
    // Takes the writes that are due off their queues into `done`, completes the other requests
    // that are due, tells when the next is.
    void completeDue(LONGLONG now, LONGLONG* next, Completed* done);
    // Under the lock; true: the device had run dry. The caller sets m_wake once it has unlocked.
    bool queueWrite(SimHandle& sh, std::unique_ptr<PendingIo> io);
    void restartClock(PinState& p);
    LONGLONG dueQpc(const PinState& pin, const PendingIo& io) const;
    ULONGLONG playedFrames(const PinState& pin, LONGLONG now) const;
    SimHandle* currentPin();
    const SimHandle* currentPin() const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_writesChanged;

    std::vector<DeviceDesc> m_devices;
    std::vector<bool> m_removed;
    // Bumped whenever the device list is replaced: handles and sets of an older list refer to
    // devices that are gone.
    unsigned m_deviceEpoch = 0;
    Clock m_clock = Clock::RealTime;
    SizeQueryAnswer m_sizeAnswer = SizeQueryAnswer::Success;
    std::map<Req, FaultSlot> m_faults;
    std::map<std::pair<long, ULONG>, FaultSlot> m_propertyFaults;  // (pin or -1, property)

    std::map<HANDLE, std::unique_ptr<SimHandle>> m_handles;
    std::map<HDEVINFO, std::unique_ptr<DeviceInfoSet>> m_sets;
    HANDLE m_lastPin = nullptr;
    // With m_retireClosed, the values of closed handles, whose events stay open until reset:
    // no new handle, ours or the system's, can take such a value, so a request a caller still
    // sends on it is seen as what it is (m_strayRequests) instead of reaching whatever object
    // got the value next.
    bool m_retireClosed = false;
    std::vector<HANDLE> m_retired;
    bool retired(HANDLE h) const;
    void closeRetired();
    // DeviceIoControl on a value that is no handle of ours (never one, or closed), and
    // CancelIoEx or CloseHandle on a value of a closed handle: a caller's fault.
    size_t m_strayRequests = 0;
    std::list<std::unique_ptr<PendingIo>> m_otherIos;  // pending non-write requests
    // Kept writes (Fault::keepsCancelledWrite) that a stop, close or removal took off their
    // pin's queue, oldest first: the device still holds them.
    std::vector<std::unique_ptr<PendingIo>> m_keptWrites;

    bool m_keep = true;
    std::function<void(const LoggedRequest&)> m_requestSink;
    std::function<void(const CapturedWrite&)> m_writeSink;
    std::vector<LoggedRequest> m_requests;
    std::vector<CapturedWrite> m_writes;
    size_t m_writesSubmitted = 0;
    size_t m_underruns = 0;
    std::vector<std::vector<BYTE>> m_dacRecords;
    std::vector<BYTE> m_lastCreateRecord;

    LONGLONG m_qpcFrequency = 0;
    HANDLE m_wake = nullptr;  // auto-reset: new work for the completion thread
    std::thread m_thread;
    unsigned m_threadGeneration = 0;  // a thread runs while the generation it started with is current
    // Batches of writes completed on the books whose OVERLAPPED and event are still being set
    // with the lock released; raised only under the lock.
    std::atomic<int> m_signalling{0};
};

// Probing the caller's memory as a driver does before it touches it: never past what is
// committed and readable (writable).
bool readable(const void* p, size_t size);
bool writable(void* p, size_t size);
LONGLONG qpcNow();
std::wstring guidText(const GUID& g);  // "{xxxxxxxx-...}" in lower case
// The path of a device's interface (alias -1) or of one of its aliases.
std::wstring interfacePath(const DeviceDesc& dev, int alias);

}  // namespace qavsim::detail
