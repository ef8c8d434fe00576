/*
 * Plays the host's side of ASIO for the tests. The callbacks carry no context argument, so they
 * find their object through g_host, which the constructor sets and the destructor hands back to
 * the previous host. createBuffers() builds the records and keeps the output pointers; each buffer
 * switch then fills one half with a numbered pattern, records itself and raises the count that
 * waitForSwitches() polls. fillBeforeStart(), halfOneBefore() and DeviceWord() work from the same
 * pattern and count. The free functions at the end reach a driver through the registry and COM.
 */
#include "support/fake_host.h"

#include <gtest/gtest.h>
#include <objbase.h>

namespace qavtest {

namespace {
std::atomic<FakeHost*> g_host{nullptr};

// The record lives in this frame only.
__attribute__((noinline)) ASIOError CreateWithRecordOnStack(IASIO* driver, ASIOBufferInfo* infos, long count,
                                                            long size, const ASIOCallbacks& callbacks) {
    // noinline gives this copy a frame of its own, so the pointer passed to the driver is dead
    // once the call returns.
    ASIOCallbacks record = callbacks;
    return driver->createBuffers(infos, count, size, &record);
}

// Fills the stack below the caller with a pattern that no code address has.
__attribute__((noinline)) void OverwriteStack() {
    // volatile keeps the compiler from dropping writes that nothing reads.
    volatile uint8_t junk[8192];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xCC;
}
}  // namespace

// Plain C callbacks, as a host hands them over.
struct HostCallbacks {
    static void bufferSwitch(long index, ASIOBool) {
        if (FakeHost* h = g_host.load()) h->onBufferSwitch(index, false, nullptr);
    }
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool) {
        if (FakeHost* h = g_host.load()) h->onBufferSwitch(index, true, params);
        return params;
    }
    static void sampleRateDidChange(ASIOSampleRate rate) {
        if (FakeHost* h = g_host.load()) h->rateChanges.push_back(rate);
    }
    static long asioMessage(long selector, long value, void* message, double* opt) {
        FakeHost* h = g_host.load();
        return h ? h->onMessage(selector, value, message, opt) : 0;
    }
};

FakeHost::FakeHost(IASIO* driver, HostOptions options)
    : m_driver(driver), m_options(std::move(options)), m_previous(g_host.load()) {
    callbacks.bufferSwitch = HostCallbacks::bufferSwitch;
    callbacks.sampleRateDidChange = HostCallbacks::sampleRateDidChange;
    callbacks.asioMessage = HostCallbacks::asioMessage;
    // A host without time information leaves the member null, as some do.
    callbacks.bufferSwitchTimeInfo = m_options.timeInfo ? HostCallbacks::bufferSwitchTimeInfo : nullptr;
    g_host = this;
}

namespace {
// Any nonzero answer turns into timeInfo = true, which onMessage() reports as 1, so an answer of 2
// also comes out as 1.
HostOptions AnsweringTimeInfo(long answer) {
    HostOptions o;
    o.timeInfo = answer != 0;
    return o;
}
}  // namespace

// With a null driver, createBuffers() must not be called and positionInCallback must stay false,
// because both go through m_driver.
FakeHost::FakeHost(long timeInfoAnswer) : FakeHost(nullptr, AnsweringTimeInfo(timeInfoAnswer)) {}

FakeHost::~FakeHost() {
    FakeHost* self = this;
    // The exchange happens only while this host is still the current one; if a newer host has
    // taken over, g_host stays as it is.
    g_host.compare_exchange_strong(self, m_previous);
}

ASIOError FakeHost::createBuffers() {
    if (m_options.dsd) {
        ASIOIoFormat format{};
        format.FormatType = kASIODSDFormat;
        m_driver->future(kAsioSetIoFormat, &format);
    }
    m_infos.clear();
    for (long ch : m_options.inputs) m_infos.push_back({ASIOTrue, ch, {nullptr, nullptr}});
    for (long ch : m_options.outputs) m_infos.push_back({ASIOFalse, ch, {nullptr, nullptr}});
    ASIOSampleRate current = 0;
    // The rate is also set when the current one cannot be read.
    if (m_options.rate != 0 && (m_driver->getSampleRate(&current) != ASE_OK || current != m_options.rate))
        m_driver->setSampleRate(m_options.rate);
    // The size is passed in samples, and a 32-bit word holds 32 one-bit DSD samples: 64 words per
    // half become 2048.
    long size = m_options.dsd ? m_options.frames * 32 : m_options.frames;
    ASIOError e;
    if (m_options.recordOnStack) {
        e = CreateWithRecordOnStack(m_driver, m_infos.data(), static_cast<long>(m_infos.size()), size, callbacks);
        OverwriteStack();
    } else {
        e = m_driver->createBuffers(m_infos.data(), static_cast<long>(m_infos.size()), size, &callbacks);
    }
    m_outputs.clear();
    m_outputChannels.clear();
    // Later switches are compared with this count, so a pattern written into earlier buffers is
    // not taken for one in these.
    m_createdAfter = m_switches.load();
    m_filledAfter = -1;
    for (const ASIOBufferInfo& info : m_infos) {
        if (info.isInput) continue;
        // Half 1 is reached as buffers[0] + frames, which relies on the two halves lying next to
        // each other.
        m_outputs.push_back(static_cast<uint32_t*>(info.buffers[0]));
        m_outputChannels.push_back(info.channelNum);
    }
    return e;
}

void FakeHost::fillBeforeStart() {
    const size_t frames = static_cast<size_t>(m_options.frames);
    for (size_t b = 0; b < m_outputs.size(); ++b)
        for (size_t j = 0; j < frames; ++j) m_outputs[b][frames + j] = Pattern(kBeforeStart, m_outputChannels[b], j);
    m_filledAfter = m_switches.load();
}

// Example: buffers made after switch 3, then switches 4, 5 and 6 on halves 0, 1 and 0.
// halfOneBefore(7) gives 5; had fillBeforeStart() run after switch 6, m_filledAfter = 6 would be
// no older than 5 and the answer would be kBeforeStart.
int FakeHost::halfOneBefore(int firstSwitch) const {
    int last = -1;
    for (const SwitchRecord& r : records())
        if (r.number < firstSwitch && r.number > m_createdAfter && r.index == 1) last = r.number;
    // A fill before start after that switch (or with no switch since the buffers were made).
    if (m_filledAfter >= 0 && m_filledAfter < firstSwitch && m_filledAfter >= last) return kBeforeStart;
    return last;
}

// w is matched against channel numbers, not record positions: with outputs {1}, word 0 is silence.
// Pattern(2, 1, 5) is 0x80021005, which DSD expects as 0x05100280.
uint32_t FakeHost::DeviceWord(int n, int w, size_t j) const {
    for (long c : m_outputChannels)
        if (c == w) return m_options.dsd ? __builtin_bswap32(Pattern(n, c, j)) : Pattern(n, c, j);
    return m_options.dsd ? 0xAAAAAAAAu : 0u;
}

void FakeHost::onBufferSwitch(long index, bool timeInfo, const ASIOTime* time) {
    // Reading the count here and storing it at the end relies on switches arriving one at a time.
    int n = m_switches.load() + 1;
    size_t frames = static_cast<size_t>(m_options.frames);
    for (size_t b = 0; b < m_outputs.size(); ++b) {
        uint32_t* half = m_outputs[b] + static_cast<size_t>(index) * frames;
        for (size_t j = 0; j < frames; ++j) half[j] = Pattern(n, m_outputChannels[b], j);
    }
    SwitchRecord r{n, index, timeInfo, {}, GetCurrentThreadId()};
    if (time) r.time = *time;
    if (positionInCallback) {
        ASIOSamples pos;
        ASIOTimeStamp stamp;
        m_driver->getSamplePosition(&pos, &stamp);
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_records.push_back(r);
    }
    // Raised only after the record is stored, so once waitForSwitches(n) succeeds, records() holds
    // at least n entries.
    m_switches = n;
    // Called with m_lock released, so the hook may itself call records() or overloadsAfter().
    if (onSwitch) onSwitch(n);
}

long FakeHost::onMessage(long selector, long value, void* message, double* opt) {
    // Handled before the message log, which has no lock, because overloads come from the streaming
    // thread while a test may be reading.
    if (selector == kAsioOverload) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_overloadsAfter.push_back(m_switches.load());
        }
        ++m_overloads;
        return 0;
    }
    messages.push_back({selector, value, message, opt});
    messageThreads.push_back(GetCurrentThreadId());
    switch (selector) {
    case kAsioSelectorSupported:
        if (value == kAsioResetRequest) return m_options.supportsReset ? 1 : 0;
        if (value == kAsioBufferSizeChange) return m_options.supportsSizeChange ? 1 : 0;
        if (value == kAsioOverload) return m_options.supportsOverload ? 1 : 0;
        // Other selectors count as supported, kAsioSupportsTimeInfo included even with timeInfo
        // off; the refusal then comes as 0 to that question itself.
        return 1;
    case kAsioBufferSizeChange:
        return m_options.supportsSizeChange ? 1 : 0;
    case kAsioSupportsTimeInfo:
        return m_options.timeInfo ? 1 : 0;
    case kAsioResetRequest:
        // The request is only counted and accepted; acting on it is left to the test.
        ++m_resets;
        return 1;
    default:
        return 0;
    }
}

std::vector<int> FakeHost::overloadsAfter() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_overloadsAfter;
}

std::vector<SwitchRecord> FakeHost::records() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_records;
}

bool FakeHost::waitForSwitches(int n, DWORD timeoutMs) const {
    const DWORD t0 = GetTickCount();
    while (m_switches.load() < n) {
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (GetTickCount() - t0 > timeoutMs) return false;
        Sleep(1);
    }
    return true;
}

bool FindDriver(CLSID* clsid, std::wstring* inprocPath) {
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return false;
    bool found = false;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // Reset on each round, because RegEnumKeyExW replaces it with the length of the name it
        // returned.
        DWORD len = 256;
        if (RegEnumKeyExW(asio, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (lstrcmpiW(name, L"ASIO QAV_DAC Driver") != 0) continue;
        wchar_t text[64] = {};
        // One character is held back so that the zeroed array stays terminated even if the stored
        // value has no terminator.
        DWORD size = sizeof text - sizeof(wchar_t);
        HKEY key = nullptr;
        // Once the name has matched, any failure ends the search with false; *clsid may already be
        // written by then, *inprocPath is not.
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &key) != ERROR_SUCCESS) break;
        LONG rc = RegQueryValueExW(key, L"CLSID", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS || FAILED(CLSIDFromString(text, clsid))) break;
        std::wstring inproc = std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
        wchar_t path[MAX_PATH] = {};
        DWORD pathSize = sizeof path - sizeof(wchar_t);
        if (RegGetValueW(HKEY_CLASSES_ROOT, inproc.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &pathSize) !=
            ERROR_SUCCESS)
            break;
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) break;  // hosts check the file
        *inprocPath = path;
        found = true;
        break;
    }
    // Each way out of the loop is a break, so the key is closed here on success and failure alike.
    RegCloseKey(asio);
    return found;
}

// The caller owns the returned reference and must release it.
IASIO* CreateDriver(const CLSID& clsid) {
    void* p = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &p))) return nullptr;
    return static_cast<IASIO*>(p);
}

long OfferedBufferSize(IASIO* driver) {
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    EXPECT_EQ(minSize, preferred);
    EXPECT_EQ(maxSize, preferred);
    return preferred;
}

}  // namespace qavtest
