#include "player.h"

#include "asio_text.h"
#include "channel_pick.h"
#include "console.h"
#include "driver_loader.h"
#include "hints.h"
#include "host_messages.h"
#include "playback.h"
#include "playlist.h"
#include "sample_encode.h"
#include "switch_stats.h"
#include "tone.h"
#include "track_chain.h"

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

// One entry of the playlist that opened: what the scan found, before any driver was loaded.
struct Track {
    std::string path;  // empty for a tone
    SourceFormat format;  // after --seconds and --source-channels
    std::vector<std::string> warnings;  // what its reader read differently from its header
};

// Tracks that play in one stream: the same kind, rate and channel count, and a known length
// (a FLAC stream written without its length ends a stream: nothing after it can be placed).
bool sameStream(const SourceFormat& a, const SourceFormat& b) {
    return !a.endless && a.kind == b.kind && a.rate == b.rate && a.channels == b.channels;
}

class Player {
public:
    Player(const Options& options, const DriverEntry& entry) : m_options(options), m_entry(entry) {}
    int run();

private:
    // What happens after a stream ends before the source does.
    enum class Restart { None, Reload, Resize };

    // One track as the player plays it: the file's reader, cut and picked as the options say.
    std::unique_ptr<Source> openTrack(size_t index, std::string& error) const;
    // Opens every entry once to learn its format; prints a line for each one that is skipped.
    // False with `error` when nothing can be played or a single file was refused.
    bool scanTracks(std::string& error, bool& skippedNamed);
    // The tracks [first, end) as the stream's source.
    bool openStream(size_t first, size_t end, std::string& error);
    // Sets the loaded driver up for the stream's source: outputs, I/O format, rate, sample type.
    bool configureDriver(std::string& error);
    bool chooseOutputs(long outputs, std::string& error);
    // Buffers at the size asked for (or the driver's own after it changed it) and the pipeline.
    bool createPipeline(Session& s, std::string& error);
    bool startStream(Session& s, std::string& error);
    void tearDown(Session& s);
    // Keeps the record to the blocks that went to the driver: the reader queues ahead.
    void trimRecord();
    void progress(Session& s, bool final);
    // The track that plays now: its header line the first time, after what the tracks before
    // it said at their ends.
    void showTrack(size_t index);
    // Prints what the tracks before `track` (of the playlist) said at their ends, each once: a
    // file that ends early, or one that could not be read on.
    void showEndNotes(size_t track);
    uint64_t playedUnits(const Session& s) const;
    double unitsToSeconds(uint64_t units) const;
    std::string trackName(size_t index) const;

    const Options& m_options;
    const DriverEntry& m_entry;
    std::vector<Track> m_tracks;
    size_t m_first = 0, m_end = 0;  // the tracks of the stream that plays now
    std::unique_ptr<TrackChain> m_source;
    AsioDriver m_driver;
    long m_outputs = 0;            // the driver's output count
    std::vector<long> m_channels;  // the outputs played to
    ASIOSampleType m_type = ASIOSTInt32LSB;
    bool m_driverReportsOverloads = false;  // future(kAsioCanReportOverload) succeeded
    bool m_driverSize = false;     // the driver changed its buffer size: --buffer no longer applies
    std::unique_ptr<SwitchStats> m_stats;  // the whole play, across streams, resets and buffer-size changes
    std::FILE* m_record = nullptr;
    uint64_t m_recordBytes = 0;    // of the blocks that were played, over every stream so far
    uint64_t m_startUnits = 0;     // where this stream began in its source (after a restart)
    double m_stopMs = 0;
    bool m_terminal = false;
    bool m_progressOpen = false;   // a progress line without its line end is on the terminal
    size_t m_shownTrack = SIZE_MAX;
    std::vector<TrackChain::EndNote> m_endNotes;  // of the stream's tracks, not yet shown
    bool m_trackFailed = false;    // a track could not be played to its end
    uint64_t m_lastProgress = 0;
};

std::unique_ptr<Source> Player::openTrack(size_t index, std::string& error) const {
    std::unique_ptr<Source> source = openAudioFile(m_tracks[index].path, error);
    if (!source) return nullptr;
    if (m_options.seconds > 0) {
        const SourceFormat& f = source->format();
        double units = m_options.seconds * f.rate / (f.kind == SourceKind::Dsd ? 8 : 1);
        source->limit(uint64_t(std::ceil(units)));
    }
    if (!m_options.sourceChannels.empty()) source = pickChannels(std::move(source), m_options.sourceChannels, error);
    return source;
}

bool Player::scanTracks(std::string& error, bool& skippedNamed) {
    skippedNamed = false;
    if (m_options.files.empty()) {
        Track t;
        t.format = (m_options.toneHz > 0 ? makeSineSource(m_options.toneHz, m_options.rate, 1, 0)
                                         : makeDsdToneSource(m_options.dsdToneHz, 44100.0 * m_options.dsdMultiple, 1, 0))
                       ->format();
        if (m_options.seconds > 0) {
            const double units = m_options.seconds * t.format.rate / (t.format.kind == SourceKind::Dsd ? 8 : 1);
            t.format.length = uint64_t(std::ceil(units));
            t.format.endless = false;
        }
        m_tracks.push_back(t);
        return true;
    }
    const std::vector<PlaylistEntry> entries = expandPlaylist(m_options.files);
    for (const PlaylistEntry& e : entries) {
        std::string why;
        Track t;
        t.path = e.path;
        m_tracks.push_back(t);  // openTrack reads the path from here
        std::unique_ptr<Source> source = openTrack(m_tracks.size() - 1, why);
        if (source) {
            m_tracks.back().format = source->format();
            m_tracks.back().warnings = source->warnings();
            continue;
        }
        m_tracks.pop_back();
        // A single file is refused as it is; in a list, a file is skipped and the rest plays.
        if (entries.size() == 1 && e.named) {
            error = e.path + ": " + why;
            return false;
        }
        std::fprintf(stderr, "qavplay: skipping %s: %s\n", e.path.c_str(), why.c_str());
        skippedNamed = skippedNamed || e.named;
    }
    if (m_tracks.empty()) {
        std::string names;
        for (const std::string& n : m_options.files) names += (names.empty() ? "" : ", ") + n;
        error = entries.empty() ? "no files to play in " + names : "none of the files can be played";
        return false;
    }
    return true;
}

bool Player::openStream(size_t first, size_t end, std::string& error) {
    m_first = first;
    m_end = end;
    m_startUnits = 0;
    m_source.reset();
    std::unique_ptr<Source> source;
    if (m_tracks[first].path.empty()) {
        source = m_options.toneHz > 0 ? makeSineSource(m_options.toneHz, m_options.rate, 1, 0)
                                      : makeDsdToneSource(m_options.dsdToneHz, 44100.0 * m_options.dsdMultiple, 1, 0);
        if (!m_tracks[first].format.endless) source->limit(m_tracks[first].format.length);
    } else {
        source = openTrack(first, error);
        if (!source) {
            error = m_tracks[first].path + ": " + error;
            return false;
        }
    }
    std::vector<uint64_t> lengths;
    for (size_t i = first; i < end; ++i) lengths.push_back(m_tracks[i].format.length);
    m_source = std::make_unique<TrackChain>(
        std::move(source), std::move(lengths), m_tracks[end - 1].format.endless,
        [this](size_t index, std::string& why) { return openTrack(m_first + index, why); });
    return true;
}

std::string Player::trackName(size_t index) const {
    return m_tracks[index].path.empty() ? std::string("the tone") : m_tracks[index].path;
}

bool Player::chooseOutputs(long outputs, std::string& error) {
    const uint32_t sourceChannels = m_source->format().channels;
    const std::string& file = m_tracks[m_first].path;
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
        error = (file.empty() ? "" : file + ": ") + "the source has " + std::to_string(sourceChannels) +
                " channels and " + outputsText + " chosen" + (m_options.channels.empty() ? " (the first ones)" : "") +
                ": name the source channels to play with --source-channels (e.g. --source-channels " +
                channelList(example) + "), or more outputs with --channels";
    } else {
        error = (file.empty() ? "" : file + ": ") + "--channels names " + std::to_string(chosen) +
                " outputs for a source of " + std::to_string(sourceChannels) + " channels";
    }
    return false;
}

bool Player::configureDriver(std::string& error) {
    IASIO* asio = m_driver.get();
    const SourceFormat& f = m_source->format();
    const bool dsd = f.kind == SourceKind::Dsd;
    // A driver that does not say so never sends kAsioOverload: its count would mean nothing.
    m_driverReportsOverloads = asio->future(kAsioCanReportOverload, nullptr) == ASE_SUCCESS;
    if (!chooseOutputs(m_outputs, error)) return false;

    ASIOError e;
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
        // A driver left in DSD mode by an earlier host (or the track before) is put back to
        // PCM; one that knows no I/O formats is PCM anyway.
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
    // Our own rate change is no external clock's: what the driver announced for it is not news.
    g_announcedRate.store(0);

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
        const std::string offers = minSize == maxSize ? "it offers " + std::to_string(preferred) + " only"
                                                      : "min " + std::to_string(minSize) + ", max " +
                                                            std::to_string(maxSize) + ", preferred " +
                                                            std::to_string(preferred) + ", granularity " +
                                                            std::to_string(granularity);
        // Drivers that offer one size take it from their settings panel: say where that is.
        error = "buffer size " + std::to_string(n) + " is not one the driver offers (" + offers +
                "); the driver's buffer size is chosen with 'qavplay panel'";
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
    // Both halves start silent: the device plays half 1 as it is at start (silence here, also
    // after an earlier stream of the same buffers), while the first switch fills half 0 with
    // the first block.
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

void Player::trimRecord() {
    if (!m_record) return;
    std::fflush(m_record);
    _chsize_s(_fileno(m_record), (long long)m_recordBytes);
    _fseeki64(m_record, 0, SEEK_END);
}

double Player::unitsToSeconds(uint64_t units) const {
    const SourceFormat& f = m_source->format();
    return double(units) * (f.kind == SourceKind::Dsd ? 8 : 1) / f.rate;
}

uint64_t Player::playedUnits(const Session& s) const {
    const SourceFormat& f = m_source->format();
    uint64_t units = m_startUnits;
    if (s.consumer) units += s.consumer->blocksPlayed() * s.renderer->unitsPerBlock();
    // The end as the tracks turned out: one that ended early moved it forward.
    const uint64_t end = m_source->trackStart(m_source->tracks());
    if (!f.endless && units > end) units = end;
    return units;
}

void Player::showEndNotes(size_t track) {
    if (m_source)
        for (TrackChain::EndNote& n : m_source->takeEndNotes()) m_endNotes.push_back(std::move(n));
    std::vector<TrackChain::EndNote> later;
    for (const TrackChain::EndNote& n : m_endNotes) {
        const size_t index = m_first + n.track;
        if (index >= track) {
            later.push_back(n);
            continue;
        }
        if (m_progressOpen) std::printf("\n");
        m_progressOpen = false;
        std::fflush(stdout);
        std::fprintf(stderr, "qavplay: %s%s: %s\n", n.failed ? "" : "warning: ", trackName(index).c_str(),
                     n.text.c_str());
        m_trackFailed = m_trackFailed || n.failed;
    }
    m_endNotes.swap(later);
}

void Player::showTrack(size_t index) {
    if (index >= m_tracks.size() || (m_shownTrack != SIZE_MAX && index <= m_shownTrack)) return;
    // Every track up to this one, in order: a short one may begin and end between two looks.
    for (size_t i = m_shownTrack == SIZE_MAX ? 0 : m_shownTrack + 1; i <= index; ++i) {
        showEndNotes(i);
        if (m_progressOpen) std::printf("\n");
        m_progressOpen = false;
        if (m_tracks.size() > 1)
            std::printf("track %zu of %zu: %s: %s\n", i + 1, m_tracks.size(), m_tracks[i].path.c_str(),
                        m_tracks[i].format.description.c_str());
        std::fflush(stdout);
        // Each track's own, as it begins: in a gapless stream the later ones begin while it plays.
        for (const std::string& w : m_tracks[i].warnings)
            std::fprintf(stderr, "qavplay: warning: %s: %s\n", m_tracks[i].path.c_str(), w.c_str());
    }
    m_shownTrack = index;
}

void Player::progress(Session& s, bool final) {
    // The time is that of the track playing now, within the stream's tracks; the track is
    // looked at every time, the line printed only so often.
    const uint64_t units = playedUnits(s);
    const size_t inStream = m_source->trackAt(units);
    const size_t index = m_first + inStream;
    showTrack(index);
    const uint64_t now = nowMicros();
    const DWORD every = m_terminal ? kTerminalProgressMs : kPlainProgressMs;
    if (!final && now - m_lastProgress < every * 1000ull) return;
    m_lastProgress = now;
    const uint64_t start = m_source->trackStart(inStream);
    const SourceFormat& f = m_tracks[index < m_tracks.size() ? index : m_tracks.size() - 1].format;
    char total[32] = "--";
    if (!f.endless) std::snprintf(total, sizeof total, "%.2f s", unitsToSeconds(f.length));
    char track[48] = "";
    if (m_tracks.size() > 1) std::snprintf(track, sizeof track, "track %zu of %zu, ", index + 1, m_tracks.size());
    char line[200];
    std::snprintf(line, sizeof line, "%s%.2f s of %s, %llu buffer switches, %llu late", track,
                  unitsToSeconds(units - start), total, (unsigned long long)(s.stats ? s.stats->switches() : 0),
                  (unsigned long long)(s.stats ? s.stats->late() : 0));
    if (m_terminal) {
        std::printf("\r%-78s%s", line, final ? "\n" : "");
        m_progressOpen = !final;
    } else {
        std::printf("playing: %s\n", line);
    }
    std::fflush(stdout);
}

int Player::run() {
    std::string error;
    bool skippedNamed = false;
    if (!scanTracks(error, skippedNamed)) {
        std::fprintf(stderr, "qavplay: %s\n", error.c_str());
        return 1;
    }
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
    const std::string driverName = toUtf8(m_entry.description);
    if (m_tracks.size() == 1) std::printf("playing %s through %s\n", m_tracks[0].format.description.c_str(), driverName.c_str());
    else std::printf("playing %zu tracks through %s\n", m_tracks.size(), driverName.c_str());

    int exitCode = 0;
    unsigned restarts = 0, resets = 0, resizes = 0, streams = 0;
    uint64_t blocksTotal = 0, underrunsTotal = 0;
    bool needDriver = true;
    for (size_t first = 0, end = 0; first < m_tracks.size() && exitCode == 0; first = end) {
        // The tracks that play gaplessly in one stream; a change of rate, channels or PCM and
        // DSD between two tracks stops the stream, sets the driver up anew and starts again.
        end = first + 1;
        while (end < m_tracks.size() && sameStream(m_tracks[end - 1].format, m_tracks[end].format)) ++end;
        if (!openStream(first, end, error)) {
            // The file changed since the scan: it is skipped at its turn, and the rest plays.
            if (m_tracks.size() > 1) showTrack(first);
            std::fprintf(stderr, "qavplay: %s\n", error.c_str());
            m_trackFailed = true;
            end = first + 1;
            continue;
        }
        showTrack(first);
        bool needConfigure = true;
        for (;;) {
            Session s;
            bool ok = true;
            if (needDriver) {
                long inputs = 0;
                ok = m_driver.load(m_entry, error);
                ASIOError e;
                if (ok && (e = m_driver->getChannels(&inputs, &m_outputs)) != ASE_OK) {
                    error = driverError(m_driver.get(), "getChannels", e);
                    ok = false;
                }
                needDriver = false;
                needConfigure = true;
            }
            if (ok && needConfigure) ok = configureDriver(error);
            needConfigure = false;
            if (ok) ok = createPipeline(s, error);
            if (ok) {
                const SourceFormat& f = m_source->format();
                std::printf("outputs");
                for (long c : m_channels) std::printf(" %ld", c);
                std::printf(" as %s, %.0f Hz, buffer %ld samples (%.2f ms)\n", sampleTypeName(m_type), f.rate,
                            s.bufferSize, s.periodUs / 1000);
                ok = startStream(s, error);
            }
            if (!ok) {
                tearDown(s);
                trimRecord();
                std::fprintf(stderr, "qavplay: %s\n", error.c_str());
                exitCode = 1;
                break;
            }
            ++streams;
            Restart restart = Restart::None;
            const char* why = "asked for a reset";
            const double rate = m_source->format().rate;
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
                if (g_requests.resetRequested.exchange(false) || (announced != 0 && announced != rate)) {
                    if (announced != 0 && announced != rate) why = "changed the sample rate";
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
            // What the record holds of this stream: a check splits the record by it.
            std::printf("stream %u: %llu blocks played\n", streams, (unsigned long long)played);
            blocksTotal += played;
            underrunsTotal += s.consumer->underruns();
            m_recordBytes += played * s.ring->blockBytes();
            trimRecord();
            // The stream has played out: what its last track said at its end (the earlier ones
            // said theirs as the next began).
            if (exitCode == 0 && restart == Restart::None) showEndNotes(SIZE_MAX);
            if (exitCode == 1) {
                std::fprintf(stderr, "qavplay: %s\n", error.c_str());
                break;
            }
            if (exitCode != 0 || restart == Restart::None) break;
            if (++restarts > kMaxRestarts) {
                std::fprintf(stderr, "qavplay: the driver asked for a reset or a new buffer size %u times; giving up\n",
                             restarts);
                exitCode = 1;
                break;
            }
            // Resume where the played blocks end; the blocks queued beyond that are read again.
            m_startUnits += played * s.renderer->unitsPerBlock();
            m_source->seek(m_startUnits);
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
    if (m_tracks.size() > 1) std::printf("tracks: %zu in %u streams\n", m_tracks.size(), streams);
    if (exitCode == 130) std::printf("stopped by Ctrl+C\n");
    // A file the user named did not play, or a track could not be played to its end.
    if (exitCode == 0 && (skippedNamed || m_trackFailed)) exitCode = 1;
    return exitCode;
}

}  // namespace

int play(const Options& options, const DriverEntry& entry) {
    Player player(options, entry);
    return player.run();
}

}  // namespace qavplay
