// The host queries answered from the driver object's state, its COM identity, and the
// selectors of future.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "com/clsid.h"
#include "ks/guarded_page.h"
#include "support/driver_access.h"
#include "support/fake_host.h"

using qavtest::Driver;
using qavtest::FakeHost;

namespace {

// Returns void because ASSERT_EQ needs it. A failure ends this helper only, and the calling test
// goes on.
void setIoFormat(IASIO* driver, long format) {
    ASIOIoFormat record{};
    record.FormatType = format;
    ASSERT_EQ(driver->future(kAsioSetIoFormat, &record), ASE_SUCCESS);
}

// The record starts zeroed and goes back to the caller, who checks the fields. When a refusal is
// wanted, pass the error code as `expected`.
ASIOChannelInfo channelInfo(IASIO* driver, long channel, ASIOBool isInput, ASIOError expected = ASE_OK) {
    ASIOChannelInfo info{};
    info.channel = channel;
    info.isInput = isInput;
    EXPECT_EQ(driver->getChannelInfo(&info), expected) << "channel " << channel;
    return info;
}

}  // namespace

// Nothing here calls init, so these are the answers of an object that has seen no device, such as
// 16 channels each way.
TEST(DriverQueries, NewObjectAnswersItsDefaults) {
    Driver driver;
    char name[32];
    // The filler shows up both a missing terminator and a write past the end, which a zeroed
    // buffer would hide.
    std::memset(name, 'x', sizeof name);
    driver->getDriverName(name);
    EXPECT_STREQ(name, "QAV_DAC ASIO 1.03");
    // The name has 17 characters in name[0] to name[16] and its zero in name[17], so name[18] is
    // the first byte that must keep the filler.
    EXPECT_EQ(name[18], 'x') << "writes the name and its zero, nothing after";
    EXPECT_EQ(driver->getDriverVersion(), 2);

    char error[124];
    std::memset(error, 'x', sizeof error);
    driver->getErrorMessage(error);
    EXPECT_STREQ(error, "");

    long in = 0, out = 0;
    EXPECT_EQ(driver->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 16);
    EXPECT_EQ(out, 16);
    EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 1024);
    EXPECT_EQ(out, 1024) << "one buffer of the offered size";

    // The granularity starts at -1 because 0 is the expected answer: starting at 0, the check
    // would pass even if the driver never wrote it.
    long minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    EXPECT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, 1024);
    EXPECT_EQ(maxSize, 1024);
    EXPECT_EQ(preferred, 1024);
    EXPECT_EQ(granularity, 0);

    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(driver->controlPanel(), ASE_NotPresent);
    // Hosts ask before any buffer exists, to learn whether it is supported: it is not, since
    // with one write in flight no half could go out sooner for it.
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
}

TEST(DriverQueries, ClockSourceIsOneInternalClock) {
    Driver driver;
    ASIOClockSource clocks[2];
    // A known pattern in both entries makes it visible that the second one is left alone, although
    // the host offers room for two.
    std::memset(clocks, 0x55, sizeof clocks);
    long count = 2;  // the room the host gives, in entries
    EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Internal");
    EXPECT_EQ(clocks[1].index, 0x55555555) << "room for one entry is all the host must give";

    // A reference into the driver's live time record, not a copy, so the same name reads the flags
    // anew after each setClockSource call.
    const unsigned long& flags = DriverTestAccess::timeRecord(driver.get()).timeInfo.flags;
    EXPECT_EQ(driver->setClockSource(1), ASE_NotPresent);
    // The refused source must raise no flag. This check has to come before the accepted call
    // below, which raises one.
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(flags, static_cast<unsigned long>(kClockSourceChanged));
}

// Hosts give the error text 124 bytes. The page after them faults on any byte written past.
TEST(DriverQueries, ErrorMessageFitsTheHostsBuffer) {
    Driver driver;
    // 300 characters are more than the host's 124 bytes can take, so the text has to be cut: 123
    // characters and the terminator fill the buffer exactly.
    const std::string longText(300, 'e');
    DriverTestAccess::setErrorText(driver.get(), longText.c_str());
    qavtest::GuardedBytes host(std::vector<BYTE>(124, 'x'));
    char* text = reinterpret_cast<char*>(host.data());
    driver->getErrorMessage(text);
    EXPECT_EQ(std::string(text), longText.substr(0, 123)) << "cut, and terminated in the last byte";
}

// One driver goes through all the cases, so their order matters. DSD comes first and moves size
// and type away from the defaults; the next case, format 2, then proves that a value other than
// kASIODSDFormat brings back 1024 and ASIOSTInt32LSB.
TEST(DriverQueries, IoFormatChangesSampleTypeAndBufferSizes) {
    Driver driver;
    struct Case {
        long format;
        long size;
        ASIOSampleType type;
    } cases[] = {{kASIODSDFormat, 32768, ASIOSTDSDInt8MSB1}, {2, 1024, ASIOSTInt32LSB},
                 {kASIOFormatInvalid, 1024, ASIOSTInt32LSB}, {kASIOPCMFormat, 1024, ASIOSTInt32LSB}};
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        setIoFormat(driver.get(), c.format);
        ASIOIoFormat back{};
        // A value that none of the cases uses, so a match below can only come from the driver
        // having written the field.
        back.FormatType = 12345;
        EXPECT_EQ(driver->future(kAsioGetIoFormat, &back), ASE_SUCCESS);
        EXPECT_EQ(back.FormatType, c.format) << "stored as given";
        long minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
        driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        EXPECT_EQ(minSize, c.size);
        EXPECT_EQ(maxSize, c.size);
        EXPECT_EQ(preferred, c.size);
        EXPECT_EQ(granularity, 0);
        // The first and last of the 16 channels known without init. The type must follow the
        // format for inputs as well as outputs.
        for (long channel : {0L, 15L}) {
            for (ASIOBool input : {ASIOFalse, ASIOTrue}) {
                EXPECT_EQ(channelInfo(driver.get(), channel, input).type, c.type);
            }
        }
        // The output latency is the buffer size as the host counts it; the input one stays.
        long in = 0, out = 0;
        driver->getLatencies(&in, &out);
        EXPECT_EQ(in, 1024);
        EXPECT_EQ(out, c.size);
    }
}

// The last rows probe selectors outside the table: 0, -1, the number just after kAsioSetIoFormat
// and the lowest long. They must get ASE_NotPresent, like the known selectors the driver does not
// support.
TEST(DriverQueries, FutureAnswersEverySelectorOfItsTable) {
    Driver driver;
    struct Case {
        long selector;
        ASIOError result;
    } cases[] = {
        {kAsioEnableTimeCodeRead, ASE_SUCCESS}, {kAsioDisableTimeCodeRead, ASE_SUCCESS},
        {kAsioSetInputMonitor, ASE_SUCCESS},    {kAsioTransport, ASE_NotPresent},
        {kAsioSetInputGain, ASE_NotPresent},    {kAsioGetInputMeter, ASE_NotPresent},
        {kAsioSetOutputGain, ASE_NotPresent},   {kAsioGetOutputMeter, ASE_NotPresent},
        {kAsioCanInputMonitor, ASE_SUCCESS},    {kAsioCanTimeInfo, ASE_SUCCESS},
        {kAsioCanTimeCode, ASE_SUCCESS},        {kAsioCanTransport, ASE_NotPresent},
        {kAsioCanOutputMeter, ASE_NotPresent},  {kAsioOptionalOne, ASE_NotPresent},
        {kAsioCanDoIoFormat, ASE_SUCCESS},      {kAsioCanReportOverload, ASE_SUCCESS},
        {kAsioGetInternalBufferSamples, ASE_NotPresent},
        {0, ASE_NotPresent},                    {-1, ASE_NotPresent},
        {kAsioSetIoFormat + 1, ASE_NotPresent}, {std::numeric_limits<long>::min(), ASE_NotPresent},
    };
    for (const Case& c : cases) {
        // The record is not looked at by selectors that do not name it.
        ASIOIoFormat record{};
        // The record asks for DSD while the driver is in PCM. A selector wrongly handled as
        // kAsioSetIoFormat would therefore switch the format, and the query below would show it.
        record.FormatType = kASIODSDFormat;
        EXPECT_EQ(driver->future(c.selector, &record), c.result) << "selector " << c.selector;
        EXPECT_EQ(record.FormatType, kASIODSDFormat) << "selector " << c.selector;
        ASIOIoFormat format{};
        // -7 is no expected answer, so reading back kASIOPCMFormat proves both that the getter
        // wrote the field and that the driver's format is unchanged.
        format.FormatType = -7;
        driver->future(kAsioGetIoFormat, &format);
        EXPECT_EQ(format.FormatType, kASIOPCMFormat) << "selector " << c.selector << " changed the format";
    }
}

// The null argument is deliberate: these two selectors must work without a record, and the switch
// is read from the driver's state after each call.
TEST(DriverQueries, TimeCodeReadIsSwitchedByFuture) {
    Driver driver;
    EXPECT_FALSE(DriverTestAccess::timeCodeEnabled(driver.get()));
    EXPECT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    EXPECT_TRUE(DriverTestAccess::timeCodeEnabled(driver.get()));
    EXPECT_EQ(driver->future(kAsioDisableTimeCodeRead, nullptr), ASE_SUCCESS);
    EXPECT_FALSE(DriverTestAccess::timeCodeEnabled(driver.get()));
}

TEST(DriverQueries, ChannelInfoRefusesChannelsOutsideTheRange) {
    Driver driver;
    // The values lie just outside 0 to 15 on both sides, well beyond, and at the two ends of long,
    // where arithmetic on the channel number could overflow before the range check.
    for (long channel : {-1L, 16L, 1000L, std::numeric_limits<long>::min(), std::numeric_limits<long>::max()}) {
        for (ASIOBool input : {ASIOFalse, ASIOTrue}) {
            ASIOChannelInfo info;
            // With every byte set to a known value and a copy taken before the call, the memcmp
            // catches a write to any field, not only to those a test would think to name.
            std::memset(&info, 0x5A, sizeof info);
            info.channel = channel;
            info.isInput = input;
            ASIOChannelInfo before = info;
            EXPECT_EQ(driver->getChannelInfo(&info), ASE_InvalidParameter) << channel;
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "record untouched, channel " << channel;
        }
    }
    // 15 is the last valid channel, the counterpart of the refused 16 above. It is inactive
    // because no buffers were created.
    ASIOChannelInfo info = channelInfo(driver.get(), 15, ASIOFalse);
    EXPECT_EQ(info.isActive, ASIOFalse);
    EXPECT_EQ(info.channelGroup, 0);
    EXPECT_STREQ(info.name, "Sample ");
}

TEST(DriverQueries, ChannelIsActiveOnlyWithABufferInItsDirection) {
    Driver driver;
    FakeHost host;
    // The numbers differ between the directions on purpose. If the driver mixed them up, output 3
    // or inputs 5 and 9 would show as active in the loop below.
    ASIOBufferInfo records[3] = {{ASIOFalse, 5, {}}, {ASIOFalse, 9, {}}, {ASIOTrue, 3, {}}};
    ASSERT_EQ(driver->createBuffers(records, 3, 256, &host.callbacks), ASE_OK);
    for (long channel = 0; channel < 16; ++channel) {
        EXPECT_EQ(channelInfo(driver.get(), channel, ASIOFalse).isActive,
                  channel == 5 || channel == 9 ? ASIOTrue : ASIOFalse)
            << "output " << channel;
        EXPECT_EQ(channelInfo(driver.get(), channel, ASIOTrue).isActive, channel == 3 ? ASIOTrue : ASIOFalse)
            << "input " << channel;
    }
    driver->disposeBuffers();
    // Disposing must clear the active state too, or a host would be told of a buffer that no
    // longer exists.
    EXPECT_EQ(channelInfo(driver.get(), 5, ASIOFalse).isActive, ASIOFalse);
}

// Without init no device limits the rates, so only the general rule applies: above zero and up to
// kMaxSampleRate, both ends tried here.
TEST(DriverRates, EveryUsableRateIsAcceptedAndReadsBack) {
    Driver driver;
    FakeHost host;
    ASIOBufferInfo record{ASIOFalse, 0, {}};
    // The buffers are created to hand the driver the host's callbacks. Without them an empty
    // rateChanges would prove nothing about whether the driver holds its call back.
    ASSERT_EQ(driver->createBuffers(&record, 1, 1024, &host.callbacks), ASE_OK);
    const ASIOTime& time = DriverTestAccess::timeRecord(driver.get());
    // 44100.9 must read back exactly, so the stored rate may not be rounded to whole hertz.
    // denorm_min is the smallest double above zero, the nearest a rate can come to the refused
    // 0.0.
    const double rates[] = {8000.0, 44100.9, 96000.0, 2822400.0, 22579200.0, 0.5,
                            std::numeric_limits<double>::denorm_min(), qav::kMaxSampleRate};
    for (double rate : rates) {
        SCOPED_TRACE(rate);
        host.rateChanges.clear();
        EXPECT_EQ(driver->canSampleRate(rate), ASE_OK);
        // Cleared before each change, so the flags compared below come from this setSampleRate
        // alone; the exact comparison also rules out additional flags.
        DriverTestAccess::clearTimeFlags(driver.get());
        EXPECT_EQ(driver->setSampleRate(rate), ASE_OK);
        ASIOSampleRate back = 0;
        driver->getSampleRate(&back);
        EXPECT_EQ(back, rate);
        EXPECT_EQ(double(time.timeInfo.sampleRate), rate);
        EXPECT_EQ(time.timeInfo.flags, static_cast<unsigned long>(kSampleRateChanged));
        // The host made the change: sampleRateDidChange is for changes it did not make.
        EXPECT_TRUE(host.rateChanges.empty());

        // The same rate again changes nothing and calls nobody.
        DriverTestAccess::clearTimeFlags(driver.get());
        EXPECT_EQ(driver->setSampleRate(rate), ASE_OK);
        EXPECT_TRUE(host.rateChanges.empty());
        EXPECT_EQ(time.timeInfo.flags, 0u);
    }
}

TEST(DriverRates, RatesWithoutMeaningAreRefusedAndChangeNothing) {
    Driver driver;
    FakeHost host;
    ASIOBufferInfo record{ASIOFalse, 0, {}};
    ASSERT_EQ(driver->createBuffers(&record, 1, 1024, &host.callbacks), ASE_OK);
    const ASIOTime& time = DriverTestAccess::timeRecord(driver.get());
    // Kept instead of cleared: whatever createBuffers left in the flags must still be there after
    // each refusal.
    const unsigned long flagsBefore = time.timeInfo.flags;
    const double inf = std::numeric_limits<double>::infinity();
    // Next to NaN, infinity, zero and negative values stands nextafter, the first double above
    // kMaxSampleRate. Together with the accepted limit in the test before, it pins the boundary to
    // the exact value. The large finite rates would not fit a 32-bit integer, so they must be
    // refused before any such conversion.
    const double rates[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::signaling_NaN(), inf, -inf, 0.0, -0.0, -44100.0,
                            -std::numeric_limits<double>::denorm_min(), std::nextafter(qav::kMaxSampleRate, inf),
                            4294967296.0, 9.3e18, 1e300, std::numeric_limits<double>::max()};
    for (double rate : rates) {
        SCOPED_TRACE(rate);
        // Both calls must refuse alike: a host may set a rate without asking first, so
        // setSampleRate cannot count on canSampleRate having been called.
        EXPECT_EQ(driver->canSampleRate(rate), ASE_NoClock);
        EXPECT_EQ(driver->setSampleRate(rate), ASE_NoClock);
        ASIOSampleRate back = 0;
        driver->getSampleRate(&back);
        EXPECT_EQ(back, 44100.0);
        EXPECT_EQ(double(time.timeInfo.sampleRate), 44100.0);
        EXPECT_EQ(time.timeInfo.flags, flagsBefore);
    }
    EXPECT_TRUE(host.rateChanges.empty());
}

// Covers two ways of having no callback: no host record at all before createBuffers, and a record
// whose sampleRateDidChange is null. The rate must change in both.
TEST(DriverRates, NewRateWithoutCallbacksCallsNobody) {
    Driver driver;
    FakeHost host;  // recording, but never handed to the driver
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    ASIOSampleRate back = 0;
    driver->getSampleRate(&back);
    EXPECT_EQ(back, 48000.0);
    EXPECT_TRUE(host.rateChanges.empty());

    // A host record without the rate-change callback is not called either.
    ASIOBufferInfo record{ASIOFalse, 0, {}};
    // Set to null before createBuffers receives the record. A driver calling it unchecked would
    // jump through a null pointer at the next rate change.
    host.callbacks.sampleRateDidChange = nullptr;
    ASSERT_EQ(driver->createBuffers(&record, 1, 1024, &host.callbacks), ASE_OK);
    EXPECT_EQ(driver->setSampleRate(96000.0), ASE_OK);
    driver->getSampleRate(&back);
    EXPECT_EQ(back, 96000.0);
}

// Driver holds one reference throughout. Each successful query makes it two, so each Release that
// balances one must return 1; any other number means a reference was lost or leaked.
TEST(DriverIdentity, QueryInterfaceHandsOutIasioUnderTheClassId) {
    Driver driver;
    void* p = nullptr;
    EXPECT_EQ(driver->QueryInterface(CLSID_QavAsio, &p), S_OK);
    EXPECT_EQ(p, driver.get());
    EXPECT_EQ(driver->Release(), 1u) << "the query added one reference";

    IUnknown* unknown = nullptr;
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // IID_IUnknown yields the non-delegating base and not the IASIO pointer. The two are compared
    // as void pointers because their static types differ.
    auto* inner = static_cast<INonDelegatingUnknown*>(&DriverTestAccess::of(driver.get()));
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(inner));
    EXPECT_EQ(unknown->Release(), 1u);

    // Starts as a non-null value so that the check below proves a failed query clears the caller's
    // pointer, as COM requires.
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(driver->QueryInterface(CLSID_QavAsio, nullptr), E_POINTER);
    EXPECT_EQ(driver->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(driver->AddRef(), 2u);
    EXPECT_EQ(driver->Release(), 1u);
}

TEST(DriverIdentity, LastReleaseDestroysTheObject) {
    // Later counts are measured against this one rather than against zero, so the test does not
    // depend on other live objects.
    const LONG before = ActiveObjectCount;
    {
        Driver driver;
        EXPECT_EQ(ActiveObjectCount, before + 1);
    }
    // Leaving the block destroyed the Driver and with it the last reference. A count still one
    // higher would mean the object outlived its Release.
    EXPECT_EQ(ActiveObjectCount, before);
}

namespace {

// An outer object that counts what the aggregated driver forwards to it.
struct CountingOuter : IUnknown {
    // Plain tallies, not a reference count: AddRef and Release each count their own calls and
    // nothing is ever deleted, so the object can live on the stack.
    int queries = 0, addRefs = 0, releases = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        ++queries;
        *ppv = nullptr;
        // Refuses every interface, so a query that succeeded through the driver would show that
        // the driver had answered it instead of forwarding it.
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++addRefs; }
    ULONG STDMETHODCALLTYPE Release() override { return ++releases; }
};

}  // namespace

TEST(DriverIdentity, AggregatedObjectForwardsIUnknownToItsOwner) {
    CountingOuter outer;
    HRESULT hr = S_OK;
    // A non-null outer makes the new object an aggregate: its IASIO pointer must send the IUnknown
    // calls to the outer, while the Inner functions work on the object itself.
    CUnknown* object = ASIOQAV_DAC::CreateInstance(&outer, &hr);
    ASSERT_NE(object, nullptr);
    object->InnerAddRef();  // the owner's own reference to its inner object
    void* p = nullptr;
    ASSERT_EQ(object->InnerQueryInterface(CLSID_QavAsio, &p), S_OK);
    auto* driver = static_cast<IASIO*>(p);
    EXPECT_EQ(outer.addRefs, 1) << "the handed-out pointer's AddRef reaches the owner";
    driver->AddRef();
    driver->Release();
    void* q = nullptr;
    driver->QueryInterface(IID_IUnknown, &q);
    // Two AddRefs: one from handing out the IASIO pointer and one from the explicit call. The
    // forwarded query was refused and adds none.
    EXPECT_EQ(outer.addRefs, 2);
    EXPECT_EQ(outer.releases, 1);
    EXPECT_EQ(outer.queries, 1);
    // Gives back the reference from InnerAddRef. The reference for the handed-out pointer was
    // counted by the outer object, so it does not keep the inner one alive, and `driver` must not
    // be used after this.
    object->InnerRelease();
}

#if defined(__i386__)
// Hosts built by Microsoft's compiler call the IASIO operations as __thiscall.
TEST(DriverIdentity, SlotsAreCallableAsThiscall) {
    Driver driver;
    using GetVersion = long(__attribute__((thiscall)) *)(IASIO*);
    using GetChannels = ASIOError(__attribute__((thiscall)) *)(IASIO*, long*, long*);
    using CanSampleRate = ASIOError(__attribute__((thiscall)) *)(IASIO*, ASIOSampleRate);
    // The first word of the object is its vtable pointer. Slots 0 to 2 belong to IUnknown and the
    // IASIO operations follow in declaration order, so inserting or moving one would break the
    // indices 5, 9 and 12 used below.
    void** vtable = *reinterpret_cast<void***>(driver.get());
    long in = 0, out = 0;
    EXPECT_EQ(reinterpret_cast<GetVersion>(vtable[5])(driver.get()), 2);
    EXPECT_EQ(reinterpret_cast<GetChannels>(vtable[9])(driver.get(), &in, &out), ASE_OK);
    EXPECT_EQ(in, 16);
    EXPECT_EQ(out, 16);
    // The rate is a double passed on the stack, which a thiscall callee removes itself. A slot
    // with another convention would read the wrong object or leave the stack unbalanced, so a
    // refused and an accepted rate are both tried.
    EXPECT_EQ(reinterpret_cast<CanSampleRate>(vtable[12])(driver.get(), 0.0), ASE_NoClock);
    EXPECT_EQ(reinterpret_cast<CanSampleRate>(vtable[12])(driver.get(), 48000.0), ASE_OK);
}
#endif
