// createBuffers and disposeBuffers: the host's double buffers and its callback record.
#include <algorithm>
#include <new>

#include "asio/driver.h"
#include "stream/stream.h"
#include "stream/stream_words.h"

static_assert(2 * qav::kChannelsPerDirection <= qav::stream::kAdoptedBuffers,
              "a stream can be handed every buffer of both directions");

ASIOError ASIOQAV_DAC::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                     ASIOCallbacks* callbacks) {
    // A running stream keeps its buffers, and the host is told its call came at the wrong
    // time. A stream that a stop is ending (or gave up on) is handed the old buffers by the
    // disposeBuffers below and frees them itself once its thread is gone.
    if (m_running.load()) return ASE_InvalidMode;

    // A second call without disposeBuffers would otherwise lose the first set; an invalid call
    // leaves no buffers and no callback record, like every failed createBuffers.
    disposeBuffers();

    const bool dsd = isDsd();
    // Sizes the stream cannot carry are refused before m_bufferFrames changes, so that
    // getBufferSize keeps inviting only sizes that work. A callback record without the host's
    // message function could not be asked the time-info question.
    if (!callbacks || !callbacks->asioMessage) return ASE_InvalidParameter;
    // Without records there is nothing to read a channel from, nor to write buffers into.
    if (numChannels > 0 && !bufferInfos) return ASE_InvalidParameter;
    if (dsd && bufferSize % qav::kDsdSamplesPerWord != 0) return ASE_InvalidParameter;
    const long frames = dsd ? bufferSize >> 5 : bufferSize;
    if (frames < 1 || frames > qav::kMaxBufferFrames) return ASE_InvalidParameter;
    m_bufferFrames = frames;

    // Some hosts never write some channels; what they hold goes to the device as it is. Input
    // buffers start as silence too, so that a host reading them finds a quiet input.
    const uint32_t silence = dsd ? qav::stream::kDsdSilenceWord : qav::stream::kPcmSilenceWord;
    const size_t words = 2 * static_cast<size_t>(frames);
    // Only channels the device has: a record for one it lacks would get a buffer that plays
    // nowhere, without a word to the host.
    const long channels[2] = {channelsOf(false), channelsOf(true)};
    bool allocationFailed = false;
    for (long i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        const bool input = info.isInput != 0;
        uint32_t** buffers = input ? m_inputBuffers : m_outputBuffers;
        long* channelNums = input ? m_inputChannelNums : m_outputChannelNums;
        long& count = input ? m_numInputBuffers : m_numOutputBuffers;
        if (info.channelNum < 0 || info.channelNum >= channels[input ? 1 : 0] || count >= qav::kChannelsPerDirection) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
        channelNums[count] = info.channelNum;
        uint32_t* buffer = new (std::nothrow) uint32_t[words];
        if (buffer) {
            std::fill_n(buffer, words, silence);
            info.buffers[0] = buffer;
            info.buffers[1] = buffer + frames;
        } else {
            info.buffers[0] = nullptr;
            info.buffers[1] = nullptr;
            allocationFailed = true;
        }
        buffers[count] = buffer;
        ++count;
    }
    if (allocationFailed) {
        disposeBuffers();
        return ASE_NoMemory;
    }

    // Our own copy: the host's record may be gone once this call returns.
    m_callbacks = *callbacks;
    callbacks = &m_callbacks;
    m_pCallbacks.store(callbacks);
    if (callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0) {
        m_timeInfoEnabled = true;
        AsioTimeInfo& timeInfo = m_timeRecord.timeInfo;
        timeInfo.speed = 1.0;
        timeInfo.systemTime = {0, 0};
        timeInfo.samplePosition = {0, 0};
        timeInfo.sampleRate = m_sampleRate;
        // No stream runs, but the flags word is only ever changed atomically.
        __atomic_store_n(&timeInfo.flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid,
                         __ATOMIC_SEQ_CST);
        ASIOTimeCode& timeCode = m_timeRecord.timeCode;
        timeCode.speed = 1.0;
        timeCode.timeCodeSamples = {0, 0};
        timeCode.flags = kTcValid | kTcRunning;
    } else {
        m_timeInfoEnabled = false;
    }
    // Asked so that the host knows the driver handles the I/O format selectors; the answers
    // change nothing here.
    for (long selector : {kAsioSetIoFormat, kAsioGetIoFormat, kAsioCanDoIoFormat})
        callbacks->asioMessage(kAsioSelectorSupported, selector, nullptr, nullptr);
    // Only a host that counts dropouts is told of them, from the streaming thread.
    m_hostCountsOverloads = callbacks->asioMessage(kAsioSelectorSupported, kAsioOverload, nullptr, nullptr) != 0;
    return ASE_OK;
}

void ASIOQAV_DAC::releaseBuffers(uint32_t** buffers, long* count) {
    if (qav::stream::Stream* s = m_stream.load()) {
        // A thread that stop gave up on may still copy from them: the stream frees them once
        // it is gone (at once when no thread lives).
        s->AdoptBuffers(buffers, *count);
    } else {
        for (long i = 0; i < *count; ++i) delete[] buffers[i];
    }
    for (long i = 0; i < *count; ++i) buffers[i] = nullptr;
    *count = 0;
}

ASIOError ASIOQAV_DAC::disposeBuffers() {
    // Switches that begin from now on call nothing in the host; the stream then ends before
    // the memory it reads is freed.
    m_pCallbacks.store(nullptr);
    stop();
    releaseBuffers(m_inputBuffers, &m_numInputBuffers);
    releaseBuffers(m_outputBuffers, &m_numOutputBuffers);
    return ASE_OK;
}
