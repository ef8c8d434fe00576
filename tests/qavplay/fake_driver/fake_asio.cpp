// A stand-in ASIO driver for qavplay's end-to-end tests: an ideal device that plays the half
// named by each buffer switch right after it, so that what it captures is exactly what the
// host queued, in order. It can also misbehave as real drivers do (a failing init, a reset
// request mid-stream, an unusual sample type). Configured by environment variables:
//   QAVPLAY_FAKE_CAPTURE   file that the played halves are appended to (the buffer halves of
//                          every output, one after the other, as qavplay's --record writes)
//   QAVPLAY_FAKE_FRAMES    file that the played halves are appended to as interleaved frames
//                          (sample i of every output, then sample i + 1, ...)
//   QAVPLAY_FAKE_RESET_AT  after this many switches, ask for a reset (once per process)
//   QAVPLAY_FAKE_SIZE_CHANGE_AT  after this many switches, double the buffer size and send
//                          kAsioBufferSizeChange (once per process)
//   QAVPLAY_FAKE_RATES     the only PCM rates canSampleRate accepts, "44100,48000" (default: any)
//   QAVPLAY_FAKE_TYPE      PCM sample type of the outputs (default 18, Int32LSB)
//   QAVPLAY_FAKE_INIT_FAIL init fails with the text "fake device is unplugged"
#include "abi/asio_abi.h"

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// {6E0F3A52-8C1D-4B7E-9A43-2D5C71B0E9F4}
const CLSID kFakeClsid = {0x6e0f3a52, 0x8c1d, 0x4b7e, {0x9a, 0x43, 0x2d, 0x5c, 0x71, 0xb0, 0xe9, 0xf4}};
constexpr long kOutputs = 4, kInputs = 2;
// Both are samples per buffer half. A DSD sample is one bit, so 2048 of them take 256 bytes per
// output.
constexpr long kPcmFrames = 256, kDsdSamples = 2048;

// Counts live FakeAsio objects for DllCanUnloadNow.
std::atomic<long> g_objects{0};
// Global rather than a member, so that a driver object created again after the reset does not ask
// for another one.
std::atomic<bool> g_resetSent{false};
std::atomic<bool> g_sizeChangeSent{false};

// An unset or empty variable gives the fallback, but text that is not a number gives 0. A switch
// such as QAVPLAY_FAKE_INIT_FAIL therefore needs a nonzero number to take effect.
long envLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// The host picks the format and rate, calls createBuffers, then start, which runs the switch
// thread until stop. That thread calls the host and records what it queued; disposeBuffers joins
// it and writes the recording out. Callbacks run on the switch thread, so they must not call stop
// or disposeBuffers: a thread cannot join itself.
class FakeAsio : public IASIO {
public:
    FakeAsio() { ++g_objects; }
    // Disposing first joins the switch thread, which uses the members about to be destroyed, and
    // writes out any capture still held.
    virtual ~FakeAsio() {
        disposeBuffers();
        --g_objects;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // ASIO hosts pass the driver's class id as the interface id, so both ids lead to the same
        // object.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, kFakeClsid)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the member is gone after delete.
        ULONG n = --m_refs;
        if (!n) delete this;
        return n;
    }

    ASIOBool init(void*) override {
        if (envLong("QAVPLAY_FAKE_INIT_FAIL", 0)) {
            std::strcpy(m_error, "fake device is unplugged");
            return ASIOFalse;
        }
        return ASIOTrue;
    }
    void getDriverName(char* name) override { std::strcpy(name, "qavplay fake"); }
    long getDriverVersion() override { return 1; }
    void getErrorMessage(char* text) override { std::strcpy(text, m_error); }
    ASIOError start() override {
        // Needs the callbacks that createBuffers stores, and refuses a second start while the
        // thread is running.
        if (!m_callbacks || m_running) return ASE_NotPresent;
        // Must be cleared before the thread exists, or a start after an earlier stop would end at
        // once.
        m_stop = false;
        m_running = true;
        m_thread = std::thread([this] { run(); });
        return ASE_OK;
    }
    // Returns once the thread has finished its current sleep, callback and capture, so no callback
    // comes after it. Calling it with nothing running does no harm, which disposeBuffers relies
    // on.
    ASIOError stop() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        m_running = false;
        return ASE_OK;
    }
    ASIOError getChannels(long* in, long* out) override {
        *in = kInputs, *out = kOutputs;
        return ASE_OK;
    }
    ASIOError getLatencies(long* in, long* out) override {
        *in = *out = size();
        return ASE_OK;
    }
    // Minimum, maximum and preferred are equal, so there is a single size to choose, the one
    // createBuffers checks for.
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferred, long* granularity) override {
        *minSize = *maxSize = *preferred = size();
        *granularity = 0;
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate rate) override {
        if (rate <= 0) return ASE_NoClock;
        const char* rates = std::getenv("QAVPLAY_FAKE_RATES");
        // The list restricts PCM rates alone; in DSD mode any positive rate passes.
        if (!rates || !*rates || m_dsd) return ASE_OK;
        // Walks the comma-separated list. With "44100,48000" and a rate of 48000, the first number
        // does not match, p moves past the comma, and the second does.
        for (const char* p = rates; *p;) {
            char* end = nullptr;
            const double r = std::strtod(p, &end);
            // No number could be read here; without this break p would stay put and the loop would
            // not end.
            if (end == p) break;
            if (r == rate) return ASE_OK;
            p = *end == ',' ? end + 1 : end;
        }
        return ASE_NoClock;
    }
    ASIOError getSampleRate(ASIOSampleRate* rate) override {
        *rate = m_rate;
        return ASE_OK;
    }
    // A refused rate leaves the old one in place. The switch thread works out its period as it
    // starts, so a change made while it runs shows at the next start.
    ASIOError setSampleRate(ASIOSampleRate rate) override {
        if (canSampleRate(rate) != ASE_OK) return ASE_NoClock;
        m_rate = rate;
        return ASE_OK;
    }
    // Writes one entry without reading the incoming count, so the array needs room for at least
    // one. Its index stays 0, the reference setClockSource accepts.
    ASIOError getClockSources(ASIOClockSource* clocks, long* count) override {
        std::memset(clocks, 0, sizeof *clocks);
        clocks->associatedChannel = clocks->associatedGroup = -1;
        clocks->isCurrentSource = ASIOTrue;
        std::strcpy(clocks->name, "Internal");
        *count = 1;
        return ASE_OK;
    }
    ASIOError setClockSource(long reference) override { return reference == 0 ? ASE_OK : ASE_NotPresent; }
    ASIOError getSamplePosition(ASIOSamples* pos, ASIOTimeStamp* time) override {
        pos->hi = pos->lo = 0;
        time->hi = time->lo = 0;
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override {
        const long count = info->isInput ? kInputs : kOutputs;
        if (info->channel < 0 || info->channel >= count) return ASE_InvalidParameter;
        info->isActive = ASIOFalse;
        info->channelGroup = 0;
        // The type follows the current format, so a host must ask again after switching between
        // PCM and DSD.
        info->type = m_dsd ? ASIOSTDSDInt8MSB1 : envLong("QAVPLAY_FAKE_TYPE", ASIOSTInt32LSB);
        std::snprintf(info->name, sizeof info->name, "%s %ld", info->isInput ? "In" : "Out", info->channel);
        return ASE_OK;
    }
    ASIOError createBuffers(ASIOBufferInfo* infos, long count, long bufferSize, ASIOCallbacks* callbacks) override {
        // The size must be the current one. After a size change the host has to call getBufferSize
        // again, or its old value is refused.
        if (bufferSize != size() || count < 1) return ASE_InvalidMode;
        // Bytes in one half of one output: 2048 / 8 = 256 for DSD, 256 * 4 = 1024 for the default
        // PCM type.
        m_halfBytes = m_dsd ? size_t(bufferSize) / 8 : size_t(bufferSize) * sampleBytes();
        for (long i = 0; i < count; ++i) {
            if (infos[i].isInput || infos[i].channelNum < 0 || infos[i].channelNum >= kOutputs) {
                // Drops the buffers made for earlier entries, so a failed call leaves none behind.
                disposeBuffers();
                return ASE_InvalidParameter;
            }
            // Both halves share one zeroed allocation. When m_buffers grows, the inner vectors are
            // moved and their storage stays where it is, so pointers already given to the host
            // remain valid.
            m_buffers.emplace_back(2 * m_halfBytes);
            infos[i].buffers[0] = m_buffers.back().data();
            infos[i].buffers[1] = m_buffers.back().data() + m_halfBytes;
        }
        // Keeps the pointer and not a copy, so the host's struct must outlive the buffers.
        m_callbacks = callbacks;
        // The host's answer decides which of the two switch callbacks run() uses.
        m_timeInfo = callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
        return ASE_OK;
    }
    ASIOError disposeBuffers() override {
        // The thread has to be stopped first, since it appends to the captures and reads the
        // buffers and callbacks released below.
        stop();
        append("QAVPLAY_FAKE_CAPTURE", m_capture);
        append("QAVPLAY_FAKE_FRAMES", m_frames);
        m_buffers.clear();
        m_callbacks = nullptr;
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    // Success here is ASE_SUCCESS, a different value from the ASE_OK of the other methods.
    ASIOError future(long selector, void* opt) override {
        ASIOIoFormat* format = static_cast<ASIOIoFormat*>(opt);
        switch (selector) {
        case kAsioCanDoIoFormat:
            return format->FormatType == kASIOPCMFormat || format->FormatType == kASIODSDFormat ? ASE_SUCCESS
                                                                                                : ASE_NotPresent;
        case kAsioSetIoFormat:
            if (format->FormatType != kASIOPCMFormat && format->FormatType != kASIODSDFormat) return ASE_NotPresent;
            // Changes what size(), getChannelInfo and capture() go by, so the format has to be set
            // before createBuffers.
            m_dsd = format->FormatType == kASIODSDFormat;
            return ASE_SUCCESS;
        case kAsioGetIoFormat:
            format->FormatType = m_dsd ? kASIODSDFormat : kASIOPCMFormat;
            return ASE_SUCCESS;
        default:
            return ASE_NotPresent;
        }
    }
    ASIOError outputReady() override { return ASE_NotPresent; }

private:
    long size() const { return m_dsd ? kDsdSamples : m_pcmFrames.load(); }
    // Appends, so the sessions before and after a reset end up in one file in order. The bytes are
    // cleared even when no file is named, which keeps a second dispose from writing them twice.
    static void append(const char* variable, std::vector<uint8_t>& bytes) {
        const char* path = std::getenv(variable);
        if (!bytes.empty() && path) {
            if (std::FILE* f = std::fopen(path, "ab")) {
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
        }
        bytes.clear();
    }
    // Has to agree with the type getChannelInfo reports; types not listed count as 4 bytes.
    size_t sampleBytes() const {
        switch (envLong("QAVPLAY_FAKE_TYPE", ASIOSTInt32LSB)) {
        case ASIOSTInt16LSB: return 2;
        case ASIOSTInt24LSB: return 3;
        case ASIOSTFloat64LSB: return 8;
        default: return 4;
        }
    }
    // Records one half in two layouts. For outputs A and B, m_capture gets all of A's half and
    // then all of B's, while m_frames gets A's first sample, B's first, A's second and so on.
    void capture(int half) {
        for (auto& b : m_buffers) m_capture.insert(m_capture.end(), b.begin() + half * long(m_halfBytes),
                                                   b.begin() + (half + 1) * long(m_halfBytes));
        // In DSD the smallest unit that can be interleaved is a byte, which holds eight samples.
        const size_t unit = m_dsd ? 1 : sampleBytes();
        for (size_t at = 0; at < m_halfBytes; at += unit)
            for (auto& b : m_buffers) {
                const uint8_t* p = b.data() + half * m_halfBytes + at;
                m_frames.insert(m_frames.end(), p, p + unit);
            }
    }
    void run() {
        const long resetAt = envLong("QAVPLAY_FAKE_RESET_AT", 0);
        const long sizeChangeAt = envLong("QAVPLAY_FAKE_SIZE_CHANGE_AT", 0);
        const double periodMs = 1000.0 * size() / m_rate;
        // Rounds to whole milliseconds but not below 1: 256 frames at 44100 Hz last 5.8 ms and
        // sleep 6, and 2048 DSD samples at 2822400 Hz last 0.73 ms and sleep 1.
        const DWORD sleepMs = periodMs < 1.5 ? 1 : DWORD(periodMs + 0.5);
        // As the real driver: every half the host fills plays once, in order, from the first
        // switch on; what the halves held before start is not played.
        long index = 0, switches = 0;
        ASIOTime time{};
        while (!m_stop) {
            Sleep(sleepMs);
            if (m_timeInfo) m_callbacks->bufferSwitchTimeInfo(&time, index, ASIOFalse);
            else m_callbacks->bufferSwitch(index, ASIOFalse);
            // Taken as soon as the callback returns, so the host must have filled the half by
            // then.
            capture(int(index));
            index ^= 1;
            // The count is 1 after the first switch, so an unset variable, which gives 0, does not
            // match. The flag is exchanged only once the count matches.
            if (++switches == resetAt && !g_resetSent.exchange(true))
                m_callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            // As a settings panel does: the new size applies to the next createBuffers.
            if (switches == sizeChangeAt && !g_sizeChangeSent.exchange(true)) {
                // The running buffers keep their m_halfBytes; just size() changes, from 256 to 512
                // in PCM mode.
                m_pcmFrames = 2 * kPcmFrames;
                m_callbacks->asioMessage(kAsioBufferSizeChange, m_pcmFrames, nullptr, nullptr);
            }
        }
    }

    // Starts at 1, a reference that belongs to whoever created the object.
    std::atomic<ULONG> m_refs{1};
    char m_error[124] = "";
    double m_rate = 44100;
    bool m_dsd = false;
    bool m_timeInfo = false;
    bool m_running = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    ASIOCallbacks* m_callbacks = nullptr;
    size_t m_halfBytes = 0;
    std::vector<std::vector<uint8_t>> m_buffers;
    // Filled by the switch thread and written out by disposeBuffers after the join, so it needs no
    // lock.
    std::vector<uint8_t> m_capture;
    std::vector<uint8_t> m_frames;
    // Atomic because the switch thread changes it while host threads may be asking for the size.
    std::atomic<long> m_pcmFrames{kPcmFrames};
};

// The one factory is a static object that is not counted, so AddRef and Release return fixed
// numbers and nothing deletes it.
class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        FakeAsio* object = new FakeAsio;
        HRESULT hr = object->QueryInterface(riid, ppv);
        // Gives up the creator's reference. After a successful query the count goes from 2 to 1
        // and the caller owns the object; after a failed one it goes from 1 to 0 and the object is
        // deleted.
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(clsid, kFakeClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
