/*
 * Prints what ASIO drivers say of themselves: one line for each installed entry, or a full set of
 * answers from one driver that is loaded for it. After the load each query stands alone, so a
 * failed one prints its error and the next still runs. Earlier answers feed later steps: the
 * channel counts bound the channel listings and the number of output buffers, and the preferred
 * size is the one buffers are created with. Buffers come last and are disposed of again without
 * being started.
 */
#include "driver_info.h"

#include "asio_text.h"
#include "console.h"
#include "driver_loader.h"
#include "host_messages.h"
#include "sample_encode.h"

#include <cstdio>
#include <vector>

namespace qavplay {
namespace {

constexpr double kCommonRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// Latencies are only meaningful once buffers exist, so info creates them briefly; these
// callbacks answer the driver and play nothing.
HostRequests g_infoRequests;
void infoBufferSwitch(long, ASIOBool) {}
void infoRateChanged(ASIOSampleRate) {}
long infoMessage(long selector, long value, void*, double*) {
    // answerAsioMessage needs a HostRequests to work with; nothing in this file reads
    // g_infoRequests back.
    return answerAsioMessage(selector, value, g_infoRequests);
}
ASIOTime* infoBufferSwitchTimeInfo(ASIOTime* time, long, ASIOBool) { return time; }
// The order is fixed by ASIOCallbacks. The table is static because a driver may keep the pointer
// for as long as its buffers exist.
ASIOCallbacks g_infoCallbacks = {infoBufferSwitch, infoRateChanged, infoMessage, infoBufferSwitchTimeInfo};

void printChannels(IASIO* asio, long count, bool input) {
    for (long i = 0; i < count; ++i) {
        ASIOChannelInfo info{};
        // channel and isInput are the question; the driver fills in the rest. A fresh struct each
        // time keeps one channel's answer out of the next.
        info.channel = i;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        ASIOError e = asio->getChannelInfo(&info);
        if (e != ASE_OK) {
            std::printf("  %s %2ld: getChannelInfo failed: %s\n", input ? "in " : "out", i, asioErrorName(e));
            // One bad channel does not end the listing.
            continue;
        }
        std::printf("  %s %2ld: \"%s\", group %ld, %s (%ld)%s\n", input ? "in " : "out", i,
                    boundedText(info.name, sizeof info.name).c_str(), info.channelGroup, sampleTypeName(info.type),
                    info.type, info.isActive ? ", active" : "");
    }
}

}  // namespace

int printDriverList(const std::vector<DriverEntry>& drivers) {
    if (drivers.empty()) {
        std::printf("no ASIO driver is installed (nothing under HKLM\\SOFTWARE\\ASIO)\n");
        return 1;
    }
    for (size_t i = 0; i < drivers.size(); ++i) {
        const DriverEntry& d = drivers[i];
        // The registry name first: it is what hosts list and what owners are told to pick; the
        // description (often the driver's own name and version) beside it when it differs.
        const std::string described =
            d.description == d.keyName ? std::string() : "  (\"" + toUtf8(d.description) + "\")";
        // Numbers start at 1. The toUtf8 temporaries live until printf returns, so their c_str
        // pointers hold.
        std::printf("%2zu  %s%s  %s  %s%s\n", i + 1, toUtf8(d.keyName).c_str(), described.c_str(),
                    d.clsidValid ? toUtf8(d.clsidText).c_str() : "(no valid CLSID)",
                    d.dllPath.empty() ? "(no InprocServer32)" : toUtf8(d.dllPath).c_str(),
                    d.dllExists ? "" : "  (missing)");
    }
    return 0;
}

int printDriverInfo(const DriverEntry& entry) {
    // Declared before the driver so that it is destroyed after it: COM has to outlast the driver's
    // object.
    ComApartment com;
    AsioDriver driver;
    std::string error;
    std::printf("driver: %s %s\n  file: %s\n", toUtf8(entry.description).c_str(), toUtf8(entry.clsidText).c_str(),
                toUtf8(entry.dllPath).c_str());
    // Loading runs the driver's own code in this process. Flushed first, these lines are seen even
    // if that code hangs or crashes, and they precede an error on stderr.
    std::fflush(stdout);
    if (!driver.load(entry, error)) {
        std::fprintf(stderr, "qavplay: %s\n", error.c_str());
        return 1;
    }
    IASIO* asio = driver.get();
    // Roomier than the 32 characters read from it below.
    char name[64] = {};
    asio->getDriverName(name);
    std::printf("name: %s\nversion: %ld\n", boundedText(name, 32).c_str(), asio->getDriverVersion());

    // The zeros stand if the driver fails without writing them: no channel is then listed and no
    // buffer created.
    long inputs = 0, outputs = 0;
    ASIOError e = asio->getChannels(&inputs, &outputs);
    if (e != ASE_OK) std::printf("channels: getChannels failed: %s\n", asioErrorName(e));
    else std::printf("channels: %ld in, %ld out\n", inputs, outputs);

    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    e = asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (e != ASE_OK) std::printf("buffer size: getBufferSize failed: %s\n", asioErrorName(e));
    else std::printf("buffer size: min %ld, max %ld, preferred %ld, granularity %ld\n", minSize, maxSize,
                     preferred, granularity);

    ASIOSampleRate rate = 0;
    e = asio->getSampleRate(&rate);
    if (e != ASE_OK) std::printf("sample rate: getSampleRate failed: %s\n", asioErrorName(e));
    else std::printf("sample rate: %.0f Hz\n", rate);
    std::printf("canSampleRate:");
    // This only asks; the driver's current rate is not changed. Any answer but ASE_OK is a "no".
    for (double r : kCommonRates) std::printf(" %.0f %s", r, asio->canSampleRate(r) == ASE_OK ? "yes" : "no");
    std::printf("\n");

    ASIOClockSource clocks[32] = {};
    // Goes in as the room in the array and comes back as the number of sources.
    long numClocks = 32;
    e = asio->getClockSources(clocks, &numClocks);
    if (e != ASE_OK) {
        std::printf("clock sources: getClockSources failed: %s\n", asioErrorName(e));
    } else {
        if (numClocks < 0) numClocks = 0;
        // A driver that reports 40 sources must not send the loop past the 32 entries.
        if (numClocks > 32) numClocks = 32;
        std::printf("clock sources: %ld\n", numClocks);
        for (long i = 0; i < numClocks; ++i)
            std::printf("  %ld: \"%s\"%s\n", clocks[i].index, boundedText(clocks[i].name, 32).c_str(),
                        clocks[i].isCurrentSource ? " (current)" : "");
    }

    ASIOIoFormat format{};
    format.FormatType = kASIOPCMFormat;
    // future answers success with ASE_SUCCESS, not ASE_OK, which is why these three tests differ
    // from the others.
    const bool pcm = asio->future(kAsioCanDoIoFormat, &format) == ASE_SUCCESS;
    format.FormatType = kASIODSDFormat;
    const bool dsd = asio->future(kAsioCanDoIoFormat, &format) == ASE_SUCCESS;
    // Clears the DSD value left by the question before, so that it cannot pass for the driver's
    // answer.
    format.FormatType = kASIOFormatInvalid;
    const bool haveCurrent = asio->future(kAsioGetIoFormat, &format) == ASE_SUCCESS;
    std::printf("I/O formats (future): PCM %s, DSD %s, current %s\n", pcm ? "accepted" : "not accepted",
                dsd ? "accepted" : "not accepted",
                !haveCurrent ? "not reported" : format.FormatType == kASIODSDFormat ? "DSD" : "PCM");

    std::printf("input channels:\n");
    printChannels(asio, inputs, true);
    std::printf("output channels:\n");
    printChannels(asio, outputs, false);

    // Latencies with two output buffers of the preferred size, as a player would use them.
    const long count = outputs < 2 ? outputs : 2;
    // 8 outputs give 2 buffers, 1 gives 1; a negative count is held at 0 before it becomes a size.
    std::vector<ASIOBufferInfo> buffers(size_t(count > 0 ? count : 0));
    // The two null pointers are the halves of the double buffer, which createBuffers fills in.
    for (long i = 0; i < count; ++i) buffers[size_t(i)] = ASIOBufferInfo{ASIOFalse, i, {nullptr, nullptr}};
    // createBuffers is called only with a channel and a size to offer, and e is its result only
    // then; the else branch repeats the test before it names e.
    if (count > 0 && preferred > 0 &&
        (e = asio->createBuffers(buffers.data(), count, preferred, &g_infoCallbacks)) == ASE_OK) {
        long inLatency = 0, outLatency = 0;
        e = asio->getLatencies(&inLatency, &outLatency);
        if (e != ASE_OK) std::printf("latencies: getLatencies failed: %s\n", asioErrorName(e));
        else std::printf("latencies: input %ld, output %ld samples (with %ld-sample buffers)\n", inLatency,
                         outLatency, preferred);
        // Done whether or not getLatencies worked, and before the driver is released at the end of
        // the function.
        asio->disposeBuffers();
    } else {
        std::printf("latencies: not available (no buffers could be created: %s)\n",
                    count > 0 && preferred > 0 ? asioErrorName(e) : "no outputs");
    }
    // Failed queries are told in the text; only a failed load returns 1.
    return 0;
}

}  // namespace qavplay
