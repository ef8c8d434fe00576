// ASIOQAV_DAC: the driver object a host creates and drives through IASIO.
//
// Its operations live in several files, by what they do:
//   asio/driver.cpp          identity, lifetime and the queries answered from state
//   asio/buffers.cpp         createBuffers, disposeBuffers
//   asio/device_opening.cpp  init
//   asio/start_stop.cpp      start, stop
//   asio/control_panel.cpp   controlPanel and what the owner's choice changes
//   asio/sample_position.cpp getSamplePosition (from the stream's clock), doBufferSwitch
//   stream/stream.h          the Stream that start and stop drive, and its thread
//
// Threads: the host calls IASIO on its own thread or threads, two at once on one object if it
// likes. The state changes serialize on the object's HostLock (asio/host_lock.h), which the
// streaming thread never waits for. The streaming thread never touches this object: it works on
// the object's Stream, which start fills with copies of what it needs (and which outlives this
// object if a stop gives its thread up).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "abi/asio_abi.h"
#include "asio/host_lock.h"
#include "com/counted.h"
#include "com/unknown.h"
#include "ks/ks_guids.h"
#include "ks/opened_device.h"
#include "stream/buffer_set.h"
#include "stream/sample_mode.h"
#include "stream/stream_limits.h"
#include "version.h"

class CKsAudRenFilter;
class CKsAudPin;
class CKsEnumFilters;

namespace qav {
constexpr long kChannelsPerDirection = stream::kChannelsPerDirection;
// Hosts give getErrorMessage 124 bytes: the error text, terminator included, never holds more.
constexpr size_t kErrorTextSize = 124;
constexpr long kDefaultBufferFrames = 1024;
// createBuffers refuses half buffers that would not fit one data slot of the streaming thread.
constexpr long kMaxBufferFrames = stream::kMaxStreamFrames;
// Sizes in the host's samples (frames times a mode's samples per word) are longs.
static_assert(kMaxBufferFrames <= 0x7FFFFFFFL / stream::MaxSamplesPerWord(), "a buffer size fits a long");
// The largest rate start can turn into the render format's 32-bit rate without wrapping.
constexpr double kMaxSampleRate = 4294967295.0;
constexpr ASIOSampleRate kDefaultSampleRate = 44100.0;
constexpr long kDriverVersion = 2;
// "QAV_DAC ASIO 1.03": the name getDriverName reports is the description that registration
// writes, so that hosts show one name in their lists and in the driver's own answer.
constexpr char kDriverName[] = QAV_DRIVER_DESCRIPTION;
static_assert(sizeof kDriverName <= 32, "hosts give the driver name 32 bytes");
constexpr char kClockName[] = "Internal";
constexpr char kChannelName[] = "Sample ";
constexpr char kErrEnumFailure[] = "ASIO QAV_DAC Driver Enum Failure!";
constexpr char kErrOpenFilterFailure[] = "ASIO QAV_DAC Driver Open Filter Failure!";
constexpr char kErrNoRenderPin[] = "ASIO QAV_DAC No pins available for rendering";
static_assert(sizeof kErrEnumFailure <= kErrorTextSize && sizeof kErrOpenFilterFailure <= kErrorTextSize &&
                  sizeof kErrNoRenderPin <= kErrorTextSize,
              "the error texts reach the host whole");
// The interface classes init enumerates with, in this order: audio interfaces that are also
// render interfaces.
inline constexpr GUID kDeviceCategories[] = {ks::kCategoryAudio, ks::kCategoryRender};
}  // namespace qav

namespace qav::stream {
class Stream;
}  // namespace qav::stream

class ASIOQAV_DAC : public IASIO, public CUnknown {
public:
    explicit ASIOQAV_DAC(IUnknown* pOuter);
    ~ASIOQAV_DAC() override;

    // The factory table's creation function.
    static CUnknown* CreateInstance(IUnknown* pOuter, HRESULT* phr);

    // IUnknown: forwarded to the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // The driver's CLSID doubles as the interface id of IASIO.
    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** ppv) override;

    // IASIO
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    // Any thread, also the streaming thread from inside the host's callback.
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // The stream's buffer switch, for tests and benchmarks that run it while the streaming
    // thread waits: true when it called the host. False before the first start.
    bool doBufferSwitch();

private:
    friend struct DriverTestAccess;  // tests read the fields below

    // True while a thread of this object's stream lives (streaming, draining or given up).
    bool streamThreadAlive() const;
    // True while this object's stream calls the host: started, and no stop asked yet.
    bool streamCallingHost() const;
    // True on this object's streaming thread, that is, inside the host's callback.
    bool onStreamThread() const;
    // The object's lock for one host-side state change: waited for on host threads, only tried
    // inside the host's callback (a call that finds it taken there is refused with
    // ASE_InvalidMode).
    qav::HostLock::Guard lockForHostCall() { return qav::HostLock::Guard(m_hostLock, !onStreamThread()); }
    // The sample mode the host's I/O format selects.
    const qav::stream::SampleMode& sampleMode() const {
        return qav::stream::SampleModeOf(m_ioFormat.load(std::memory_order_relaxed));
    }
    void setErrorText(const char* text);
    // NaN, infinite, zero, negative and too-large rates are refused by canSampleRate and
    // setSampleRate alike.
    static bool isUsableSampleRate(ASIOSampleRate rate);
    // Whether the opened device takes the rate (true while none is open).
    bool deviceTakesRate(ASIOSampleRate rate);
    // How many channels of a direction exist (getChannels, getChannelInfo, createBuffers): as
    // outputs, those the render pin's data ranges admit (at most 16); no inputs, as the device
    // has no capture pin. Before init, or after one that failed, nothing is known of the device
    // and the limits of the buffer lists stand, as for rates (no host streams without init).
    long channelsOf(bool input) const;
    // A size in frames as the host counts it (DSD: samples, 32 to a frame).
    long hostSamples(long frames) const;
    // m_bufferFrames in the host's samples: the created half-buffer size (before any, the
    // offered one, unless the owner chose another in the panel meanwhile).
    long hostBufferSize() const;
    // Lets go of what init opened. Called by the destructor after disposeBuffers; defined
    // with init in device_opening.cpp.
    void releaseDevice();
    // The render filter init opened; null without one.
    CKsAudRenFilter* filter() const { return m_device ? m_device->Filter() : nullptr; }
    // The size getBufferSize offers: the owner's pending choice, else m_bufferFrames.
    long offeredBufferFrames() const;
    // Host thread, after OK in the panel with a new size (control_panel.cpp).
    void applyChosenBufferFrames(long frames);
    // Host thread: sets bits in the time record's flags, or in the running stream's.
    void setTimeFlags(unsigned long bits);

    // Written by future() on a host thread (and passed on to a running stream); atomic, as
    // host threads read it too.
    std::atomic<long> m_ioFormat{kASIOPCMFormat};
    ASIOSampleRate m_sampleRate = qav::kDefaultSampleRate;
    // m_sampleRate is still the one read from the owner's settings: no setSampleRate since.
    bool m_rateFromSettings = true;
    // The host's record, copied by createBuffers: hosts may pass one that lives only for the
    // call. Written only while m_pCallbacks is null and no stream exists; start copies it into
    // the stream.
    ASIOCallbacks m_callbacks{};
    // &m_callbacks, set by createBuffers and cleared by disposeBuffers before it stops the
    // stream; start requires it.
    std::atomic<ASIOCallbacks*> m_pCallbacks{nullptr};
    // Prepared by createBuffers; start hands a copy to the stream, whose own record the host
    // sees while streaming. Flags change only by atomic read-modify-write (setTimeFlags).
    ASIOTime m_timeRecord{};
    // The host's buffers, from a successful createBuffers to disposeBuffers (a stream holds
    // its own reference while its thread may read them). Host threads, under the lock.
    qav::Ref<qav::stream::BufferSet> m_buffers;
    // Set from the owner's stored choice when the object is made (buffer_size_setting.h).
    long m_bufferFrames = qav::kDefaultBufferFrames;
    // A size the owner chose in the panel while buffers existed: offered by getBufferSize from
    // then on, while m_bufferFrames keeps describing the buffers the host still has. 0: none.
    // Host threads only.
    long m_pendingFrames = 0;
    bool m_timeInfoEnabled = false;
    // The host answered kAsioSelectorSupported(kAsioOverload) with non-zero at createBuffers.
    bool m_hostCountsOverloads = false;
    bool m_timeCodeEnabled = false;
    char m_errorText[qav::kErrorTextSize] = {};
    // What init opened, until the next init or the destructor (a stream holds its own
    // reference while its thread may use the pin). Host threads, under the lock.
    qav::Ref<qav::ks::OpenedDevice> m_device;
    // Made by the first start and kept (one reference) until the destructor; never replaced,
    // so host threads may read it at any time.
    std::atomic<qav::stream::Stream*> m_stream{nullptr};
    // The window handle the host gave init (may be null): the owner of the settings panel.
    void* m_sysHandle = nullptr;
    // Held by each host-side state change for its whole length (see lockForHostCall).
    qav::HostLock m_hostLock;
};
