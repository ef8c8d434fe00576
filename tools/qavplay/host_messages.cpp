#include "host_messages.h"

#include "abi/asio_abi.h"

namespace qavplay {

long answerAsioMessage(long selector, long value, HostRequests& r) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioBufferSizeChange ||
               value == kAsioResyncRequest ||
               value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo || value == kAsioOverload;
    case kAsioEngineVersion:
        return kHostEngineVersion;
    case kAsioResetRequest:
        r.resets.fetch_add(1);
        r.resetRequested.store(true);
        return 1;
    case kAsioBufferSizeChange:
        // `value` is the new size; the host's thread asks getBufferSize, which is what counts.
        r.bufferSizeChanges.fetch_add(1);
        r.bufferSizeChanged.store(true);
        return 1;
    case kAsioResyncRequest:
        r.resyncs.fetch_add(1);
        r.resyncPending.store(true);
        return 1;
    case kAsioLatenciesChanged:
        r.latencyChanges.fetch_add(1);
        return 1;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioOverload:
        r.overloads.fetch_add(1);
        return 1;
    default:
        return 0;  // time code, MMC, monitors, gains, meters: not used
    }
}

}  // namespace qavplay
