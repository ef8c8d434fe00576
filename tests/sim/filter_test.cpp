// The filter: exclusive open, pin and topology properties, and the size checks of a KS driver.
#include "sim_fixture.h"

namespace simtest {
namespace {

using qavsim::SizeQueryAnswer;

// Opens the simulated device's filter and checks its answers to property requests, well-formed and
// malformed. The filter can be open only once at a time, so a test closes its handle before
// anything opens the filter again. Replies of variable length take two calls: one without a buffer
// reports the size, and one with a buffer of that size fetches a KSMULTIPLE_ITEM header with the
// items behind it. The property helpers return the Win32 error, with 0 for success.
class Filter : public SimTest {};

TEST_F(Filter, OpensOnceExclusivelyAndOnlyByAKnownPath) {
    HANDLE filter = openFilter();
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    // The first handle is still open, so the same path is refused, with an error that differs from
    // the one for an unknown path below.
    EXPECT_EQ(openFilter(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(openFilter(L"\\\\?\\usb#vid_0000&pid_0000#0#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global"),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Neither refused open may leave a handle behind: one success and two failures count as 1.
    EXPECT_EQ(dac().openHandleCount(), 1u);
    EXPECT_TRUE(devio::CloseHandle(filter));
    // Closing the handle ends the exclusivity, so the same path opens again.
    filter = openFilter();
    EXPECT_NE(filter, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(devio::CloseHandle(filter));
}

TEST_F(Filter, DefaultPinsDescribeARenderSinkAndABridge) {
    HANDLE filter = openFilter();
    ULONG count = 0;
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_CTYPES, &count, sizeof(count)), 0u);
    EXPECT_EQ(count, 2u);
    ULONG flow = 0, comm = 0;
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_DATAFLOW, &flow, sizeof(flow)), 0u);
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_COMMUNICATION, &comm, sizeof(comm)), 0u);
    EXPECT_EQ(flow, static_cast<ULONG>(KSPIN_DATAFLOW_IN));
    EXPECT_EQ(comm, static_cast<ULONG>(KSPIN_COMMUNICATION_SINK));
    EXPECT_EQ(pinProperty(filter, 1, KSPROPERTY_PIN_COMMUNICATION, &comm, sizeof(comm)), 0u);
    EXPECT_EQ(comm, static_cast<ULONG>(KSPIN_COMMUNICATION_BRIDGE));

    DWORD size = 0;
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_DATARANGES, nullptr, 0, &size), 0u);
    // Fatal on a mismatch, because the copies below take a header and one range from fixed offsets
    // and would run past the end of a shorter reply.
    ASSERT_EQ(size, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
    std::vector<BYTE> reply(size);
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_DATARANGES, reply.data(), size), 0u);
    KSMULTIPLE_ITEM item;
    KSDATARANGE_AUDIO range;
    memcpy(&item, reply.data(), sizeof(item));
    memcpy(&range, reply.data() + sizeof(item), sizeof(range));
    // Size counts the header as well as the items, so it equals the length of the whole reply.
    EXPECT_EQ(item.Size, size);
    EXPECT_EQ(item.Count, 1u);
    EXPECT_EQ(range.DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(range.DataRange.SubFormat, ks::kSubtypePcm));
    EXPECT_EQ(range.MaximumChannels, 2u);
    EXPECT_EQ(range.MinimumBitsPerSample, 16u);
    EXPECT_EQ(range.MaximumBitsPerSample, 32u);
    EXPECT_EQ(range.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(range.MaximumSampleFrequency, 384000u);

    // The name as the driver asks for it: 519 bytes into a 520-byte buffer.
    wchar_t name[260] = {};
    // The buffer starts zeroed and "Speakers" needs 18 bytes with its terminator, so the odd
    // length cuts nothing off.
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_NAME, name, 519), 0u);
    EXPECT_STREQ(name, L"Speakers");
    devio::CloseHandle(filter);
}

TEST_F(Filter, SizeQueryIsAnsweredAsConfigured) {
    struct Case {
        SizeQueryAnswer answer;
        DWORD error;
    };
    for (Case c : {Case{SizeQueryAnswer::Success, ERROR_SUCCESS}, Case{SizeQueryAnswer::MoreData, ERROR_MORE_DATA},
                   Case{SizeQueryAnswer::InsufficientBuffer, ERROR_INSUFFICIENT_BUFFER}}) {
        // Only the error code changes with the mode. The size expected below is the same in all
        // three rounds.
        dac().setSizeQueryAnswer(c.answer);
        HANDLE filter = openFilter();
        DWORD size = 0;
        EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_INTERFACES, nullptr, 0, &size), c.error);
        // The size must arrive even when the call reports an error, or a caller could not allocate
        // for the second call. One interface gives a header plus one KSIDENTIFIER.
        EXPECT_EQ(size, sizeof(KSMULTIPLE_ITEM) + sizeof(KSIDENTIFIER));
        // Closed within the loop, since the next round's open would otherwise fail with a sharing
        // violation.
        devio::CloseHandle(filter);
    }
}

TEST_F(Filter, MalformedRequestsGetTheErrorsOfAKsDriver) {
    HANDLE filter = openFilter();
    // 16 bytes, as much as the largest valueSize in the table.
    ULONG value[4] = {};
    struct Case {
        const char* what;
        GUID set;
        ULONG id;
        ULONG flags;
        ULONG pinId;
        DWORD extra;     // bytes after the KSPROPERTY
        DWORD valueSize;
        DWORD error;
    } cases[] = {
        {"bad pin id", ks::kPropsetPin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, 7, 8, 4, ERROR_NOT_FOUND},
        {"unknown property", ks::kPropsetPin, 99, KSPROPERTY_TYPE_GET, 0, 8, 4, ERROR_NOT_FOUND},
        {"unknown set", ks::kPropsetAudio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, 0, 8, 16, ERROR_SET_NOT_FOUND},
        {"KSPROPERTY without pin", ks::kPropsetPin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, 0, 0, 4, ERROR_INVALID_PARAMETER},
        {"value too small", ks::kPropsetPin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET, 0, 8, 4, ERROR_INSUFFICIENT_BUFFER},
        {"set of a read-only property", ks::kPropsetPin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_SET, 0, 8, 4, ERROR_INVALID_FUNCTION},
        {"topology nodes", ks::kPropsetTopology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET, 0, 0, 16, ERROR_INSUFFICIENT_BUFFER},
    };
    // The two size cases in numbers: KSPIN_CINSTANCES is two ULONGs, 8 bytes against the 4
    // offered, and the node list is 8 + 2 * 16 = 40 bytes against the 16 offered.
    for (const Case& c : cases) {
        // With extra at 8, the pin id and a zero ULONG follow the KSPROPERTY and make it a
        // KSP_PIN. With extra at 0 nothing follows, which is an error for a pin property but the
        // normal form for a topology one.
        const ULONG extra[2] = {c.pinId, 0};
        EXPECT_EQ(property(filter, c.set, c.id, c.flags, extra, c.extra, value, c.valueSize), c.error) << c.what;
    }
    DWORD count = 0;
    // 8 bytes end inside the GUID that starts a KSPROPERTY, so there is no complete set or id to
    // look up.
    BYTE tiny[8] = {};
    EXPECT_FALSE(devio::DeviceIoControl(filter, IOCTL_KS_PROPERTY, tiny, sizeof(tiny), value, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The filter handle takes property requests but no stream writes; those go to a pin.
    EXPECT_FALSE(devio::DeviceIoControl(filter, IOCTL_KS_WRITE_STREAM, nullptr, 0, value, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    // A synchronous call without a count would fault in Windows' own DeviceIoControl.
    KSP_PIN ctypes{};
    ctypes.Property = {ks::kPropsetPin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    EXPECT_FALSE(devio::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &ctypes, sizeof(ctypes), value, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    devio::CloseHandle(filter);
}

TEST_F(Filter, TopologyNodesComeAsAMultipleItemOfGuids) {
    HANDLE filter = openFilter();
    DWORD size = 0;
    ASSERT_EQ(property(filter, ks::kPropsetTopology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET, nullptr, 0,
                       nullptr, 0, &size),
              0u);
    // Two nodes: 8 + 2 * 16 = 40 bytes. The copy below relies on the reply being at least this
    // long.
    ASSERT_EQ(size, sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(GUID));
    std::vector<BYTE> reply(size);
    EXPECT_EQ(property(filter, ks::kPropsetTopology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET, nullptr, 0,
                       reply.data(), size),
              0u);
    GUID first;
    // The GUIDs start directly behind the header, without padding.
    memcpy(&first, reply.data() + sizeof(KSMULTIPLE_ITEM), sizeof(first));
    EXPECT_TRUE(IsEqualGUID(first, ks::kNodeDac));
    devio::CloseHandle(filter);
}

}  // namespace
}  // namespace simtest
