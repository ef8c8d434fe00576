// ASIOQAV_DAC: COM identity, lifetime, and the host queries answered from the object's state.
#include "asio/driver.h"

#include <cmath>
#include <cstring>
#include <new>

#include "asio/buffer_size_setting.h"
#include "asio/latency.h"
#include "asio/render_format.h"
#include "asio/sample_rate_setting.h"
#include "com/clsid.h"
#include "ks/render_filter.h"
#include "stream/stream.h"

ASIOQAV_DAC::ASIOQAV_DAC(IUnknown* pOuter) : CUnknown(pOuter) {
    m_bufferFrames = qav::ReadStoredBufferFrames();
    // A device keeps its rate when a host makes a new driver object (hosts that reset the
    // device do, and then adopt the rate the new object reports). init checks it against the
    // device.
    m_sampleRate = qav::ReadStoredSampleRate();
}

ASIOQAV_DAC::~ASIOQAV_DAC() {
    // The last reference is gone, so no host call of this object can still hold the lock for
    // long; on the streaming thread too the wait is bounded by that call's own bound.
    qav::HostLock::Guard held(m_hostLock, true);
    // The stream must be gone before the buffers it reads, and both before the memory. The
    // device goes last: hosts that probe with many short-lived objects would otherwise leave a
    // filter handle open per object.
    stop();
    disposeBuffers();
    releaseDevice();
    // The stream lives on while its thread does (a stop that gave it up, or a last Release
    // made inside the host's callback), with what it was handed.
    if (qav::stream::Stream* s = m_stream.exchange(nullptr)) s->Release();
}

CUnknown* ASIOQAV_DAC::CreateInstance(IUnknown* pOuter, HRESULT* /*phr*/) {
    return new (std::nothrow) ASIOQAV_DAC(pOuter);
}

HRESULT STDMETHODCALLTYPE ASIOQAV_DAC::QueryInterface(REFIID riid, void** ppv) {
    return GetOwner()->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE ASIOQAV_DAC::AddRef() { return GetOwner()->AddRef(); }

ULONG STDMETHODCALLTYPE ASIOQAV_DAC::Release() { return GetOwner()->Release(); }

HRESULT STDMETHODCALLTYPE ASIOQAV_DAC::InnerQueryInterface(REFIID riid, void** ppv) {
    if (IsEqualGUID(riid, CLSID_QavAsio)) return HandOutInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::InnerQueryInterface(riid, ppv);
}

// A host's null pointer is answered with ASE_InvalidParameter and nothing written, never a
// fault inside the host's process. The two operations without a result just write nothing.
void ASIOQAV_DAC::getDriverName(char* name) {
    if (!name) return;
    std::memcpy(name, qav::kDriverName, sizeof qav::kDriverName);
}

long ASIOQAV_DAC::getDriverVersion() { return qav::kDriverVersion; }

void ASIOQAV_DAC::getErrorMessage(char* string) {
    if (!string) return;
    // m_errorText is kErrorTextSize bytes and always terminated: at most the host's 124 go out.
    std::memcpy(string, m_errorText, std::strlen(m_errorText) + 1);
}

long ASIOQAV_DAC::channelsOf(bool input) const {
    CKsAudRenFilter* f = filter();
    if (!f) return qav::kChannelsPerDirection;
    if (input) return 0;
    const ULONG channels = f->MaxRenderChannels();
    return channels < static_cast<ULONG>(qav::kChannelsPerDirection) ? static_cast<long>(channels)
                                                                     : qav::kChannelsPerDirection;
}

ASIOError ASIOQAV_DAC::getChannels(long* numInputChannels, long* numOutputChannels) {
    if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
    // The device asked is the one init opened; an init on another thread must not close it
    // meanwhile.
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return ASE_InvalidMode;
    *numInputChannels = channelsOf(true);
    *numOutputChannels = channelsOf(false);
    return ASE_OK;
}

ASIOError ASIOQAV_DAC::getLatencies(long* inputLatency, long* outputLatency) {
    if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
    *inputLatency = qav::kInputLatency;
    // Before createBuffers from the size getBufferSize offers, after it from the created one.
    *outputLatency = qav::OutputLatency(hostBufferSize());
    return ASE_OK;
}

long ASIOQAV_DAC::hostSamples(long frames) const {
    // In DSD mode the host counts samples (bits); a buffer word carries 32 of them.
    return frames * sampleMode().samplesPerWord;
}

long ASIOQAV_DAC::hostBufferSize() const { return hostSamples(m_bufferFrames); }

long ASIOQAV_DAC::offeredBufferFrames() const { return m_pendingFrames ? m_pendingFrames : m_bufferFrames; }

ASIOError ASIOQAV_DAC::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) {
    if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
    long size = hostSamples(offeredBufferFrames());
    *minSize = size;
    *maxSize = size;
    *preferredSize = size;
    *granularity = 0;
    return ASE_OK;
}

bool ASIOQAV_DAC::isUsableSampleRate(ASIOSampleRate rate) {
    // "Any rate" stops where start could no longer turn it into the render format's 32-bit
    // rate: NaN, infinities, zero and negative rates have no meaning, and above the largest
    // 32-bit value the conversion would wrap (and far above it, be undefined).
    return std::isfinite(rate) && rate > 0.0 && rate <= qav::kMaxSampleRate;
}

bool ASIOQAV_DAC::deviceTakesRate(ASIOSampleRate rate) {
    // Before init, or after one that failed, nothing is known of the device: every usable
    // rate is accepted, as it always was.
    CKsAudRenFilter* f = filter();
    if (!f) return true;
    // Asked as start will ask: is there a render pin whose data ranges admit the render format
    // of this rate in the current mode (in DSD mode one sixty-fourth of the rate)? Hosts learn
    // the device's rates here, not from a start that fails.
    qav::RenderFormat format = qav::BuildRenderFormat(rate, sampleMode());
    return f->FindViablePin(format.wfx()) != nullptr;
}

ASIOError ASIOQAV_DAC::canSampleRate(ASIOSampleRate sampleRate) {
    // The device asked is the one init opened; an init on another thread must not close it
    // meanwhile.
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return ASE_InvalidMode;
    return isUsableSampleRate(sampleRate) && deviceTakesRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError ASIOQAV_DAC::getSampleRate(ASIOSampleRate* sampleRate) {
    if (!sampleRate) return ASE_InvalidParameter;
    *sampleRate = m_sampleRate;
    return ASE_OK;
}

ASIOError ASIOQAV_DAC::setSampleRate(ASIOSampleRate sampleRate) {
    // The rate and the time record are read by createBuffers and start.
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return ASE_InvalidMode;
    if (canSampleRate(sampleRate) != ASE_OK) return ASE_NoClock;  // the rate stays as it was
    // The rate last set is the one a later driver object starts with.
    qav::StoreSampleRate(sampleRate);
    m_rateFromSettings = false;
    if (sampleRate == m_sampleRate) return ASE_OK;
    m_sampleRate = sampleRate;
    setTimeFlags(kSampleRateChanged);
    m_timeRecord.timeInfo.sampleRate = sampleRate;
    if (streamThreadAlive()) m_stream.load()->SetRecordRate(sampleRate);
    // No sampleRateDidChange: it tells a host of a change it did not make, and hosts take it as
    // the device changing rate by itself (they reset it, and lose the rate they asked for).
    return ASE_OK;
}

ASIOError ASIOQAV_DAC::getClockSources(ASIOClockSource* clocks, long* numSources) {
    // *numSources is the room the host gave, in entries. The one source needs one; a host that
    // gave none is refused rather than told of an entry it has no room for.
    if (!clocks || !numSources || *numSources < 1) return ASE_InvalidParameter;
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    static_assert(sizeof qav::kClockName <= sizeof clocks[0].name, "clock name fits its record");
    std::memcpy(clocks[0].name, qav::kClockName, sizeof qav::kClockName);
    *numSources = 1;
    return ASE_OK;
}

ASIOError ASIOQAV_DAC::setClockSource(long reference) {
    if (reference != 0) return ASE_NotPresent;
    setTimeFlags(kClockSourceChanged);
    return ASE_OK;
}

ASIOError ASIOQAV_DAC::getChannelInfo(ASIOChannelInfo* info) {
    if (!info) return ASE_InvalidParameter;
    // The device and the buffers an init or a disposeBuffers on another thread may be freeing.
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return ASE_InvalidMode;
    long channel = info->channel;
    if (channel < 0 || channel >= channelsOf(info->isInput != 0)) return ASE_InvalidParameter;
    info->channelGroup = 0;
    info->isActive = ASIOFalse;
    info->type = sampleMode().sampleType;
    if (m_buffers && m_buffers->Names(info->isInput != 0, channel)) info->isActive = ASIOTrue;
    static_assert(sizeof qav::kChannelName <= sizeof info->name, "channel name fits its record");
    std::memcpy(info->name, qav::kChannelName, sizeof qav::kChannelName);
    return ASE_OK;
}

ASIOError ASIOQAV_DAC::future(long selector, void* opt) {
    switch (selector) {
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead: {
        // start copies the choice into the stream it makes.
        qav::HostLock::Guard held = lockForHostCall();
        if (!held) return ASE_InvalidMode;
        m_timeCodeEnabled = selector == kAsioEnableTimeCodeRead;
        if (qav::stream::Stream* s = m_stream.load()) s->SetTimeCode(m_timeCodeEnabled);
        return ASE_SUCCESS;
    }
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    case kAsioSetIoFormat: {
        if (!opt) return ASE_InvalidParameter;
        // createBuffers and start read the mode more than once; it must not change under them.
        qav::HostLock::Guard held = lockForHostCall();
        if (!held) return ASE_InvalidMode;
        // Stored as given: a value no sample mode names means PCM.
        m_ioFormat.store(static_cast<ASIOIoFormat*>(opt)->FormatType, std::memory_order_relaxed);
        // The word transform of a running stream follows at once.
        if (qav::stream::Stream* s = m_stream.load()) s->SetMode(sampleMode());
        return ASE_SUCCESS;
    }
    case kAsioGetIoFormat:
        if (!opt) return ASE_InvalidParameter;
        static_cast<ASIOIoFormat*>(opt)->FormatType = m_ioFormat.load(std::memory_order_relaxed);
        return ASE_SUCCESS;
    case kAsioCanDoIoFormat:
        return ASE_SUCCESS;
    case kAsioCanReportOverload:
        // The streaming thread tells a host that supports kAsioOverload of every write the
        // device had to wait for.
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}

// outputReady lets a driver send a half as soon as the host has filled it instead of at the next
// switch. Here nothing would come sooner: with one write in flight the filled half goes out the
// moment the device completes the write before it, whenever the host finished. So the driver
// says it does not have it, and hosts that ask first (most do) leave it out; "OK" would claim a
// latency that is not there.
ASIOError ASIOQAV_DAC::outputReady() { return ASE_NotPresent; }

void ASIOQAV_DAC::setErrorText(const char* text) {
    size_t length = std::strlen(text);
    if (length >= sizeof m_errorText) length = sizeof m_errorText - 1;
    std::memcpy(m_errorText, text, length);
    m_errorText[length] = '\0';
}

void ASIOQAV_DAC::setTimeFlags(unsigned long bits) {
    // A running stream shows them at its next switch; otherwise the next stream at its first.
    if (streamThreadAlive())
        m_stream.load()->AddTimeFlags(bits);
    else
        __atomic_fetch_or(&m_timeRecord.timeInfo.flags, bits, __ATOMIC_SEQ_CST);
}
