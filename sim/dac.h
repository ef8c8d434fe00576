// The simulated DAC: the project's own test device. It stands where the device's kernel driver
// and the Kernel Streaming objects behind SetupAPI, CreateFileW, DeviceIoControl and KsCreatePin
// stand on a real machine, and answers as strictly as a real audio driver does.
//
// Tests drive it through this interface; the simulator-backed DLL configures it from files named
// by environment variables (sim_dll_env.cpp, docs/simulated-dac.md).
//
// Thread safety: every member may be called from any thread; the device keeps its own lock and
// its own completion thread for the real-time and immediate clocks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qavsim {

// How written packets complete.
enum class Clock {
    RealTime,   // when their frames would have played at the pin's rate, drift-free
    Immediate,  // as soon as the completion thread gets to them
    Manual,     // only through completeNextWrite()
};

// How a property size query (no output buffer) is answered.
enum class SizeQueryAnswer { Success, MoreData, InsufficientBuffer };

// One audio data range of a pin (KSDATARANGE_AUDIO fields).
struct DataRangeDesc {
    GUID majorFormat;  // default KSDATAFORMAT_TYPE_AUDIO
    GUID subFormat;    // default KSDATAFORMAT_SUBTYPE_PCM
    GUID specifier;    // default KSDATAFORMAT_SPECIFIER_WAVEFORMATEX
    ULONG maximumChannels = 2;
    ULONG minimumBitsPerSample = 16;
    ULONG maximumBitsPerSample = 32;
    ULONG minimumSampleFrequency = 44100;
    ULONG maximumSampleFrequency = 384000;
};

struct PinDesc {
    ULONG dataFlow;       // KSPIN_DATAFLOW_IN / _OUT
    ULONG communication;  // KSPIN_COMMUNICATION_*
    std::vector<GUID> interfaceSets;  // KSPIN_INTERFACE entries (Id 0, Flags 0), default standard streaming
    std::vector<GUID> mediumSets;     // KSPIN_MEDIUM entries, default standard bus
    std::vector<DataRangeDesc> dataRanges;
    // When non-empty, the KSPROPERTY_PIN_DATARANGES reply as raw bytes (for malformed replies);
    // dataRanges is then used only to judge pin creation.
    std::vector<BYTE> rawDataRanges;
    std::wstring name = L"Speakers";
    ULONG possibleInstances = 1;  // KSPIN_CINSTANCES.PossibleCount
    GUID category{};              // KSPROPERTY_PIN_CATEGORY
};

struct AliasDesc {
    GUID interfaceClass;
    DWORD flags;  // SPINT_ACTIVE etc.; 0 = disabled; SPINT_REMOVED = removed
};

struct DeviceDesc {
    GUID interfaceClass;     // default KSCATEGORY_AUDIO
    std::wstring path;       // device path that CreateFileW opens
    std::wstring instanceId; // default the driver's USB hardware-ID prefix + "\\..."
    std::vector<AliasDesc> aliases;  // default one enabled alias under KSCATEGORY_RENDER
    std::vector<PinDesc> pins;       // default pin 0 render sink, pin 1 bridge
    ULONG topologyNodes = 2;
};

// Request kinds, for the log and for faults.
enum class Req {
    GetClassDevs, EnumInterfaces, InterfaceDetail, InstanceId, InterfaceAlias, DestroyList,
    OpenFilter, CloseFilter,
    PinProperty,     // any KSPROPSETID_Pin get on the filter
    TopologyProperty,
    CreatePin, ClosePin,
    SetState,        // KSPROPERTY_CONNECTION_STATE set
    GetPosition,     // KSPROPERTY_AUDIO_POSITION get
    WriteStream,     // IOCTL_KS_WRITE_STREAM
    DacControl,      // IOCTL_DAC_CONTROL
    Other,
    // Added after Other so that existing values keep their numbers.
    LoadLibrary,     // qav::devio::LoadLibraryW (only "ksuser.dll" is known)
    GetProcAddress,  // qav::devio::GetProcAddress on that module
};

// Name of a request kind as the JSON log and the device file write it ("WriteStream"...).
const char* reqName(Req kind);

struct Fault {
    DWORD error = 0;          // fail with this Windows error (0: do not fail)
    int nth = 0;              // only the nth request of this kind, counted from 1 (0: every one)
    bool pendForever = false; // writes/ioctls: accept as pending and never complete
    DWORD completeLateMs = 0; // writes: complete this much later than the clock says; other
                              // requests: pend, and complete this much after they were made
    // The device disappears at this request (a surprise removal, see Dac::removeDevice); the
    // request itself fails with ERROR_DEVICE_REMOVED.
    bool removeDevice = false;
    // Writes: the device does not give the write back when it is cancelled (CancelIoEx finds
    // it and leaves it pending), nor when its pin stops, its handle is closed or the device is
    // removed: it stays pending, its OVERLAPPED and event still the device's, until
    // completeKeptWrites(). It never completes on its own either (as pendForever).
    bool keepsCancelledWrite = false;
};

struct LoggedRequest {
    Req kind;
    LONGLONG qpc;        // QueryPerformanceCounter at the request
    ULONG propertyId;    // property requests: the KSPROPERTY Id; otherwise 0
    ULONG pinId;         // KSP_PIN requests and CreatePin: the pin id
    DWORD value;         // SetState: the KSSTATE; DacControl: the control word; WriteStream: DataUsed;
                         // CreatePin: the format's rate
    DWORD result;        // the Windows error it was answered with (ERROR_IO_PENDING for pending)
    // Further fields of the request, for tests and the JSON log.
    HANDLE handle = nullptr;  // filter or pin handle the request went to (the new one for opens)
    DWORD code = 0;           // DeviceIoControl: the control code
    GUID propertySet{};
    ULONG propertyFlags = 0;  // KSPROPERTY_TYPE_GET / _SET
    DWORD inSize = 0;         // DeviceIoControl: input and output byte counts
    DWORD outSize = 0;
    DWORD bytes = 0;          // bytes returned (the size needed, for a size query)
    DWORD access = 0;         // OpenFilter, CreatePin: the access mask
    DWORD share = 0;          // OpenFilter: the share mode
    DWORD flags = 0;          // OpenFilter: the flags; GetClassDevs: the DIGCF flags
    bool overlapped = false;  // DeviceIoControl: an OVERLAPPED was given
    // DeviceIoControl: that OVERLAPPED still belonged to a request in flight. Windows accepts
    // it and the two completions overwrite each other: a fault of the caller.
    bool overlappedInFlight = false;
    bool underrun = false;    // WriteStream: the running device had run dry before this write
    std::wstring text;        // OpenFilter: the path; LoadLibrary/GetProcAddress: the name
    // Set only on the lines the request sink gets when a write completes (kind WriteStream,
    // value its DataUsed, result how it completed); requests() holds requests only.
    bool completion = false;
};

struct CapturedWrite {
    LONGLONG submitQpc;
    LONGLONG completeQpc;  // 0 while pending
    // When the device's clock had it due (its frames played, plus any lateness asked for by a
    // fault); 0 on the manual clock and for a write that was cancelled.
    LONGLONG dueQpc = 0;
    std::vector<BYTE> data;  // DataUsed bytes as submitted
    DWORD result = ERROR_IO_PENDING;  // how it completed
    // The device reads the buffer while it plays: set when the bytes at completion differed
    // from those submitted, that is, the caller reused the buffer while the write was in flight.
    bool changedInFlight = false;
};

// The audio position as the device defines it, in frames of the pin.
struct Position {
    ULONGLONG writeOffset;  // frames accepted
    ULONGLONG playOffset;   // frames played
};

class Dac {
public:
    static Dac& instance();

    static DeviceDesc defaultDevice();  // one device as described above

    // Back to one default device, real-time clock, no faults, empty logs; closes nothing the
    // caller holds, but forgets all handles (a test calls it between cases).
    void reset();
    void setDevices(std::vector<DeviceDesc> devices);
    void setClock(Clock clock);
    void setSizeQueryAnswer(SizeQueryAnswer answer);
    // replyBytes, when non-empty, replaces the reply of a topology property or audio position
    // request that the device accepts (malformed replies: short, long, wild values).
    void setFault(Req kind, Fault fault, std::vector<BYTE> replyBytes = {});
    void clearFaults();
    // Fault for one property of the pin property set (KSPROPERTY_PIN_*); data, when non-empty,
    // replaces the reply bytes (short replies, bad counts, random bytes).
    void setPropertyFault(ULONG propertyId, Fault fault, std::vector<BYTE> replyBytes = {});
    // Surprise removal: every later request on its handles fails (ERROR_DEVICE_REMOVED) and
    // it no longer enumerates.
    void removeDevice(size_t index = 0);

    // Manual clock. completeNextWrite completes the oldest write of the pin created last (false
    // when there is none, or it is stuck by pendForever).
    size_t pendingWrites() const;
    bool completeNextWrite(DWORD error = ERROR_SUCCESS);
    // Completes every write a keepsCancelledWrite fault kept, oldest first, as cancelled
    // (ERROR_OPERATION_ABORTED): its OVERLAPPED's InternalHigh and Internal are written and its
    // event is set, as the I/O manager does, wherever the caller's memory is by now. Returns
    // how many it completed.
    size_t completeKeptWrites();
    // Waits up to timeoutMs until at least n writes have been submitted in all.
    bool waitForWrites(size_t n, DWORD timeoutMs) const;

    std::vector<LoggedRequest> requests() const;
    std::vector<CapturedWrite> writes() const;
    std::vector<DWORD> dacControls() const;  // control words in order
    std::vector<BYTE> lastPinCreateRecord() const;  // the KSPIN_CONNECT... bytes as passed
    size_t openHandleCount() const;  // filter and pin handles the device holds open
    Position position() const;       // of the current pin (zero without one)

    // A fault for one pin only (setPropertyFault applies to every pin).
    void setPinPropertyFault(ULONG pinId, ULONG propertyId, Fault fault, std::vector<BYTE> replyBytes = {});
    // Whether requests and stream bytes are kept for requests()/writes() (default true). The
    // simulator-backed DLL turns this off and writes to files through the sinks instead.
    void setKeepInMemory(bool keep);
    // Called, under the device's lock and in order, for every request and every completed write;
    // a sink must not call back into the Dac.
    void setRequestSink(std::function<void(const LoggedRequest&)> sink);
    void setWriteSink(std::function<void(const CapturedWrite&)> sink);
    size_t openDeviceInfoSetCount() const;  // SetupAPI device information sets not destroyed
    // The record of every IOCTL_DAC_CONTROL in order, as passed (264 bytes each).
    std::vector<std::vector<BYTE>> dacControlRecords() const;
    // Cancels a pending request as CancelIoEx does: it completes with ERROR_OPERATION_ABORTED.
    // ov null: every overlapped request of the handle (a synchronous one ends only with the handle,
    // as CancelIoEx does not reach it). False when nothing was pending.
    bool cancel(HANDLE h, OVERLAPPED* ov);
    Clock clock() const;
    // Frames per second the current pin's clock runs at (0 without a pin).
    ULONG frameRate() const;
    // Writes that found the running device run dry (real-time clock: more than the device's
    // 20 ms of buffer after their first frame was due); the clock restarts with each of them.
    size_t underruns() const;
    // Requests on a value that is not an open handle of the device: DeviceIoControl on one it
    // never gave out or has closed, and, for handles closed while setRetireClosedHandles is on,
    // CancelIoEx or a second CloseHandle. 0 after reset.
    size_t strayRequests() const;
    // On: the values of handles closed from now on stay taken (their events open) until reset,
    // so that a request a caller still sends on a closed handle cannot reach a newer handle
    // that took its value, and is counted by strayRequests. Off by default and after reset,
    // as the values then count among the process's handles.
    void setRetireClosedHandles(bool on);

private:
    Dac() = default;
};

}  // namespace qavsim
