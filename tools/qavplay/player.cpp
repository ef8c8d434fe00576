#include "player.h"

#include "asio_text.h"
#include "channel_pick.h"
#include "console.h"
#include "driver_loader.h"
#include "hints.h"
#include "host_messages.h"
#include "playback.h"
#include "sample_encode.h"
#include "switch_stats.h"
#include "tone.h"

#include <io.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace qavplay {
namespace {

constexpr double kRingSeconds = 0.5;       // how far the reader thread runs ahead
constexpr size_t kMinRingBlocks = 4;
constexpr size_t kMaxRingBytes = 64u << 20;
constexpr DWORD kPollMs = 100;             // the host thread's look at the stream
constexpr DWORD kTerminalProgressMs = 200;
constexpr DWORD kPlainProgressMs = 1000;
constexpr DWORD kRingFillTimeoutMs = 5000;
constexpr DWORD kSilentDriverMs = 2000;    // no switch for this long (plus 4 periods): the driver is stuck
constexpr unsigned kMaxRestarts = 5;        // resets and buffer-size changes in one play

// Read at start-up, so that the buffer switch never runs a guarded static initialisation.
const LONGLONG g_qpcFrequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}();

uint64_t nowMicros() {
    const LONGLONG frequency = g_qpcFrequency;
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return uint64_t(t.QuadPart / frequency) * 1000000u + uint64_t(t.QuadPart % frequency) * 1000000u / uint64_t(frequency);
}

// The buffers and the pipeline of one stream, from createBuffers to disposeBuffers. The
// callbacks reach it through g_session, which is set after the pipeline exists and cleared
// only after disposeBuffers. The driver outlives it when only the buffer size changes.
struct Session {
    long bufferSize = 0;
    double periodUs = 0;
    long outputLatency = 0;  // as reported once the buffers exist; -1 when not
    std::vector<ASIOBufferInfo> buffers;
    std::vector<void*> halves[2];
    std::unique_ptr<BlockRing> ring;
    std::unique_ptr<BlockRenderer> renderer;
    std::unique_ptr<Consumer> consumer;
    std::unique_ptr<Feeder> feeder;
    SwitchStats* stats = nullptr;
    bool buffersCreated = false;
    bool started = false;
};

HostRequests g_requests;
std::atomic<Session*> g_session{nullptr};
// The rate a driver last announced through sampleRateDidChange (0: none). A new rate that is
// not the one playing (an external clock took over) is handled like a reset request.
std::atomic<double> g_announcedRate{0};

// The buffer switch, on the driver's thread: measure, then copy one ready block.
void onSwitch(long index) {
    Session* s = g_session.load(std::memory_order_acquire);
    if (!s || (index != 0 && index != 1)) return;
    if (g_requests.resyncPending.exchange(false)) s->stats->restartInterval();
    s->stats->record(nowMicros());
    s->consumer->fill(s->halves[index].data());
}

void cbBufferSwitch(long index, ASIOBool) { onSwitch(index); }
ASIOTime* cbBufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool) {
    onSwitch(index);
    return time;
}
void cbSampleRateDidChange(ASIOSampleRate rate) { g_announcedRate.store(rate); }
long cbAsioMessage(long selector, long value, void*, double*) {
    return answerAsioMessage(selector, value, g_requests);
}
ASIOCallbacks g_callbacks = {cbBufferSwitch, cbSampleRateDidChange, cbAsioMessage, cbBufferSwitchTimeInfo};

std::string driverError(IASIO* asio, const std::string& what, ASIOError e) {
    const std::string message = driverMessage(asio);
    std::string text = what + " failed with " + asioErrorName(e);
    if (!message.empty()) text += " (driver says: " + message + ")";
    return text;
}

class Player {
public:
    Player(const Options& options, const DriverEntry& entry) : m_options(options), m_entry(entry) {}
    int run();

private:
    // What happens after a stream ends before the source does.
    enum class Restart { None, Reload, Resize };

    bool openSource(std::string& error);
    // Loads the driver and sets it up for the source: outputs, I/O format, rate, sample type.
    bool openDriver(std::string& error);
    bool chooseOutputs(long outputs, std::string& error);
    // Buffers at the size asked for (or the driver's own after it changed it) and the pipeline.
    bool createPipeline(Session& s, std::string& error);
    bool startStream(Session& s, std::string& error);
    void tearDown(Session& s);
    void progress(Session& s, bool final);
    double playedSeconds(const Session& s) const;
    double unitsToSeconds(uint64_t units) const;

    const Options& m_options;
    const DriverEntry& m_entry;
    std::unique_ptr<Source> m_source;
    AsioDriver m_driver;
    std::vector<long> m_channels;  // the outputs played to
    ASIOSampleType m_type = ASIOSTInt32LSB;
    bool m_driverReportsOverloads = false;  // future(kAsioCanReportOverload) succeeded
    bool m_driverSize = false;     // the driver changed its buffer size: --buffer no longer applies
    std::unique_ptr<SwitchStats> m_stats;  // the whole play, across resets and buffer-size changes
    std::FILE* m_record = nullptr;
    uint64_t m_recordBytes = 0;    // of the blocks that were played, over every stream so far
    uint64_t m_startUnits = 0;     // where this stream began in the source (after a restart)
    double m_stopMs = 0;
    bool m_terminal = false;
    uint64_t m_lastProgress = 0;
};

bool Player::openSource(std::string& error) {
    if (!m_options.file.empty()) {
        m_source = openAudioFile(m_options.file, error);
        if (!m_source) {
            error = m_options.file + ": " + error;
            return false;
        }
    } else if (m_options.toneHz > 0) {
        m_source = makeSineSource(m_options.toneHz, m_options.rate, 1, 0);
    } else {
        m_source = makeDsdToneSource(m_options.dsdToneHz, 44100.0 * m_options.dsdMultiple, 1, 0);
    }
    if (m_options.seconds > 0) {
        const SourceFormat& f = m_source->format();
        double units = m_options.seconds * f.rate / (f.kind == SourceKind::Dsd ? 8 : 1);
        m_source->limit(uint64_t(std::ceil(units)));
    }
    if (!m_options.sourceChannels.empty()) {
        m_source = pickChannels(std::move(m_source), m_options.sourceChannels, error);
        if (!m_source) {
            error = m_options.file + ": " + error;
            return false;
        }
    }
    return true;
}

bool Player::chooseOutputs(long outputs, std::string& error) {
    const uint32_t sourceChannels = m_source->format().channels;
    m_channels = m_options.channels;
    if (m_channels.empty()) {
        // The first two outputs, a stereo DAC's: a source with more channels names what to play.
        for (long c = 0; c < (outputs < 2 ? outputs : 2); ++c) m_channels.push_back(c);
    }
    for (long c : m_channels)
        if (c >= outputs) {
            error = "output channel " + std::to_string(c) + " does not exist (the driver has " +
                    std::to_string(outputs) + ")";
            return false;
        }
    if (m_channels.empty()) {
        error = "the driver has no outputs";
        return false;
    }
    const size_t chosen = m_channels.size();
    if (sourceChannels == 1 || sourceChannels == chosen) return true;  // mono plays on every output
    const std::string outputsText = std::to_string(chosen) + (chosen == 1 ? " output is" : " outputs are");
    if (sourceChannels > chosen) {
        std::vector<long> example;
        for (size_t c = 1; c <= chosen; ++c) example.push_back(long(c));
        error = (m_options.file.empty() ? "" : m_options.file + ": ") + "the source has " +
                std::to_string(sourceChannels) + " channels and " + outputsText + " chosen" +
                (m_options.channels.empty() ? " (the first ones)" : "") +
                ": name the source channels to play with --source-channels (e.g. --source-channels " +
                channelList(example) + "), or more outputs with --channels";
    } else {
        error = "--channels names " + std::to_string(chosen) + " outputs for a source of " +
                std::to_string(sourceChannels) + " channels";
    }
    return false;
}

bool Player::openDriver(std::string& error) {
    if (!m_driver.load(m_entry, error)) return false;
    IASIO* asio = m_driver.get();
    const SourceFormat& f = m_source->format();
    const bool dsd = f.kind == SourceKind::Dsd;
    // A driver that does not say so never sends kAsioOverload: its count would mean nothing.
    m_driverReportsOverloads = asio->future(kAsioCanReportOverload, nullptr) == ASE_SUCCESS;

    long inputs = 0, outputs = 0;
    ASIOError e = asio->getChannels(&inputs, &outputs);
    if (e != ASE_OK) return error = driverError(asio, "getChannels", e), false;
    if (!chooseOutputs(outputs, error)) return false;

    ASIOIoFormat format{};
    if (dsd) {
        format.FormatType = kASIODSDFormat;
        if (asio->future(kAsioCanDoIoFormat, &format) != ASE_SUCCESS) {
            error = "the driver does not play native DSD";
            return false;
        }
        if ((e = asio->future(kAsioSetIoFormat, &format)) != ASE_SUCCESS)
            return error = driverError(asio, "selecting the DSD format", e), false;
    } else {
        // A driver left in DSD mode by an earlier host is put back to PCM; one that knows
        // no I/O formats is PCM anyway.
        format.FormatType = kASIOFormatInvalid;
        if (asio->future(kAsioGetIoFormat, &format) == ASE_SUCCESS && format.FormatType != kASIOPCMFormat) {
            format.FormatType = kASIOPCMFormat;
            asio->future(kAsioSetIoFormat, &format);
        }
    }

    if (asio->canSampleRate(f.rate) != ASE_OK) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f Hz", f.rate);
        const std::string message = driverMessage(asio);
        error = std::string("the driver cannot play at ") + text + "; it takes " + acceptedRates(asio, dsd) +
                (message.empty() ? "" : " (driver says: " + message + ")");
        return false;
    }
    ASIOSampleRate current = 0;
    if (asio->getSampleRate(&current) != ASE_OK || current != f.rate) {
        if ((e = asio->setSampleRate(f.rate)) != ASE_OK)
            return error = driverError(asio, "setSampleRate", e) + "; it takes " + acceptedRates(asio, dsd), false;
    }

    for (size_t i = 0; i < m_channels.size(); ++i) {
        ASIOChannelInfo info{};
        info.channel = m_channels[i];
        info.isInput = ASIOFalse;
        if ((e = asio->getChannelInfo(&info)) != ASE_OK) return error = driverError(asio, "getChannelInfo", e), false;
        if (i == 0) m_type = info.type;
        else if (info.type != m_type) {
            error = "the chosen outputs have different sample types";
            return false;
        }
    }
    const bool typeOk = dsd ? (m_type == ASIOSTDSDInt8MSB1 || m_type == ASIOSTDSDInt8LSB1)
                            : (!isDsdType(m_type) && sampleBytes(m_type) != 0);
    if (!typeOk) {
        error = std::string("the driver's sample type ") + sampleTypeName(m_type) + " (" + std::to_string(m_type) +
                ") is not one qavplay can send for " + (dsd ? "DSD" : "PCM");
        return false;
    }
    return true;
}

bool Player::createPipeline(Session& s, std::string& error) {
    IASIO* asio = m_driver.get();
    const SourceFormat& f = m_source->format();
    const bool dsd = f.kind == SourceKind::Dsd;
    ASIOError e;
    // A change announced from here on is one these buffers do not have.
    g_requests.bufferSizeChanged.store(false);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if ((e = asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity)) != ASE_OK)
        return error = driverError(asio, "getBufferSize", e), false;
    s.bufferSize = m_options.bufferSize && !m_driverSize ? m_options.bufferSize : preferred;
    const long n = s.bufferSize;
    bool sizeOk = n >= minSize && n <= maxSize && n > 0;
    if (sizeOk && n != preferred) {
        if (granularity == -1) sizeOk = (n & (n - 1)) == 0;  // powers of two
        else if (granularity > 0) sizeOk = (n - minSize) % granularity == 0;
        else sizeOk = false;
    }
    if (!sizeOk) {
        error = "buffer size " + std::to_string(n) + " is not one the driver offers (min " + std::to_string(minSize) +
                ", max " + std::to_string(maxSize) + ", preferred " + std::to_string(preferred) + ", granularity " +
                std::to_string(granularity) + ")";
        return false;
    }
    if (dsd && n % 8 != 0) {
        error = "DSD buffer size " + std::to_string(n) + " is not a whole number of bytes";
        return false;
    }

    s.renderer = std::make_unique<BlockRenderer>(*m_source, m_type, uint32_t(m_channels.size()), n);
    s.periodUs = double(n) * 1e6 / f.rate;
    size_t blocks = size_t(std::ceil(kRingSeconds * 1e6 / s.periodUs));
    if (blocks < kMinRingBlocks) blocks = kMinRingBlocks;
    if (blocks * s.renderer->blockBytes() > kMaxRingBytes) blocks = kMaxRingBytes / s.renderer->blockBytes();
    if (blocks < 2) {
        error = "the buffers are too large";
        return false;
    }
    s.ring = std::make_unique<BlockRing>(s.renderer->blockBytes(), blocks);
    if (!m_stats) m_stats = std::make_unique<SwitchStats>(s.periodUs);
    else m_stats->setNominal(s.periodUs);
    s.stats = m_stats.get();

    s.buffers.resize(m_channels.size());
    for (size_t i = 0; i < m_channels.size(); ++i) s.buffers[i] = ASIOBufferInfo{ASIOFalse, m_channels[i], {nullptr, nullptr}};
    if ((e = asio->createBuffers(s.buffers.data(), long(s.buffers.size()), n, &g_callbacks)) != ASE_OK)
        return error = driverError(asio, "createBuffers", e), false;
    s.buffersCreated = true;
    for (const ASIOBufferInfo& b : s.buffers) {
        if (!b.buffers[0] || !b.buffers[1]) {
            error = "the driver returned a null buffer";
            return false;
        }
        s.halves[0].push_back(b.buffers[0]);
        s.halves[1].push_back(b.buffers[1]);
    }
    long inLatency = 0;
    if (asio->getLatencies(&inLatency, &s.outputLatency) != ASE_OK) s.outputLatency = -1;
    s.feeder = std::make_unique<Feeder>(*s.renderer, *s.ring, m_record);
    s.consumer = std::make_unique<Consumer>(*s.ring, s.feeder->endOfData(), m_type, uint32_t(m_channels.size()),
                                            s.renderer->halfBytes(), Consumer::tailSwitches(s.outputLatency, n));
    return true;
}

bool Player::startStream(Session& s, std::string& error) {
    IASIO* asio = m_driver.get();
    s.feeder->start();
    // Start with a full ring, so that the first switches find their blocks.
    for (DWORD waited = 0; s.ring->filled() < s.ring->capacity() && !s.feeder->endOfData().load(); waited += 5) {
        if (waited >= kRingFillTimeoutMs) {
            error = "the source does not deliver data";
            return false;
        }
        Sleep(5);
    }
    // Both halves start silent: the first switch after start fills half 0 with the first
    // block, and the driver sends every half from that switch on, so a block put into a half
    // before start would be overwritten unsent.
    for (int h = 0; h < 2; ++h)
        for (size_t c = 0; c < m_channels.size(); ++c)
            fillSilence(m_type, static_cast<uint8_t*>(s.halves[h][c]), s.renderer->halfBytes());
    g_requests.resyncPending.store(false);
    g_session.store(&s, std::memory_order_release);

    std::printf("output latency %ld samples; starting\n", s.outputLatency);
    std::fflush(stdout);
    ASIOError e = asio->start();
    if (e != ASE_OK) return error = driverError(asio, "start", e), false;
    s.started = true;
    return true;
}

void Player::tearDown(Session& s) {
    IASIO* asio = m_driver.get();
    if (asio && s.started) {
        const uint64_t t0 = nowMicros();
        asio->stop();
        m_stopMs = double(nowMicros() - t0) / 1000.0;
        s.started = false;
    }
    if (asio && s.buffersCreated) {
        asio->disposeBuffers();
        s.buffersCreated = false;
    }
    // No switch may come in after disposeBuffers; only now the pipeline may go.
    g_session.store(nullptr, std::memory_order_release);
    if (s.feeder) s.feeder->stop();
}

double Player::unitsToSeconds(uint64_t units) const {
    const SourceFormat& f = m_source->format();
    return double(units) * (f.kind == SourceKind::Dsd ? 8 : 1) / f.rate;
}

double Player::playedSeconds(const Session& s) const {
    const SourceFormat& f = m_source->format();
    double units = double(m_startUnits);
    if (s.consumer) units += double(s.consumer->blocksPlayed()) * double(s.renderer->unitsPerBlock());
    if (!f.endless && units > double(f.length)) units = double(f.length);
    return units * (f.kind == SourceKind::Dsd ? 8 : 1) / f.rate;
}

void Player::progress(Session& s, bool final) {
    const uint64_t now = nowMicros();
    const DWORD every = m_terminal ? kTerminalProgressMs : kPlainProgressMs;
    if (!final && now - m_lastProgress < every * 1000ull) return;
    m_lastProgress = now;
    const SourceFormat& f = m_source->format();
    char total[32] = "--";
    if (!f.endless) std::snprintf(total, sizeof total, "%.2f s", unitsToSeconds(f.length));
    char line[160];
    std::snprintf(line, sizeof line, "%.2f s of %s, %llu buffer switches, %llu late", playedSeconds(s), total,
                  (unsigned long long)(s.stats ? s.stats->switches() : 0),
                  (unsigned long long)(s.stats ? s.stats->late() : 0));
    if (m_terminal) std::printf("\r%-70s%s", line, final ? "\n" : "");
    else std::printf("playing: %s\n", line);
    std::fflush(stdout);
}

int Player::run() {
    std::string error;
    if (!openSource(error)) {
        std::fprintf(stderr, "qavplay: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& w : m_source->warnings())
        std::fprintf(stderr, "qavplay: warning: %s: %s\n", m_options.file.c_str(), w.c_str());
    if (!m_options.recordPath.empty()) {
        m_record = _wfopen(fromUtf8(m_options.recordPath).c_str(), L"wb");
        if (!m_record) {
            std::fprintf(stderr, "qavplay: cannot write %s\n", m_options.recordPath.c_str());
            return 1;
        }
    }
    struct RecordCloser {
        std::FILE*& f;
        ~RecordCloser() {
            if (f) std::fclose(f);
        }
    } closeRecord{m_record};

    m_terminal = stdoutIsTerminal();
    installStopHandler();
    ComApartment com;
    // The driver goes before COM does, on every way out.
    struct DriverReleaser {
        AsioDriver& d;
        ~DriverReleaser() { d.release(); }
    } releaseDriver{m_driver};
    const SourceFormat& f = m_source->format();
    std::printf("playing %s through %s\n", f.description.c_str(), toUtf8(m_entry.description).c_str());

    int exitCode = 0;
    unsigned restarts = 0, resets = 0, resizes = 0;
    uint64_t blocksTotal = 0, underrunsTotal = 0;
    bool needDriver = true;
    for (;;) {
        Session s;
        bool ok = !needDriver || openDriver(error);
        needDriver = false;
        if (ok) ok = createPipeline(s, error);
        if (ok) {
            std::printf("outputs");
            for (long c : m_channels) std::printf(" %ld", c);
            std::printf(" as %s, %.0f Hz, buffer %ld samples (%.2f ms)\n", sampleTypeName(m_type), f.rate,
                        s.bufferSize, s.periodUs / 1000);
            ok = startStream(s, error);
        }
        if (!ok) {
            tearDown(s);
            std::fprintf(stderr, "qavplay: %s\n", error.c_str());
            return 1;
        }
        Restart restart = Restart::None;
        const char* why = "asked for a reset";
        uint64_t lastSwitches = 0, lastChange = nowMicros();
        const uint64_t silentLimitUs = kSilentDriverMs * 1000ull + uint64_t(4 * s.periodUs);
        for (;;) {
            Sleep(kPollMs);
            if (stopRequested()) {
                exitCode = 130;
                break;
            }
            if (s.consumer->done()) break;
            progress(s, false);
            const double announced = g_announcedRate.exchange(0);
            if (g_requests.resetRequested.exchange(false) || (announced != 0 && announced != f.rate)) {
                if (announced != 0 && announced != f.rate) why = "changed the sample rate";
                restart = Restart::Reload;
                break;
            }
            if (g_requests.bufferSizeChanged.exchange(false)) {
                restart = Restart::Resize;
                break;
            }
            const uint64_t switches = s.stats->switches(), now = nowMicros();
            if (switches != lastSwitches) {
                lastSwitches = switches;
                lastChange = now;
            } else if (now - lastChange > silentLimitUs) {
                error = "the driver stopped calling back (no buffer switch for " +
                        std::to_string((now - lastChange) / 1000) + " ms)";
                exitCode = 1;
                break;
            }
        }
        tearDown(s);
        // Counted after the stop: a driver may run switches until stop returns.
        const uint64_t played = s.consumer->blocksPlayed();
        progress(s, true);
        blocksTotal += played;
        underrunsTotal += s.consumer->underruns();
        m_recordBytes += played * s.ring->blockBytes();
        if (exitCode == 1) {
            std::fprintf(stderr, "qavplay: %s\n", error.c_str());
            break;
        }
        if (!m_source->healthy()) {
            std::fprintf(stderr, "qavplay: %s: %s\n", m_options.file.c_str(), m_source->failure().c_str());
            exitCode = 1;
            break;
        }
        if (restart == Restart::None) break;
        if (++restarts > kMaxRestarts) {
            std::fprintf(stderr, "qavplay: the driver asked for a reset or a new buffer size %u times; giving up\n",
                         restarts);
            exitCode = 1;
            break;
        }
        // Resume where the played blocks end; the blocks queued beyond that are read again.
        m_startUnits += played * s.renderer->unitsPerBlock();
        m_source->seek(m_startUnits);
        if (m_record) {
            std::fflush(m_record);
            _chsize_s(_fileno(m_record), (long long)m_recordBytes);
            _fseeki64(m_record, 0, SEEK_END);
        }
        if (restart == Restart::Reload) {
            ++resets;
            m_driver.release();
            needDriver = true;
            std::printf("the driver %s: reloading it and resuming at %.2f s\n", why, unitsToSeconds(m_startUnits));
        } else {
            ++resizes;
            m_driverSize = true;
            std::printf("the driver changed its buffer size: re-creating the buffers and resuming at %.2f s\n",
                        unitsToSeconds(m_startUnits));
        }
    }
    // Beside its own underruns (its ring ran empty), the writes the driver said the device had to
    // wait for (kAsioOverload).
    char overloads[40] = "not reported";
    if (m_driverReportsOverloads) std::snprintf(overloads, sizeof overloads, "%u", g_requests.overloads.load());
    std::printf("blocks played: %llu, underruns: %llu, driver overloads: %s, resets: %u, resyncs: %u, "
                "buffer size changes: %u\n",
                (unsigned long long)blocksTotal, (unsigned long long)underrunsTotal, overloads, resets,
                g_requests.resyncs.load(), resizes);
    std::printf("%s\n", formatSummary(m_stats ? m_stats->summary() : SwitchSummary{}).c_str());
    std::printf("stop took %.1f ms\n", m_stopMs);
    if (exitCode == 130) std::printf("stopped by Ctrl+C\n");
    return exitCode;
}

}  // namespace

int play(const Options& options, const DriverEntry& entry) {
    Player player(options, entry);
    return player.run();
}

}  // namespace qavplay
