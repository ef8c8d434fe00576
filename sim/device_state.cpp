// The simulated DAC's state: configuration, faults, handles, what it records, and the Dac face
// that tests call.
#include "device_state.h"
#include "scheduler.h"

#include <algorithm>

namespace qavsim {
namespace detail {

// A raw counter reading means something only against m_qpcFrequency; the log, the pin clocks and
// the due times share this one time base.
LONGLONG qpcNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

namespace {
// Walks the range one memory region at a time and fails at the first that cannot be touched. For
// 0x20 bytes at 0x1FF0 the end is 0x2010, so if the page at 0x2000 has other attributes a second
// query decides about it. An empty range passes even with a null pointer.
bool accessible(const void* p, size_t size, bool write) {
    if (size == 0) return true;
    if (!p) return false;
    auto cur = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = cur + size;
    // A size that wraps past the top of the address space would leave end below cur and skip the
    // loop altogether, so it is refused here.
    if (end < cur) return false;
    while (cur < end) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery(reinterpret_cast<const void*>(cur), &mbi, sizeof(mbi))) return false;
        // Touching a guard page would raise an exception and use up the guard, so such a page
        // counts as inaccessible although it is committed.
        if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS))) return false;
        // The base protection is in the low byte; modifiers such as PAGE_GUARD and PAGE_NOCACHE
        // lie above it.
        const DWORD prot = mbi.Protect & 0xFF;
        const DWORD canWrite = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (write && !(prot & canWrite)) return false;
        // BaseAddress is the start of the page that holds cur, so adding the region's size moves
        // past everything this query covered and the loop advances on each turn.
        cur = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}
}  // namespace

bool readable(const void* p, size_t size) { return accessible(p, size, false); }
bool writable(void* p, size_t size) { return accessible(p, size, true); }

State& State::get() {
    // Never destroyed: the simulator-backed DLL may be unloaded or its process may end while a
    // host still holds handles; nothing must run destructors against a live completion thread.
    static State* state = new State;
    return *state;
}

State::State() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    m_qpcFrequency = f.QuadPart;
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_devices.push_back(Dac::defaultDevice());
    // m_removed runs parallel to m_devices; whoever replaces one list must resize the other,
    // because gone() indexes it without a bounds check.
    m_removed.assign(1, false);
}

// ---------------------------------------------------------------- configuration

void State::reset() {
    // Declared outside the locked block because the join must happen after the lock is released: a
    // thread still waiting for m_mutex could never end otherwise.
    std::thread done;
    {
        Lock lock(m_mutex);
        // Writes already off their queues but not yet signalled are finished first, before the
        // state they belong to is cleared.
        waitForSignalling(lock);
        forgetAll();
        // From here on the system may give the retired values out again, so they are no longer
        // recognised as ours and the stray count starts anew.
        closeRetired();
        m_retireClosed = false;
        m_strayRequests = 0;
        m_devices.assign(1, Dac::defaultDevice());
        m_removed.assign(1, false);
        // Handles that survive the reset carry the old epoch. gone() compares epochs first, so a
        // handle to device 2 of a longer list never reads m_removed[2] of the new one-element
        // list.
        ++m_deviceEpoch;
        m_clock = Clock::RealTime;
        m_sizeAnswer = SizeQueryAnswer::Success;
        m_faults.clear();
        m_propertyFaults.clear();
        m_requests.clear();
        m_writes.clear();
        m_writesSubmitted = 0;
        m_underruns = 0;
        m_dacRecords.clear();
        m_lastCreateRecord.clear();
        m_keep = true;
        m_requestSink = nullptr;
        m_writeSink = nullptr;
        done = stopThreadIfIdle();
    }
    // Must precede the join: a thread asleep on m_wake has to wake up to see that it should end.
    SetEvent(m_wake);
    if (done.joinable()) done.join();
    m_writesChanged.notify_all();
}

void State::setDevices(std::vector<DeviceDesc> devices) {
    Lock lock(m_mutex);
    // The devices of the old list go away as on a surprise removal.
    for (size_t i = 0; i < m_devices.size(); ++i) removeDeviceLocked(i);
    // The old list stays in place until every device on it is removed: removeDeviceLocked checks
    // the index against it, and onDevice() matches handles by the old epoch, which is therefore
    // bumped last.
    m_devices = std::move(devices);
    m_removed.assign(m_devices.size(), false);
    ++m_deviceEpoch;
    m_writesChanged.notify_all();
}

void State::setClock(Clock clock) {
    {
        Lock lock(m_mutex);
        m_clock = clock;
        // A clock that starts now starts from where the device is.
        const LONGLONG now = qpcNow();
        for (auto& [value, sh] : m_handles) {
            if (sh->pin) {
                // Rebases the pin's clock so that the time spent under the former clock does not
                // count. With 4800 frames completed at 48000 frames a second, frame 9600 falls due
                // 100 ms from now, however long ago the pin started.
                sh->pin->epochQpc = now;
                sh->pin->epochFrame = sh->pin->framesCompleted;
            }
        }
    }
    // The completion thread may be sleeping towards a due time of the former clock and has to work
    // out a new one.
    SetEvent(m_wake);
}

Clock State::clock() const {
    Lock lock(m_mutex);
    return m_clock;
}

void State::setSizeQueryAnswer(SizeQueryAnswer answer) {
    Lock lock(m_mutex);
    m_sizeAnswer = answer;
}

void State::setFault(Req kind, Fault fault, std::vector<BYTE> reply) {
    Lock lock(m_mutex);
    // Replaces an earlier fault of the same kind and restarts its count, so nth is counted from
    // this call on.
    m_faults[kind] = FaultSlot{fault, std::move(reply), 0};
}

void State::clearFaults() {
    Lock lock(m_mutex);
    m_faults.clear();
    m_propertyFaults.clear();
}

void State::setPropertyFault(long pinId, ULONG propertyId, Fault fault, std::vector<BYTE> reply) {
    Lock lock(m_mutex);
    // A pinId of -1 makes the fault apply to every pin. It has a slot and a count of its own
    // beside those of single pins.
    m_propertyFaults[{pinId, propertyId}] = FaultSlot{fault, std::move(reply), 0};
}

void State::setKeepInMemory(bool keep) {
    Lock lock(m_mutex);
    m_keep = keep;
}

// record() calls the sink with m_mutex held, so the sink must not call back into State or Dac: the
// mutex is not recursive. An empty function turns the sink off.
void State::setRequestSink(std::function<void(const LoggedRequest&)> sink) {
    Lock lock(m_mutex);
    m_requestSink = std::move(sink);
}

void State::setWriteSink(std::function<void(const CapturedWrite&)> sink) {
    Lock lock(m_mutex);
    m_writeSink = std::move(sink);
}

// ---------------------------------------------------------------- faults and the log

const FaultSlot* State::takeFault(Req kind) {
    auto it = m_faults.find(kind);
    if (it == m_faults.end()) return nullptr;
    FaultSlot& slot = it->second;
    ++slot.seen;
    // An nth of 0 hits every request, otherwise exactly one: with nth 3 the first two requests
    // pass, the third fails and the fourth passes again. The pointer returned leads into m_faults,
    // so it is good only until the fault is replaced or cleared.
    if (slot.fault.nth != 0 && slot.seen != slot.fault.nth) return nullptr;
    return &slot;
}

const FaultSlot* State::takePropertyFault(ULONG pinId, ULONG propertyId) {
    // A fault for this pin wins over one for every pin; both count their requests.
    const FaultSlot* hit = nullptr;
    for (long key : {static_cast<long>(pinId), -1L}) {
        auto it = m_propertyFaults.find({key, propertyId});
        if (it == m_propertyFaults.end()) continue;
        FaultSlot& slot = it->second;
        ++slot.seen;
        // The pin's own slot is looked up first, so a hit there is kept while the loop goes on to
        // count the general one. With nth 2 for the pin and 0 for all pins, the first request gets
        // the general fault and the second the pin's.
        if (!hit && (slot.fault.nth == 0 || slot.seen == slot.fault.nth)) hit = &slot;
    }
    return hit;
}

LoggedRequest State::entry(Req kind) const { return LoggedRequest{kind, qpcNow(), 0, 0, 0, ERROR_SUCCESS}; }

void State::record(const LoggedRequest& entry) {
    if (m_keep) m_requests.push_back(entry);
    if (m_requestSink) m_requestSink(entry);
}

// Releases the caller's lock, so the caller must not touch the state afterwards. The last error is
// set at the very end, where neither the sink nor the unlocking can overwrite it; a success leaves
// it as it was.
bool State::finishCall(LoggedRequest& e, DWORD error, Lock& lock) {
    e.result = error;
    record(e);
    lock.unlock();
    if (error) SetLastError(error);
    return !error;
}

// Looks in all three places a request can wait: the pins' queues, the other requests and the kept
// writes whose pin let go of them. Pass a non-null pointer, because synchronous requests carry
// null and would match it.
bool State::inFlight(const OVERLAPPED* ov) const {
    for (auto& [value, sh] : m_handles) {
        if (!sh->pin) continue;
        for (auto& io : sh->pin->writes) {
            if (io->ov == ov) return true;
        }
    }
    for (auto& io : m_otherIos) {
        if (io->ov == ov) return true;
    }
    for (auto& io : m_keptWrites) {
        if (io->ov == ov) return true;
    }
    return false;
}

// Forgotten handles are found too, so callers check for that themselves. The pointer stays valid
// until closeHandle() erases the entry.
SimHandle* State::findHandle(HANDLE h) {
    auto it = m_handles.find(h);
    return it == m_handles.end() ? nullptr : it->second.get();
}

bool State::holds(const DeviceInfoSet& set, size_t device) const {
    // Device indexes mean something only within one device list; the same number in a newer list
    // is another device.
    if (set.epoch != m_deviceEpoch) return false;
    for (size_t d : set.devices) {
        if (d == device) return true;
    }
    return false;
}

SimHandle* State::currentPin() {
    SimHandle* sh = findHandle(m_lastPin);
    // The handle is looked up afresh each time, so a pin that has been closed or forgotten gives
    // null rather than a dangling pointer.
    return sh && sh->pin && !sh->forgotten ? sh : nullptr;
}

const SimHandle* State::currentPin() const { return const_cast<State*>(this)->currentPin(); }

// ---------------------------------------------------------------- removal, close, cancel

void State::removeDevice(size_t index) {
    Lock lock(m_mutex);
    removeDeviceLocked(index);
    m_writesChanged.notify_all();
}

void State::removeDeviceLocked(size_t index) {
    // A second removal of the same device, or an index past the end, does nothing.
    if (index >= m_devices.size() || m_removed[index]) return;
    m_removed[index] = true;
    // The device's queues are flushed: what was in flight comes back cancelled.
    for (auto& [value, sh] : m_handles) {
        // Only the requests end here. The handles stay in m_handles, where gone() reports their
        // device as missing until the caller closes them.
        if (onDevice(*sh, index)) {
            if (sh->pin) cancelAll(*sh, ERROR_OPERATION_ABORTED);
            cancelHandleIos(value, ERROR_OPERATION_ABORTED);
        }
    }
}

bool State::closeHandle(HANDLE h, BOOL* ok) {
    std::thread done;
    {
        Lock lock(m_mutex);
        // A batch of writes still being signalled is finished before the handle goes, so that the
        // close does not overtake their completions.
        waitForSignalling(lock);
        auto it = m_handles.find(h);
        if (it == m_handles.end()) {
            if (!retired(h)) return false;
            // Closed twice: Windows refuses it (and would close a stranger's handle had the
            // value been given out again).
            ++m_strayRequests;
            *ok = FALSE;
            SetLastError(ERROR_INVALID_HANDLE);
            return true;
        }
        SimHandle& sh = *it->second;
        LoggedRequest e = entry(sh.pin ? Req::ClosePin : Req::CloseFilter);
        e.handle = h;
        if (sh.pin) e.pinId = sh.pin->pinId;
        // Closing a handle cancels what is still pending on it, as the I/O manager's cleanup does.
        if (!sh.forgotten) {
            // For a forgotten handle this is skipped, since forgetAll() has already emptied its
            // queues.
            if (sh.pin) cancelAll(sh, ERROR_OPERATION_ABORTED);
            cancelHandleIos(h, ERROR_OPERATION_ABORTED);
        }
        // The system may give the same value to a later handle, which must not pass for the last
        // pin.
        if (m_lastPin == h) m_lastPin = nullptr;
        if (m_retireClosed)
            m_retired.push_back(sh.value);
        else
            ::CloseHandle(sh.value);
        // Destroys the SimHandle, so sh must not be used below this line; the log entry holds its
        // own copies.
        m_handles.erase(it);
        record(e);
        *ok = TRUE;
        done = stopThreadIfIdle();
    }
    SetEvent(m_wake);
    if (done.joinable()) done.join();
    m_writesChanged.notify_all();
    return true;
}

namespace {
// What CancelIoEx reaches: overlapped requests, all of the handle's or the one named;
// synchronous ones only end with the handle.
bool cancels(const PendingIo& io, const OVERLAPPED* ov) { return io.ov && !io.syncDone && (!ov || io.ov == ov); }
}  // namespace

bool State::cancel(HANDLE h, OVERLAPPED* ov) {
    Lock lock(m_mutex);
    SimHandle* sh = findHandle(h);
    // A forgotten handle is still in m_handles and so is not counted as stray; its cancel merely
    // finds nothing.
    if (!sh && retired(h)) ++m_strayRequests;
    if (!sh || sh->forgotten) return false;
    bool any = false;
    if (sh->pin) {
        auto& q = sh->pin->writes;
        for (auto it = q.begin(); it != q.end();) {
            if (!cancels(**it, ov)) {
                ++it;
                continue;
            }
            any = true;
            if ((*it)->kept) {
                ++it;  // found, and left pending: the device does not give it back
                continue;
            }
            // The write leaves the queue before it is completed, since completeWrite() takes
            // ownership of it, and the loop goes on from the iterator that erase returned.
            std::unique_ptr<PendingIo> io = std::move(*it);
            it = q.erase(it);
            completeWrite(sh->pin.get(), std::move(io), ERROR_OPERATION_ABORTED);
        }
    }
    for (auto it = m_otherIos.begin(); it != m_otherIos.end();) {
        if ((*it)->handle == h && cancels(**it, ov)) {
            complete(**it, ERROR_OPERATION_ABORTED, 0);
            it = m_otherIos.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    m_writesChanged.notify_all();
    return any;
}

// Unlike cancel(), this also ends synchronous requests, because the handle itself or its device is
// going away and their callers would wait on.
void State::cancelHandleIos(HANDLE h, DWORD error) {
    for (auto it = m_otherIos.begin(); it != m_otherIos.end();) {
        if ((*it)->handle == h) {
            complete(**it, error, 0);
            it = m_otherIos.erase(it);
        } else {
            ++it;
        }
    }
}

void State::forgetAll() {
    // Requests in flight are dropped without touching the caller's OVERLAPPED (it may be gone
    // by now); synchronous callers are released. Handles stay known, so that a later
    // CloseHandle of one of them is still routed here and closes our event, never a stranger's.
    auto release = [](PendingIo& io) {
        // An IRP is never left without its completion: it ends as cancelled.
        if (io.notify.done) io.notify.done(io.notify.context, ERROR_OPERATION_ABORTED, 0);
        if (io.syncDone) {
            *io.syncError = ERROR_OPERATION_ABORTED;
            *io.syncBytes = 0;
            // Set last, after the results are stored: once awake, the caller may return and take
            // the variables behind syncError and syncBytes with it.
            SetEvent(io.syncDone);
        }
    };
    for (auto& [value, sh] : m_handles) {
        sh->forgotten = true;
        if (sh->pin) {
            for (auto& io : sh->pin->writes) release(*io);
            sh->pin->writes.clear();
        }
    }
    for (auto& io : m_otherIos) release(*io);
    m_otherIos.clear();
    m_keptWrites.clear();
    m_lastPin = nullptr;
    // Device information sets, unlike handles, are dropped outright, so a value from before the
    // reset is no longer found.
    m_sets.clear();
}

// ---------------------------------------------------------------- what it recorded

size_t State::pendingWrites() const {
    Lock lock(m_mutex);
    size_t n = 0;
    for (auto& [value, sh] : m_handles) {
        // Counts what is queued on pins, including kept writes that a cancel left there, but not
        // those already moved to m_keptWrites.
        if (sh->pin) n += sh->pin->writes.size();
    }
    return n;
}

bool State::waitForWrites(size_t n, DWORD timeoutMs) const {
    Lock lock(m_mutex);
    // n is a total since the last reset, not a number of further writes: with three submitted,
    // waiting for two more takes n = 5. The lock is released during the wait, and a timeout
    // returns false.
    return m_writesChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_writesSubmitted >= n; });
}

std::vector<LoggedRequest> State::requests() const {
    Lock lock(m_mutex);
    return m_requests;
}

std::vector<CapturedWrite> State::writes() const {
    Lock lock(m_mutex);
    return m_writes;
}

std::vector<DWORD> State::dacControls() const {
    Lock lock(m_mutex);
    std::vector<DWORD> words;
    for (auto& r : m_dacRecords) {
        DWORD w;
        // Takes the leading DWORD of the record, which must therefore have at least four bytes;
        // the copy avoids relying on the buffer's alignment.
        memcpy(&w, r.data(), sizeof(w));
        words.push_back(w);
    }
    return words;
}

std::vector<std::vector<BYTE>> State::dacControlRecords() const {
    Lock lock(m_mutex);
    return m_dacRecords;
}

std::vector<BYTE> State::lastPinCreateRecord() const {
    Lock lock(m_mutex);
    return m_lastCreateRecord;
}

size_t State::openHandleCount() const {
    Lock lock(m_mutex);
    return m_handles.size();
}

size_t State::openDeviceInfoSetCount() const {
    Lock lock(m_mutex);
    return m_sets.size();
}

Position State::position() const {
    Lock lock(m_mutex);
    const SimHandle* sh = currentPin();
    if (!sh) return {0, 0};
    // Both numbers are read under one lock, so they belong to the same moment and no completion
    // can fall between them.
    return {sh->pin->framesAccepted, playedFrames(*sh->pin, qpcNow())};
}

std::wstring State::devicePath(size_t index) const {
    Lock lock(m_mutex);
    return index < m_devices.size() ? interfacePath(m_devices[index], -1) : std::wstring();
}

std::wstring State::deviceInstanceId(size_t index) const {
    Lock lock(m_mutex);
    return index < m_devices.size() ? m_devices[index].instanceId : std::wstring();
}

bool State::deviceRemoved(size_t index) const {
    Lock lock(m_mutex);
    return index < m_removed.size() && m_removed[index];
}

bool State::aliasFlags(size_t index, const GUID& aliasClass, DWORD* flags) const {
    Lock lock(m_mutex);
    if (index >= m_devices.size()) return false;
    for (const AliasDesc& a : m_devices[index].aliases) {
        // *flags is written only on a match; when the result is false the caller's variable keeps
        // its old value.
        if (memcmp(&a.interfaceClass, &aliasClass, sizeof(GUID)) == 0) {
            *flags = a.flags;
            return true;
        }
    }
    return false;
}

size_t State::deviceCount() const {
    Lock lock(m_mutex);
    return m_devices.size();
}

size_t State::underruns() const {
    Lock lock(m_mutex);
    return m_underruns;
}

size_t State::strayRequests() const {
    Lock lock(m_mutex);
    return m_strayRequests;
}

bool State::retired(HANDLE h) const {
    for (HANDLE v : m_retired) {
        if (v == h) return true;
    }
    return false;
}

// Switching this off affects later closes only; values already retired stay reserved until
// reset().
void State::setRetireClosedHandles(bool on) {
    Lock lock(m_mutex);
    m_retireClosed = on;
}

// Call with the lock held. The events are closed through the system directly, as their SimHandles
// are long gone.
void State::closeRetired() {
    for (HANDLE v : m_retired) ::CloseHandle(v);
    m_retired.clear();
}

ULONG State::frameRate() const {
    Lock lock(m_mutex);
    const SimHandle* sh = currentPin();
    // Zero means that there is no current pin; for a DSD pin the rate already includes the DSD
    // factor.
    return sh ? sh->pin->frameRate() : 0;
}

}  // namespace detail

// ---------------------------------------------------------------- the Dac face

using detail::State;

Dac& Dac::instance() {
    // Allocated once and never destroyed, like State, so calls during process shutdown still find
    // it.
    static Dac* dac = new Dac;
    return *dac;
}

void Dac::reset() {
    State::get().reset();
    // The scheduler is a singleton of its own, so a full reset takes both calls.
    Scheduler::instance().reset();
}
void Dac::setDevices(std::vector<DeviceDesc> devices) { State::get().setDevices(std::move(devices)); }
void Dac::setClock(Clock clock) { State::get().setClock(clock); }
Clock Dac::clock() const { return State::get().clock(); }
void Dac::setSizeQueryAnswer(SizeQueryAnswer answer) { State::get().setSizeQueryAnswer(answer); }
void Dac::setFault(Req kind, Fault fault, std::vector<BYTE> replyBytes) {
    State::get().setFault(kind, fault, std::move(replyBytes));
}
void Dac::clearFaults() { State::get().clearFaults(); }
void Dac::setPropertyFault(ULONG propertyId, Fault fault, std::vector<BYTE> replyBytes) {
    // The -1 is the key that takePropertyFault() tries after the pin's own id.
    State::get().setPropertyFault(-1, propertyId, fault, std::move(replyBytes));
}
void Dac::setPinPropertyFault(ULONG pinId, ULONG propertyId, Fault fault, std::vector<BYTE> replyBytes) {
    // The same cast as in takePropertyFault(), so that both arrive at the same key. An id of
    // 0xFFFFFFFF becomes -1, as long has 32 bits on Windows, and would mean every pin.
    State::get().setPropertyFault(static_cast<long>(pinId), propertyId, fault, std::move(replyBytes));
}
void Dac::removeDevice(size_t index) { State::get().removeDevice(index); }
size_t Dac::pendingWrites() const { return State::get().pendingWrites(); }
bool Dac::completeNextWrite(DWORD error) { return State::get().completeNextWrite(error); }
size_t Dac::completeKeptWrites() { return State::get().completeKeptWrites(); }
bool Dac::waitForWrites(size_t n, DWORD timeoutMs) const { return State::get().waitForWrites(n, timeoutMs); }
std::vector<LoggedRequest> Dac::requests() const { return State::get().requests(); }
std::vector<CapturedWrite> Dac::writes() const { return State::get().writes(); }
std::vector<DWORD> Dac::dacControls() const { return State::get().dacControls(); }
std::vector<std::vector<BYTE>> Dac::dacControlRecords() const { return State::get().dacControlRecords(); }
std::vector<BYTE> Dac::lastPinCreateRecord() const { return State::get().lastPinCreateRecord(); }
size_t Dac::openHandleCount() const { return State::get().openHandleCount(); }
size_t Dac::openDeviceInfoSetCount() const { return State::get().openDeviceInfoSetCount(); }
Position Dac::position() const { return State::get().position(); }
ULONG Dac::frameRate() const { return State::get().frameRate(); }
size_t Dac::underruns() const { return State::get().underruns(); }
size_t Dac::strayRequests() const { return State::get().strayRequests(); }
void Dac::setRetireClosedHandles(bool on) { State::get().setRetireClosedHandles(on); }
void Dac::setKeepInMemory(bool keep) { State::get().setKeepInMemory(keep); }
void Dac::setRequestSink(std::function<void(const LoggedRequest&)> sink) {
    State::get().setRequestSink(std::move(sink));
}
void Dac::setWriteSink(std::function<void(const CapturedWrite&)> sink) { State::get().setWriteSink(std::move(sink)); }
// A null ov cancels all overlapped requests of the handle. The result tells whether one was found,
// which for a kept write does not mean that it has ended.
bool Dac::cancel(HANDLE h, OVERLAPPED* ov) { return State::get().cancel(h, ov); }

}  // namespace qavsim
