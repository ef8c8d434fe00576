// createBuffers and disposeBuffers: sizes, silence, the calls into the host, and what a
// failed or misplaced call leaves behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_probe.h"
#include "support/driver_access.h"
#include "support/fake_host.h"

using qavtest::AllocProbe;
using qavtest::Driver;
using qavtest::FakeHost;
using qavtest::HostMessage;
using qavtest::OfferedBufferSize;

namespace {

// The assertion returns from this helper only; the calling test goes on after a failure and
// reports it at the end.
void setIoFormat(IASIO* driver, long format) {
    ASIOIoFormat record{};
    record.FormatType = format;
    ASSERT_EQ(driver->future(kAsioSetIoFormat, &record), ASE_SUCCESS);
}

// The driver calls its own copy of the host's record, never the host's record itself.
testing::AssertionResult HoldsCopyOf(IASIO* driver, const ASIOCallbacks& host) {
    const ASIOCallbacks* held = DriverTestAccess::callbacks(driver);
    if (!held) return testing::AssertionFailure() << "no callback record";
    // A shared address is refused before the fields are compared, because the host's own record
    // would trivially equal itself.
    if (held == &host) return testing::AssertionFailure() << "the driver keeps the host's record";
    if (held->bufferSwitch != host.bufferSwitch || held->sampleRateDidChange != host.sampleRateDidChange ||
        held->asioMessage != host.asioMessage || held->bufferSwitchTimeInfo != host.bufferSwitchTimeInfo)
        return testing::AssertionFailure() << "the copy differs from the host's record";
    return testing::AssertionSuccess();
}

// No buffers, no callback record: start refuses, as after a disposeBuffers.
void expectNothingLeft(IASIO* driver, const AllocProbe& probe) {
    // The probe has to exist before the buffers are made: live() counts only what was allocated
    // under it. The start at the end must be refused too, which shows that the driver's state, and
    // not just its memory, went back to having no buffers.
    EXPECT_EQ(DriverTestAccess::numInputBuffers(driver), 0);
    EXPECT_EQ(DriverTestAccess::numOutputBuffers(driver), 0);
    EXPECT_EQ(DriverTestAccess::callbacks(driver), nullptr);
    EXPECT_EQ(probe.live(), 0) << "buffers left allocated";
    EXPECT_EQ(driver->start(), ASE_NotPresent);
}

// Channel numbers wrap at 16, so outputs(17) ends with channel 0 again. Its seventeenth record is
// valid by channel number, and a refusal can only come from the number of buffers.
std::vector<ASIOBufferInfo> outputs(int count, long firstChannel = 0) {
    std::vector<ASIOBufferInfo> records;
    for (int i = 0; i < count; ++i) records.push_back({ASIOFalse, (firstChannel + i) % 16, {}});
    return records;
}

// Compared as a whole vector, so a missing, extra or reordered question fails the test.
const std::vector<HostMessage> kCreateMessages = {
    {kAsioSupportsTimeInfo, 0, nullptr, nullptr},
    {kAsioSelectorSupported, kAsioSetIoFormat, nullptr, nullptr},
    {kAsioSelectorSupported, kAsioGetIoFormat, nullptr, nullptr},
    {kAsioSelectorSupported, kAsioCanDoIoFormat, nullptr, nullptr},
    {kAsioSelectorSupported, kAsioOverload, nullptr, nullptr},
};

}  // namespace

// Sizes are in the host's unit: a PCM size is a number of frames, a DSD size a number of one-bit
// samples, 32 to a word. DSD 32768 is therefore 32768 / 32 = 1024 frames, and 65536 is 2048, the
// largest count that fits a stream slot. The smallest sizes, 1 and 32, both give one frame.
TEST(Buffers, SizesHalvesAndSilenceInBothModes) {
    struct Case {
        long format;
        long bufferSize;
        long frames;
        uint32_t silence;
    } cases[] = {
        {kASIOPCMFormat, 1024, 1024, 0u},          {kASIOPCMFormat, 1, 1, 0u},
        {kASIOPCMFormat, 2048, 2048, 0u},          {kASIOPCMFormat, 441, 441, 0u},
        {kASIODSDFormat, 32768, 1024, 0xAAAAAAAAu}, {kASIODSDFormat, 32, 1, 0xAAAAAAAAu},
        {kASIODSDFormat, 65536, 2048, 0xAAAAAAAAu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + ", size " + std::to_string(c.bufferSize));
        Driver driver;
        FakeHost host;
        setIoFormat(driver.get(), c.format);
        // Made after the driver and the format change, so that sizes() holds the requests of
        // createBuffers alone.
        AllocProbe probe;
        ASIOBufferInfo records[3] = {{ASIOFalse, 0, {}}, {ASIOTrue, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(driver->createBuffers(records, 3, c.bufferSize, &host.callbacks), ASE_OK);
        EXPECT_EQ(DriverTestAccess::bufferFrames(driver.get()), c.frames);
        // The size offered back stays in the host's unit: 32768 for the first DSD case, not its
        // 1024 frames.
        EXPECT_EQ(OfferedBufferSize(driver.get()), c.bufferSize);
        // One allocation per record holds both halves, each of 4-byte words: 1024 frames take 2 *
        // 1024 * 4 = 8192 bytes. Input records get the same size as outputs.
        EXPECT_EQ(probe.sizes(), std::vector<size_t>(3, static_cast<size_t>(c.frames) * 8));
        for (const ASIOBufferInfo& r : records) {
            auto* half0 = static_cast<uint32_t*>(r.buffers[0]);
            auto* half1 = static_cast<uint32_t*>(r.buffers[1]);
            ASSERT_NE(half0, nullptr);
            // The second half follows the first without a gap, at byte 4096 for 1024 frames. The
            // next loop relies on this when it reads both halves through half0.
            EXPECT_EQ(reinterpret_cast<char*>(half1) - reinterpret_cast<char*>(half0), c.frames * 4);
            // The probe filled the allocation with 0x5C bytes, which match neither silence word,
            // so a word that createBuffers did not clear is caught here.
            for (long i = 0; i < 2 * c.frames; ++i) {
                ASSERT_EQ(half0[i], c.silence) << "word " << i << " of channel " << r.channelNum;
            }
        }
        // Inputs and outputs are indexed separately. The record between the two outputs is an
        // input, so output 1 is record 2, and record 1 is input 0.
        EXPECT_EQ(DriverTestAccess::outputBuffer(driver.get(), 0), records[0].buffers[0]);
        EXPECT_EQ(DriverTestAccess::outputBuffer(driver.get(), 1), records[2].buffers[0]);
        EXPECT_EQ(DriverTestAccess::inputBuffer(driver.get(), 0), records[1].buffers[0]);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        EXPECT_EQ(probe.live(), 0);
        EXPECT_EQ(OfferedBufferSize(driver.get()), c.bufferSize) << "the size outlives the buffers";
    }
}

TEST(Buffers, BufferListsKeepTheHostsRecordOrder) {
    Driver driver;
    FakeHost host;
    // Inputs first and outputs for channels 9 and 5 only, as some hosts list them.
    ASIOBufferInfo records[4] = {{ASIOTrue, 2, {}}, {ASIOFalse, 9, {}}, {ASIOTrue, 0, {}}, {ASIOFalse, 5, {}}};
    // The position in a list comes from the order of the records and not from the channel number:
    // channel 9 is output 0 and channel 5 is output 1, and input 0 is channel 2.
    ASSERT_EQ(driver->createBuffers(records, 4, 64, &host.callbacks), ASE_OK);
    EXPECT_EQ(DriverTestAccess::numOutputBuffers(driver.get()), 2);
    EXPECT_EQ(DriverTestAccess::numInputBuffers(driver.get()), 2);
    EXPECT_EQ(DriverTestAccess::outputBuffer(driver.get(), 0), records[1].buffers[0]);
    EXPECT_EQ(DriverTestAccess::outputBuffer(driver.get(), 1), records[3].buffers[0]);
    EXPECT_EQ(DriverTestAccess::inputBuffer(driver.get(), 0), records[0].buffers[0]);
    EXPECT_EQ(DriverTestAccess::inputBuffer(driver.get(), 1), records[2].buffers[0]);
}

TEST(Buffers, HostIsAskedAboutTimeInfoAndTheFormatSelectorsInOrder) {
    // The four combinations show that neither a host that answers 0 nor a call for no channels
    // shortens the list of questions. The records vector has two entries throughout; only the
    // count passed to createBuffers changes.
    for (long answer : {1L, 0L}) {
        for (long channels : {2L, 0L}) {
            SCOPED_TRACE("answer " + std::to_string(answer) + ", channels " + std::to_string(channels));
            Driver driver;
            FakeHost host(answer);
            std::vector<ASIOBufferInfo> records = outputs(2);
            ASSERT_EQ(driver->createBuffers(records.data(), channels, 1024, &host.callbacks), ASE_OK);
            EXPECT_EQ(host.messages, kCreateMessages);
            EXPECT_TRUE(HoldsCopyOf(driver.get(), host.callbacks));
            EXPECT_EQ(DriverTestAccess::numOutputBuffers(driver.get()), channels);
            // Only the use of time info depends on the host's answer here; the call succeeds
            // either way.
            EXPECT_EQ(DriverTestAccess::timeInfoEnabled(driver.get()), answer != 0);
        }
    }
}

TEST(Buffers, TimeRecordIsPreparedOnlyForAHostThatWantsIt) {
    {
        Driver driver;
        FakeHost host(1);
        // Set before createBuffers, because the record is expected to carry the driver's current
        // rate by the time that call returns.
        driver->setSampleRate(96000.0);
        std::vector<ASIOBufferInfo> records = outputs(2);
        ASSERT_EQ(driver->createBuffers(records.data(), 2, 1024, &host.callbacks), ASE_OK);
        // Members read through double(...): a double of the 4-byte packed record may sit off its
        // natural alignment, and a reference bound to it would be misaligned.
        const ASIOTime& t = DriverTestAccess::timeRecord(driver.get());
        EXPECT_EQ(double(t.timeInfo.speed), 1.0);
        // The OR of the two halves of a 64-bit value is zero only when both are.
        EXPECT_EQ(t.timeInfo.systemTime.hi | t.timeInfo.systemTime.lo, 0u);
        EXPECT_EQ(t.timeInfo.samplePosition.hi | t.timeInfo.samplePosition.lo, 0u);
        EXPECT_EQ(double(t.timeInfo.sampleRate), 96000.0);
        EXPECT_EQ(t.timeInfo.flags, static_cast<unsigned long>(kSystemTimeValid | kSamplePositionValid |
                                                                kSampleRateValid));
        EXPECT_EQ(double(t.timeCode.speed), 1.0);
        EXPECT_EQ(t.timeCode.timeCodeSamples.hi | t.timeCode.timeCodeSamples.lo, 0u);
        EXPECT_EQ(t.timeCode.flags, static_cast<unsigned long>(kTcValid | kTcRunning));
    }
    {
        Driver driver;
        FakeHost host(0);
        std::vector<ASIOBufferInfo> records = outputs(2);
        ASSERT_EQ(driver->createBuffers(records.data(), 2, 1024, &host.callbacks), ASE_OK);
        const ASIOTime zero{};
        // A byte comparison covers the whole record, including members that the first block does
        // not check.
        EXPECT_EQ(std::memcmp(&DriverTestAccess::timeRecord(driver.get()), &zero, sizeof zero), 0)
            << "the record is left alone";
    }
}

// A record that is refused gets no allocation of its own: a bad channel after two good ones leaves
// 2 requests, a bad first channel 0, and a seventeenth output 16. A failed allocation does not end
// the walk: when the second of three fails, the third is still requested, so 3 are counted.
// Whatever was allocated before the failure must be freed again.
TEST(Buffers, FailedCreateLeavesNoBuffersAndNoCallbacks) {
    struct Case {
        const char* what;
        std::vector<ASIOBufferInfo> records;
        int failAllocation;  // nth allocation fails (0: none)
        ASIOError result;
        size_t allocationsTried;
    } cases[] = {
        {"channel 16 after two", {{ASIOFalse, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 16, {}}}, 0,
         ASE_InvalidParameter, 2},
        {"channel -1 after two", {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, -1, {}}}, 0,
         ASE_InvalidParameter, 2},
        {"channel LONG_MIN", {{ASIOTrue, LONG_MIN, {}}}, 0, ASE_InvalidParameter, 0},
        {"17 outputs", outputs(17), 0, ASE_InvalidParameter, 16},
        {"an allocation fails", {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, 0, {}}}, 2, ASE_NoMemory, 3},
        {"the first of many fails", outputs(16), 1, ASE_NoMemory, 16},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver driver;
        FakeHost host;
        // The probe starts counting here, so failAllocation is the position within this
        // createBuffers call, counted from 1.
        AllocProbe probe(c.failAllocation);
        EXPECT_EQ(driver->createBuffers(c.records.data(), static_cast<long>(c.records.size()), 256,
                                        &host.callbacks),
                  c.result);
        EXPECT_EQ(probe.sizes().size(), c.allocationsTried) << "every record visited before -994";
        expectNothingLeft(driver.get(), probe);
        EXPECT_TRUE(host.messages.empty()) << "a failed call asks the host nothing";
    }
    // 16 buffers per direction is the limit, not a failure; 17 inputs are one too many.
    Driver driver;
    FakeHost host;
    AllocProbe probe;
    std::vector<ASIOBufferInfo> all;
    // The limit holds for each direction by itself, so 16 inputs and 16 outputs fit in one call.
    for (long ch = 0; ch < 16; ++ch) all.push_back({ASIOTrue, ch, {}});
    for (long ch = 0; ch < 16; ++ch) all.push_back({ASIOFalse, ch, {}});
    EXPECT_EQ(driver->createBuffers(all.data(), 32, 1024, &host.callbacks), ASE_OK);
    EXPECT_EQ(probe.live(), 32);
    // Channel 3 is valid and already in the list, so it is the count of 17 inputs that is refused.
    // The failed call must also free the 32 buffers of the successful one before it.
    all.push_back({ASIOTrue, 3, {}});
    EXPECT_EQ(driver->createBuffers(all.data(), 33, 1024, &host.callbacks), ASE_InvalidParameter);
    expectNothingLeft(driver.get(), probe);
}

// PCM accepts 1 to 2048 frames. DSD needs a positive multiple of 32 samples and at most 2048
// words: 31 and 33 miss one word by a sample, 1000 is 31 words and 8 samples over, and 32 * 2049 =
// 65568 is one word too long. The LONG_MIN and LONG_MAX cases cover the ends of the type.
TEST(Buffers, SizesTheStreamCannotCarryAreRefused) {
    struct Case {
        long format;
        long goodSize;
        long badSize;
    } cases[] = {
        {kASIOPCMFormat, 512, 0},        {kASIOPCMFormat, 512, -1},       {kASIOPCMFormat, 512, 2049},
        {kASIOPCMFormat, 512, LONG_MIN}, {kASIOPCMFormat, 512, LONG_MAX}, {kASIODSDFormat, 16384, 0},
        {kASIODSDFormat, 16384, 31},     {kASIODSDFormat, 16384, 33},     {kASIODSDFormat, 16384, 1000},
        {kASIODSDFormat, 16384, -32},    {kASIODSDFormat, 16384, 32 * 2049}, {kASIODSDFormat, 16384, LONG_MIN},
        {kASIODSDFormat, 16384, LONG_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + ", size " + std::to_string(c.badSize));
        Driver driver;
        FakeHost host;
        setIoFormat(driver.get(), c.format);
        AllocProbe probe;
        std::vector<ASIOBufferInfo> records = outputs(2);
        // A good set comes first, so that the refused call has buffers to drop and an earlier size
        // to keep offering.
        ASSERT_EQ(driver->createBuffers(records.data(), 2, c.goodSize, &host.callbacks), ASE_OK);
        // Drops the questions of the successful call; any message found below belongs to the
        // refused one.
        host.messages.clear();
        EXPECT_EQ(driver->createBuffers(records.data(), 2, c.badSize, &host.callbacks), ASE_InvalidParameter);
        expectNothingLeft(driver.get(), probe);
        EXPECT_TRUE(host.messages.empty());
        EXPECT_EQ(OfferedBufferSize(driver.get()), c.goodSize) << "the host is never invited to ask for it";
    }
}

// The second call replaces the first set as a whole: 3 buffers are live afterwards, not 2 + 3 = 5.
// The pointers in outs are stale from then on, so the checks use the duplex records only.
TEST(Buffers, CreatingAgainWithoutDisposeFreesTheFirstSet) {
    Driver driver;
    FakeHost first;
    AllocProbe probe;
    std::vector<ASIOBufferInfo> outs = outputs(2);
    ASSERT_EQ(driver->createBuffers(outs.data(), 2, 1024, &first.callbacks), ASE_OK);
    FakeHost second;
    // The outputs again, with inputs, as a duplex host does.
    ASIOBufferInfo duplex[3] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, 0, {}}};
    ASSERT_EQ(driver->createBuffers(duplex, 3, 256, &second.callbacks), ASE_OK);
    EXPECT_EQ(probe.live(), 3) << "the first set is freed";
    EXPECT_EQ(DriverTestAccess::numOutputBuffers(driver.get()), 2);
    EXPECT_EQ(DriverTestAccess::numInputBuffers(driver.get()), 1);
    EXPECT_EQ(DriverTestAccess::outputBuffer(driver.get(), 0), duplex[0].buffers[0]);
    EXPECT_TRUE(HoldsCopyOf(driver.get(), second.callbacks));
    // The new host is asked everything afresh; the answers of the first one are not carried over.
    EXPECT_EQ(second.messages, kCreateMessages);
    EXPECT_EQ(DriverTestAccess::bufferFrames(driver.get()), 256);
}

// Other refused calls drop the existing set, but while a stream runs its thread may be reading
// these buffers, so this refusal must change nothing: not the pointers, the frame count or the
// callbacks.
TEST(Buffers, CreateWhileStreamingLeavesTheStreamsBuffersAlone) {
    Driver driver;
    FakeHost host;
    AllocProbe probe;
    std::vector<ASIOBufferInfo> records = outputs(2);
    ASSERT_EQ(driver->createBuffers(records.data(), 2, 1024, &host.callbacks), ASE_OK);
    uint32_t* left = DriverTestAccess::outputBuffer(driver.get(), 0);
    uint32_t* right = DriverTestAccess::outputBuffer(driver.get(), 1);
    host.messages.clear();

    // Only the running state is set, through the test access; start is not called, so the test
    // needs no device.
    DriverTestAccess::setRunning(driver.get(), true);
    FakeHost other;
    std::vector<ASIOBufferInfo> more = outputs(4);
    // An EXPECT rather than an ASSERT, so that the running state is cleared below even if this
    // check fails.
    EXPECT_EQ(driver->createBuffers(more.data(), 4, 512, &other.callbacks), ASE_InvalidMode);
    DriverTestAccess::setRunning(driver.get(), false);

    EXPECT_EQ(DriverTestAccess::outputBuffer(driver.get(), 0), left);
    EXPECT_EQ(DriverTestAccess::outputBuffer(driver.get(), 1), right);
    EXPECT_EQ(DriverTestAccess::numOutputBuffers(driver.get()), 2);
    EXPECT_EQ(DriverTestAccess::bufferFrames(driver.get()), 1024);
    EXPECT_TRUE(HoldsCopyOf(driver.get(), host.callbacks));
    // Still the first two: none freed, and none of the four requested ones added.
    EXPECT_EQ(probe.live(), 2);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_TRUE(other.messages.empty());
}

// createBuffers puts its questions through asioMessage, so a record without it is as unusable as
// no record at all. Both are refused before any buffer is left behind.
TEST(Buffers, CallbackRecordWithoutMessageFunctionIsRefused) {
    Driver driver;
    FakeHost host;
    AllocProbe probe;
    std::vector<ASIOBufferInfo> records = outputs(2);
    EXPECT_EQ(driver->createBuffers(records.data(), 2, 1024, nullptr), ASE_InvalidParameter);
    expectNothingLeft(driver.get(), probe);
    host.callbacks.asioMessage = nullptr;
    EXPECT_EQ(driver->createBuffers(records.data(), 2, 1024, &host.callbacks), ASE_InvalidParameter);
    expectNothingLeft(driver.get(), probe);
}

TEST(Buffers, DisposeTwiceAndReleaseWithoutDispose) {
    const LONG objects = ActiveObjectCount;
    // Declared outside both blocks, so that it outlives the drivers and can still count after they
    // are gone.
    AllocProbe probe;
    {
        Driver driver;
        FakeHost host;
        std::vector<ASIOBufferInfo> records = outputs(4);
        ASSERT_EQ(driver->createBuffers(records.data(), 4, 1024, &host.callbacks), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        expectNothingLeft(driver.get(), probe);
        // Disposing before any createBuffers is just as harmless.
        Driver fresh;
        EXPECT_EQ(fresh->disposeBuffers(), ASE_OK);
    }
    {
        FakeHost host;
        Driver driver;
        std::vector<ASIOBufferInfo> records = outputs(16);
        ASSERT_EQ(driver->createBuffers(records.data(), 16, 2048, &host.callbacks), ASE_OK);
        EXPECT_EQ(probe.live(), 16);
        // Released by hand with the buffers still in place; the 0 returned means that no reference
        // is left, so the driver itself has to free all 16.
        EXPECT_EQ(driver.detach()->Release(), 0u);
    }
    EXPECT_EQ(probe.live(), 0) << "the last Release frees every buffer";
    // Compared with the count taken at the start, not with zero, so objects that already existed
    // do not matter.
    EXPECT_EQ(ActiveObjectCount, objects);
}
