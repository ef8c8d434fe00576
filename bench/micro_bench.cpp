// Micro-benchmarks of the streaming thread's own work, each beside what the C library needs
// for the same bytes: the refill of one slot (PCM copied, DSD byte-reversed) beside memcpy,
// and the silence fill beside memset; and one buffer switch with a host that returns at once.
// Beside them the position request of a time-info switch and the platform calls it is made of.
// bench/report.py turns the figures into ns per frame and ratios.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "asio/driver.h"
#include "asio/render_format.h"
#include "com/clsid.h"
#include "dac.h"
#include "ks/audio_pin.h"
#include "ks/enum_filters.h"
#include "ks/ks_guids.h"
#include "ks/position_request.h"
#include "ks/render_filter.h"
#include "stream/stream_words.h"
#include "stream/stream_words_simd.h"

namespace {

constexpr size_t kSlotWords = 16384 / 4;

// The host's two double buffers and one slot, as the streaming thread finds them: the refill
// reads one half (here half 1, F words after each buffer's start) of output buffers 0 and 1.
struct Refill {
    explicit Refill(size_t frames) : left(2 * frames), right(2 * frames), slot(kSlotWords) {
        for (size_t i = 0; i < 2 * frames; ++i) {
            left[i] = static_cast<uint32_t>(i * 0x9E3779B9u);
            right[i] = ~left[i];
        }
    }
    std::vector<uint32_t> left, right, slot;
};

void SetFrameCounters(benchmark::State& state, size_t frames) {
    // Time per frame: the inverse of the frame rate.
    state.counters["frame"] = benchmark::Counter(static_cast<double>(frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * 8));
}

template <void (*Copy)(uint32_t*, const uint32_t*, const uint32_t*, size_t)>
void BM_Refill(benchmark::State& state) {
    const size_t frames = static_cast<size_t>(state.range(0));
    Refill r(frames);
    for (auto _ : state) {
        Copy(r.slot.data(), r.left.data() + frames, r.right.data() + frames, frames);
        benchmark::DoNotOptimize(r.slot.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, frames);
}

// The same bytes in and out as a refill (2 x F words read, 2 x F words written), contiguous.
void BM_Memcpy(benchmark::State& state) {
    const size_t frames = static_cast<size_t>(state.range(0));
    Refill r(frames);
    for (auto _ : state) {
        std::memcpy(r.slot.data(), r.left.data(), frames * 8);
        benchmark::DoNotOptimize(r.slot.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, frames);
}

void BM_Silence(benchmark::State& state, uint32_t word) {
    const size_t frames = static_cast<size_t>(state.range(0));
    std::vector<uint32_t> slot(kSlotWords);
    for (auto _ : state) {
        qav::stream::FillSilence(slot.data(), word, frames);
        benchmark::DoNotOptimize(slot.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, frames);
}

void BM_Memset(benchmark::State& state) {
    const size_t frames = static_cast<size_t>(state.range(0));
    std::vector<uint32_t> slot(kSlotWords);
    for (auto _ : state) {
        std::memset(slot.data(), 0xAA, frames * 8);
        benchmark::DoNotOptimize(slot.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, frames);
}

void BM_SilencePcm(benchmark::State& state) { BM_Silence(state, qav::stream::kPcmSilenceWord); }
void BM_SilenceDsd(benchmark::State& state) { BM_Silence(state, qav::stream::kDsdSilenceWord); }

// ---- the buffer switch -------------------------------------------------------------------

// A host whose callbacks return at once; whether it asks for time information is chosen before
// createBuffers.
bool g_hostWantsTimeInfo = false;
void HostBufferSwitch(long, ASIOBool) {}
ASIOTime* HostBufferSwitchTimeInfo(ASIOTime* params, long, ASIOBool) { return params; }
void HostRateChanged(ASIOSampleRate) {}
long HostMessage(long selector, long value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioSupportsTimeInfo;
    if (selector == kAsioSupportsTimeInfo) return g_hostWantsTimeInfo;
    return 0;
}
ASIOCallbacks g_hostCallbacks = {HostBufferSwitch, HostRateChanged, HostMessage, HostBufferSwitchTimeInfo};

// doBufferSwitch runs on the streaming thread, right after a submission. Here the stream runs
// against the simulated DAC on its manual clock: the thread primes, submits its first write and
// then sleeps in its wait, since the write never completes; the pin is running, so the switch
// that this thread calls does all its work, the position request to the device included.
void BM_BufferSwitch(benchmark::State& state, bool timeInfo) {
    qavsim::Dac& dac = qavsim::Dac::instance();
    dac.reset();
    dac.setClock(qavsim::Clock::Manual);
    g_hostWantsTimeInfo = timeInfo;
    HRESULT hr = S_OK;
    CUnknown* object = ASIOQAV_DAC::CreateInstance(nullptr, &hr);
    IASIO* asio = nullptr;
    if (object) object->InnerQueryInterface(CLSID_QavAsio, reinterpret_cast<void**>(&asio));
    if (!asio) {
        state.SkipWithError("no driver object");
        return;
    }
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    if (!asio->init(nullptr) || asio->createBuffers(infos, 2, 1024, &g_hostCallbacks) != ASE_OK ||
        asio->start() != ASE_OK) {
        char text[128] = {};
        asio->getErrorMessage(text);
        state.SkipWithError(text[0] ? text : "the driver does not stream");
        asio->Release();
        return;
    }
    dac.waitForWrites(1, 1000);
    Sleep(50);  // the priming's last switch returns and the thread goes to its wait
    auto* driver = static_cast<ASIOQAV_DAC*>(asio);
    for (auto _ : state) {
        driver->doBufferSwitch();
    }
    // Let the writes complete so that the drain ends at once rather than at stop's time-out.
    dac.setClock(qavsim::Clock::Immediate);
    std::atomic<bool> stopped{false};
    std::thread pump([&] {
        while (!stopped.load()) {
            while (dac.completeNextWrite()) {}
            Sleep(1);
        }
    });
    asio->stop();
    stopped = true;
    pump.join();
    asio->disposeBuffers();
    asio->Release();
}

void BM_BufferSwitchPlain(benchmark::State& state) { BM_BufferSwitch(state, false); }
void BM_BufferSwitchTimeInfo(benchmark::State& state) { BM_BufferSwitch(state, true); }

// ---- the position request and what the platform needs for it ----------------------------

// A running render pin of the simulated DAC, opened through the KS classes as start opens it,
// with no stream: the benchmark thread is the only one that talks to the device.
class RunningPin {
public:
    RunningPin() {
        qavsim::Dac& dac = qavsim::Dac::instance();
        dac.reset();
        dac.setClock(qavsim::Clock::Manual);
        static const GUID categories[] = {qav::ks::kCategoryAudio, qav::ks::kCategoryRender};
        HRESULT hr = S_OK;
        m_enum = std::make_unique<CKsEnumFilters>(&hr);
        if (FAILED(m_enum->EnumFilters(eKsFilterTypeAudioRender, categories, 2, TRUE, FALSE, TRUE))) return;
        CKsFilter* first = nullptr;
        m_enum->m_listFilters.GetHead(&first);
        if (!first) return;
        qav::RenderFormat format = qav::BuildRenderFormat(44100.0, qav::stream::kPcmMode);
        m_pin = static_cast<CKsAudRenFilter*>(first)->CreateRenderPin(format.wfx(), FALSE);
        if (m_pin && FAILED(m_pin->SetState(KSSTATE_RUN))) m_pin = nullptr;
    }
    ~RunningPin() {
        if (m_pin) m_pin->ClosePin();
    }
    RunningPin(const RunningPin&) = delete;
    RunningPin& operator=(const RunningPin&) = delete;
    CKsAudPin* pin() const { return m_pin; }

private:
    std::unique_ptr<CKsEnumFilters> m_enum;  // owns the filter, which owns the pin
    CKsAudPin* m_pin = nullptr;
};

// The position request that brings its own event: a synchronous property request that creates,
// waits on and closes an event each time.
void BM_PositionOwnEvent(benchmark::State& state) {
    RunningPin running;
    if (!running.pin()) {
        state.SkipWithError("no running pin");
        return;
    }
    KSAUDIO_POSITION position{};
    for (auto _ : state) {
        if (FAILED(running.pin()->GetPosition(&position))) {
            state.SkipWithError("position request failed");
            break;
        }
        benchmark::DoNotOptimize(position);
    }
}

// The same request on an event and OVERLAPPED that the caller keeps: what the streaming thread
// and a host thread each use for every position they ask for.
void BM_PositionReusedEvent(benchmark::State& state) {
    RunningPin running;
    qav::ks::AudioPositionRequest request;
    if (!running.pin() || !request.IsReady()) {
        state.SkipWithError("no running pin");
        return;
    }
    KSAUDIO_POSITION position{};
    for (auto _ : state) {
        if (FAILED(running.pin()->GetPosition(&position, request))) {
            state.SkipWithError("position request failed");
            break;
        }
        benchmark::DoNotOptimize(position);
    }
}

// The floor under Wine: every call below is a round trip to wineserver, which on Windows is a
// system call of well under a microsecond. A request that the device answers at once resets
// and sets the caller's event (the simulated DAC does both, as the I/O manager does); one that
// brings its own event also creates and closes it, and waits on it.
void BM_SetEvent(benchmark::State& state) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) SetEvent(h);
    CloseHandle(h);
}

void BM_ResetEvent(benchmark::State& state) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (auto _ : state) ResetEvent(h);
    CloseHandle(h);
}

void BM_WaitSignalled(benchmark::State& state) {
    HANDLE h = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(h, 0));
    CloseHandle(h);
}

void BM_CreateCloseEvent(benchmark::State& state) {
    for (auto _ : state) CloseHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// What a switch needs beside the request: its time stamp. No server call, for comparison.
void BM_QueryPerformanceCounter(benchmark::State& state) {
    LARGE_INTEGER t;
    for (auto _ : state) {
        QueryPerformanceCounter(&t);
        benchmark::DoNotOptimize(t);
    }
}

}  // namespace

// Registered frame count by frame count, so that each copy runs right beside the library
// function it is compared with, under the same load of the machine. Timed by the wall clock:
// under Wine the thread CPU clock is too coarse to size the runs.
int main(int argc, char** argv) {
    using Fn = void (*)(benchmark::State&);
    const struct {
        const char* name;
        Fn fn;
    } perFrames[] = {
        {"BM_Memcpy", BM_Memcpy},
        {"BM_RefillPcm", BM_Refill<qav::stream::CopyPcmFrames>},
        {"BM_RefillDsd", BM_Refill<qav::stream::CopyDsdFrames>},
        // The form that processors without SSSE3 get.
        {"BM_RefillDsdSse2", BM_Refill<qav::stream::detail::CopyDsdFramesSse2>},
        {"BM_Memset", BM_Memset},
        {"BM_SilencePcm", BM_SilencePcm},
        {"BM_SilenceDsd", BM_SilenceDsd},
    };
    for (int64_t frames = 64; frames <= 2048; frames *= 2) {
        for (const auto& b : perFrames) benchmark::RegisterBenchmark(b.name, b.fn)->Arg(frames)->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_BufferSwitch", BM_BufferSwitchPlain)->UseRealTime();
    benchmark::RegisterBenchmark("BM_BufferSwitchTimeInfo", BM_BufferSwitchTimeInfo)->UseRealTime();
    for (auto [name, fn] : {std::pair<const char*, Fn>{"BM_PositionOwnEvent", BM_PositionOwnEvent},
                            {"BM_PositionReusedEvent", BM_PositionReusedEvent},
                            {"BM_SetEvent", BM_SetEvent},
                            {"BM_ResetEvent", BM_ResetEvent},
                            {"BM_WaitSignalled", BM_WaitSignalled},
                            {"BM_CreateCloseEvent", BM_CreateCloseEvent},
                            {"BM_QueryPerformanceCounter", BM_QueryPerformanceCounter}}) {
        benchmark::RegisterBenchmark(name, fn)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
