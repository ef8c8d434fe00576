/*
 * Runs the filter enumerator against a simulated device and checks both its results and the
 * requests the device recorded. A test first describes the devices or sets a fault through dac(),
 * then calls Enumerate(), which leaves its enumerator in m_enum, and then reads the filter list,
 * the requests and the captured trace. The enumerator holds its filters open, and they are opened
 * exclusively, so a test that loops drops m_enum before it sets up the next round.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <cwctype>
#include <functional>

#include "sim_fixture.h"
#include "support/trace_capture.h"

using namespace qavtest;
using qavsim::Req;

namespace {

class Enumeration : public SimDac {};

// Follows one device from enumeration to a created pin. The filter and its pin lists are checked
// first, then how the filter was opened, and last the exact bytes the device got when the pin was
// created.
TEST_F(Enumeration, DefaultDeviceGivesOneRenderFilterWhosePinInstantiates) {
    ASSERT_EQ(Enumerate(), S_OK);
    ASSERT_EQ(m_enum->m_listFilters.GetCount(), 1u);
    CKsAudRenFilter* pFilter = FirstFilter();
    ASSERT_NE(pFilter, nullptr);
    EXPECT_EQ(pFilter->m_FilterType, eKsFilterTypeAudioRender);
    EXPECT_EQ(std::wstring(pFilter->m_wszFilterName), qavsim::Dac::defaultDevice().path);
    // The bridge pin is no audio pin; the render sink is the one pin kept.
    EXPECT_EQ(pFilter->m_listPins.GetCount(), 1u);
    EXPECT_EQ(pFilter->m_listRenderSinkPins.GetCount(), 1u);

    auto opens = Requests(Req::OpenFilter);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    // Share mode 0 makes the open exclusive: a second open succeeds only after the first handle is
    // closed. Other tests use this to show that a handle was let go.
    EXPECT_EQ(opens[0].share, 0u);
    EXPECT_EQ(opens[0].flags, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED));

    const auto format = RenderFormat(44100);
    CKsAudPin* pPin = pFilter->CreateRenderPin(AsWfx(format), FALSE);
    ASSERT_NE(pPin, nullptr);
    EXPECT_EQ(pPin->m_ulPinId, 0u);
    EXPECT_TRUE(qav::ks::HandleIsValid(pPin->m_hKsObject));

    // What the device received: KSPIN_CONNECT, KSDATAFORMAT, then the 58-byte format.
    const std::vector<BYTE> record = dac().lastPinCreateRecord();
    const size_t kFormatAt = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
    ASSERT_EQ(record.size(), kFormatAt + 58);
#if !defined(_WIN64)
    // The 32-bit layout: KSPIN_CONNECT and KSDATAFORMAT take 64 bytes each, so the format starts
    // at 128 and the record ends at 128 + 58 = 186. A 64-bit handle makes KSPIN_CONNECT larger, so
    // these numbers are checked in 32-bit builds alone.
    EXPECT_EQ(record.size(), 186u);
    EXPECT_EQ(kFormatAt, 128u);
#endif
    EXPECT_EQ(std::memcmp(record.data(), pPin->m_pksPinCreate.get(), record.size()), 0);
    KSPIN_CONNECT connect;
    // Copied into a local instead of read through a cast pointer, because the vector holds plain
    // bytes and no KSPIN_CONNECT object.
    std::memcpy(&connect, record.data(), sizeof(connect));
    EXPECT_TRUE(qav::ks::SameGuid(connect.Interface.Set, qav::ks::kInterfaceSetStandard));
    EXPECT_EQ(connect.Interface.Id, static_cast<ULONG>(KSINTERFACE_STANDARD_STREAMING));
    EXPECT_TRUE(qav::ks::SameGuid(connect.Medium.Set, qav::ks::kMediumSetStandard));
    EXPECT_EQ(connect.PinId, 0u);
    EXPECT_EQ(connect.PinToHandle, nullptr);
    EXPECT_EQ(connect.Priority.PriorityClass, static_cast<ULONG>(KSPRIORITY_NORMAL));
    EXPECT_EQ(connect.Priority.PrioritySubClass, 1u);
    KSDATAFORMAT dataFormat;
    std::memcpy(&dataFormat, record.data() + sizeof(KSPIN_CONNECT), sizeof(dataFormat));
    // FormatSize counts the header and the wave format behind it, 64 + 58 = 122 bytes, but not the
    // KSPIN_CONNECT in front.
    EXPECT_EQ(dataFormat.FormatSize, sizeof(KSDATAFORMAT) + 58);
    EXPECT_EQ(dataFormat.SampleSize, 8u);
    EXPECT_TRUE(qav::ks::SameGuid(dataFormat.MajorFormat, qav::ks::kFormatTypeAudio));
    EXPECT_TRUE(qav::ks::SameGuid(dataFormat.SubFormat, qav::ks::kSubtypePcm));
    EXPECT_TRUE(qav::ks::SameGuid(dataFormat.Specifier, qav::ks::kSpecifierWaveFormatEx));
    EXPECT_EQ(std::memcmp(record.data() + kFormatAt, format.data(), format.size()), 0);

    auto creates = Requests(Req::CreatePin);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(dac().openHandleCount(), 2u);  // filter and pin, until the enumerator goes
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// Each case alters a copy of the default device and states the result, the number of filters and
// the trace expected from it.
TEST_F(Enumeration, KeepsOnlyTheDacsInterfacesWithAnEnabledRenderAlias) {
    struct Case {
        const char* what;
        std::function<void(std::vector<qavsim::DeviceDesc>&)> change;
        HRESULT hr;
        ULONG filters;
        // Three meanings: a null pointer leaves the trace unchecked, an empty string demands that
        // nothing was traced, and other text must appear exactly once.
        const char* line;  // level 5 or below, "" when none at all
    };
    const Case cases[] = {
        {"no device", [](auto& d) { d.clear(); }, E_FAIL, 0, ""},
        {"another vendor's device", [](auto& d) { d[0].instanceId = L"USB\\VID_1D6B&PID_0101\\5&1"; }, E_FAIL, 0, ""},
        {"the prefix further in", [](auto& d) { d[0].instanceId = L"SWD\\" + d[0].instanceId; }, E_FAIL, 0, ""},
        {"the prefix in other letter case", [](auto& d) { d[0].instanceId = Lower(d[0].instanceId); }, S_OK, 1,
         nullptr},
        {"no render alias", [](auto& d) { d[0].aliases.clear(); }, E_FAIL, 0,
         "Failed to get requested DeviceInterfaceAlias"},
        {"a disabled alias", [](auto& d) { d[0].aliases[0].flags = 0; }, E_FAIL, 0, "DeviceInterfaceAlias disabled."},
        {"a removed alias", [](auto& d) { d[0].aliases[0].flags |= SPINT_REMOVED; }, E_FAIL, 0,
         "DeviceInterfaceAlias disabled."},
        {"two devices", [](auto& d) {
             // Path and instance id both get a suffix, so the two devices differ while the id
             // still begins with the accepted prefix.
             qavsim::DeviceDesc second = d[0];
             second.path += L"2";
             second.instanceId += L"2";
             d.push_back(second);
         },
         S_OK, 2, nullptr},
    };
    for (const Case& c : cases) {
        dac().reset();
        std::vector<qavsim::DeviceDesc> devices{qavsim::Dac::defaultDevice()};
        c.change(devices);
        dac().setDevices(devices);
        TraceCapture trace(5);
        EXPECT_EQ(Enumerate(), c.hr) << c.what;
        EXPECT_EQ(m_enum->m_listFilters.GetCount(), c.filters) << c.what;
        if (c.line && *c.line) {
            EXPECT_EQ(trace.count(c.line), 1u) << c.what;
        } else if (c.line) {
            // The message after << is evaluated only when the check fails, so lines()[0] is read
            // only if there is a line.
            EXPECT_TRUE(trace.lines().empty()) << c.what << ": " << trace.lines()[0];
        }
        // The enumerator owns the open filters, so the handle count can be zero only once it is
        // gone.
        m_enum.reset();
        EXPECT_EQ(dac().openHandleCount(), 0u) << c.what;
    }
}

// The failing device comes first on purpose: a walk that stopped at the first failure would never
// reach the good one. The suffix on the path tells which of the two was kept.
TEST_F(Enumeration, AnInterfaceThatFailsIsSkippedAndTheNextOneExamined) {
    qavsim::DeviceDesc bad = qavsim::Dac::defaultDevice();
    bad.aliases.clear();
    qavsim::DeviceDesc good = qavsim::Dac::defaultDevice();
    good.path += L"-second";
    dac().setDevices({bad, good});
    ASSERT_EQ(Enumerate(), S_OK);
    ASSERT_EQ(m_enum->m_listFilters.GetCount(), 1u);
    EXPECT_EQ(std::wstring(FirstFilter()->m_wszFilterName), good.path);
}

// A null class array and an array whose first entry is GUID_NULL are both refused, the second
// although a valid class follows. The empty request list shows that this is decided before any
// device list is asked for.
TEST_F(Enumeration, NoClassToWalkAsksSetupApiNothing) {
    HRESULT hr = E_FAIL;
    CKsEnumFilters enumerator(&hr);
    EXPECT_EQ(enumerator.EnumFilters(eKsFilterTypeAudioRender, nullptr, 2, TRUE, FALSE, TRUE), E_FAIL);
    const GUID nullFirst[2] = {GUID_NULL, qav::ks::kCategoryRender};
    EXPECT_EQ(enumerator.EnumFilters(eKsFilterTypeAudioRender, nullFirst, 2, TRUE, FALSE, TRUE), E_FAIL);
    EXPECT_TRUE(Requests(Req::GetClassDevs).empty());
}

// The enumerator is built by hand here to pass a class count of 1. With no second class there is
// nothing to find an alias in, so the interface is taken without a lookup.
TEST_F(Enumeration, OneClassLooksUpNoAlias) {
    HRESULT hr = E_FAIL;
    m_enum = std::make_unique<CKsEnumFilters>(&hr);
    EXPECT_EQ(m_enum->EnumFilters(eKsFilterTypeAudioRender, kDriverCategories, 1, TRUE, FALSE, TRUE), S_OK);
    EXPECT_TRUE(Requests(Req::InterfaceAlias).empty());
}

TEST_F(Enumeration, ASecondEnumerationReleasesTheFirstFiltersBeforeItOpens) {
    ASSERT_EQ(Enumerate(), S_OK);
    // The filter is opened exclusively: the second walk can open it only if the first let go.
    ASSERT_EQ(m_enum->EnumFilters(eKsFilterTypeAudioRender, kDriverCategories, 2, TRUE, FALSE, TRUE), S_OK);
    // Still one filter and one handle: the second walk replaces the list and does not add to it.
    EXPECT_EQ(m_enum->m_listFilters.GetCount(), 1u);
    EXPECT_EQ(dac().openHandleCount(), 1u);
}

TEST_F(Enumeration, AFilterThatCannotBeOpenedIsDropped) {
    dac().setFault(Req::OpenFilter, {ERROR_ACCESS_DENIED});
    TraceCapture trace(1);
    EXPECT_EQ(Enumerate(), E_FAIL);
    const std::string path = Narrow(qavsim::Dac::defaultDevice().path);
    // The error code set above, ERROR_ACCESS_DENIED, is 5 and shows up in the filter's line; a
    // second line then reports that the filter could not be created.
    EXPECT_EQ(trace.count("CKsFilter::Instantiate: CreateFile failed for device " + path + ".  ErrorCode = 0x00000005"),
              1u);
    EXPECT_EQ(trace.count("Failed to create filter for " + path), 1u);
}

TEST_F(Enumeration, FilterPathsAreHeldWholeOrRefused) {
    // 259 characters fit the filter's name with its zero; 260 do not, and cutting the path
    // could open another device, so such a filter opens nothing.
    for (size_t length : {259u, 260u}) {
        dac().reset();
        qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
        device.path.resize(length, L'x');
        dac().setDevices({device});
        TraceCapture trace(1);
        const HRESULT hr = Enumerate();
        if (length == 259) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(std::wstring(FirstFilter()->m_wszFilterName), device.path);
        } else {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_TRUE(Requests(Req::OpenFilter).empty());
            ASSERT_FALSE(trace.lines().empty());
            EXPECT_TRUE(StartsWith(trace.lines().back(), "Failed to create filter for \\\\?\\"));
        }
        m_enum.reset();
    }
}

}  // namespace
