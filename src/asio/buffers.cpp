// createBuffers and disposeBuffers: the host's double buffers and its callback record.
#include "asio/driver.h"
#include "stream/buffer_set.h"
#include "stream/stream.h"

ASIOError ASIOQAV_DAC::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                     ASIOCallbacks* callbacks) {
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return ASE_InvalidMode;
    // A running stream keeps its buffers, and the host is told its call came at the wrong
    // time. A stream that a stop is ending (or gave up on) holds the old buffers itself until
    // its thread is gone.
    if (streamCallingHost()) return ASE_InvalidMode;

    // A second call without disposeBuffers would otherwise lose the first set; an invalid call
    // leaves no buffers and no callback record, like every failed createBuffers.
    disposeBuffers();

    const qav::stream::SampleMode& mode = sampleMode();
    // Sizes the stream cannot carry are refused before m_bufferFrames changes, so that
    // getBufferSize keeps inviting only sizes that work. A callback record without the host's
    // message function could not be asked the time-info question.
    if (!callbacks || !callbacks->asioMessage) return ASE_InvalidParameter;
    // Without records there is nothing to read a channel from, nor to write buffers into.
    if (numChannels > 0 && !bufferInfos) return ASE_InvalidParameter;
    // A word carries a whole number of the host's samples.
    if (bufferSize % mode.samplesPerWord != 0) return ASE_InvalidParameter;
    const long frames = bufferSize / mode.samplesPerWord;
    if (frames < 1 || frames > qav::kMaxBufferFrames) return ASE_InvalidParameter;
    m_bufferFrames = frames;

    // Some hosts never write some channels; what they hold goes to the device as it is. Input
    // buffers start as silence too, so that a host reading them finds a quiet input.
    const uint32_t silence = mode.silenceWord;
    // Only channels the device has: a record for one it lacks would get a buffer that plays
    // nowhere, without a word to the host.
    const long channels[2] = {channelsOf(false), channelsOf(true)};
    // Made whole before the driver holds it: a failed call frees what it made by dropping it.
    qav::Ref<qav::stream::BufferSet> set = qav::stream::BufferSet::Create(static_cast<size_t>(frames));
    if (!set) return ASE_NoMemory;
    bool allocationFailed = false;
    for (long i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        const bool input = info.isInput != 0;
        uint32_t* buffer = nullptr;
        if (info.channelNum < 0 || info.channelNum >= channels[input ? 1 : 0] ||
            !set->Add(input, info.channelNum, silence, &buffer)) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
        info.buffers[0] = buffer;
        info.buffers[1] = buffer ? buffer + frames : nullptr;
        allocationFailed = allocationFailed || !buffer;
    }
    if (allocationFailed) {
        disposeBuffers();
        return ASE_NoMemory;
    }
    m_buffers = std::move(set);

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

ASIOError ASIOQAV_DAC::disposeBuffers() {
    // Two disposes at once free each buffer once: the second finds none left.
    qav::HostLock::Guard held = lockForHostCall();
    if (!held) return ASE_InvalidMode;
    // Switches that begin from now on call nothing in the host; the stream then ends before
    // the memory it reads is freed.
    m_pCallbacks.store(nullptr);
    stop();
    // A stream whose thread a stop gave up on keeps its own reference until the thread is gone.
    m_buffers.reset();
    if (qav::stream::Stream* s = m_stream.load()) s->ReleaseIdle();
    return ASE_OK;
}
