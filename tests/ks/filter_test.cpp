/*
 * Checks how a filter sorts its pins into lists, reads its nodes and pin properties, and copes
 * with failing or odd answers from a simulated device. Pins are described with SetPins, and then
 * one of two routes is taken: OpenPlain gives a bare CKsFilter whose enumeration a test calls
 * itself, while Enumerate() takes the audio route, which also drops pins that cannot stream.
 * Faults and raw replies set on dac() change what the device answers on either route. Loops let go
 * of the filter or of m_enum before the next round, since the filter is opened exclusively.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>

#include "ks/capture_filter.h"
#include "sim_fixture.h"
#include "support/trace_capture.h"

using namespace qavtest;
using qavsim::Req;

namespace {

class Filter : public SimDac {
protected:
    // The default device's filter, opened, as a plain CKsFilter (no pins read yet).
    std::unique_ptr<CKsFilter> OpenPlain() {
        HRESULT hr = E_FAIL;
        auto filter = std::make_unique<CKsFilter>(qavsim::Dac::defaultDevice().path.c_str(), &hr);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function has to return the filter.
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(filter->Instantiate(), S_OK);
        return filter;
    }
    // Copies the default render pin and changes two fields, so a difference in the outcome comes
    // from those alone. The communication need not be a sink, and both values are plain ULONGs so
    // that a test can pass numbers no enumerator has.
    static qavsim::PinDesc SinkPin(ULONG dataFlow, ULONG communication) {
        qavsim::PinDesc pin = qavsim::Dac::defaultDevice().pins[0];
        pin.dataFlow = dataFlow;
        pin.communication = communication;
        return pin;
    }
    // Replaces the device list with one default device that has these pins. A pin's place in the
    // vector is its pin id.
    static void SetPins(std::vector<qavsim::PinDesc> pins) {
        qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
        device.pins = std::move(pins);
        dac().setDevices({device});
    }
};

TEST_F(Filter, PlainPinsAreSortedByDataflowAndCommunication) {
    SetPins({SinkPin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK), SinkPin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH),
             SinkPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE), SinkPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
             SinkPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE)});
    auto filter = OpenPlain();
    TraceCapture trace(5);
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    // This list holds every pin, classified or not. The sorted lists below hold 2 + 1 + 1 + 1 = 5
    // entries for pins 0, 1, 1, 2 and 3: pin 1 communicates both ways and is listed twice, and the
    // bridge is in none of them.
    EXPECT_EQ(filter->m_listPins.GetCount(), 5u);
    EXPECT_EQ(filter->m_listRenderSinkPins.GetCount(), 2u);    // pins 0 and 1
    EXPECT_EQ(filter->m_listCaptureSourcePins.GetCount(), 1u);  // pin 1 again
    EXPECT_EQ(filter->m_listRenderSourcePins.GetCount(), 1u);   // pin 2
    EXPECT_EQ(filter->m_listNoCommPins.GetCount(), 1u);         // pin 3
    EXPECT_EQ(filter->m_listCaptureSinkPins.GetCount(), 0u);
    EXPECT_EQ(trace.count("Pin communication type not recognized"), 1u);  // the bridge, pin 4
    CKsPin* pBoth = nullptr;
    ASSERT_TRUE(filter->m_listCaptureSourcePins.GetHead(&pBoth));
    EXPECT_EQ(pBoth->m_ulPinId, 1u);
    // Destroying the filter destroys pin 1 once (the heap check after the test would see twice).
}

// Values a device may give that no enumerator has: classified as they always were (an unknown
// communication is not recognised, an unknown dataflow is not "in"), without the pin holding
// an enumeration value outside its range, which the checked build traps on.
TEST_F(Filter, UnknownCommunicationAndDataflowValuesAreClassifiedAsNone) {
    // 5 and 3 are the first values past the last enumerators, KSPIN_COMMUNICATION_BRIDGE (4) and
    // KSPIN_DATAFLOW_OUT (2); 0xFFFFFFFF is the far end. Only the dataflow "in" is told apart, so
    // pins 2 and 3 land in the lists an "out" pin would get.
    SetPins({SinkPin(KSPIN_DATAFLOW_IN, 5), SinkPin(KSPIN_DATAFLOW_IN, 0xFFFFFFFFu),
             SinkPin(0xFFFFFFFFu, KSPIN_COMMUNICATION_SINK), SinkPin(3, KSPIN_COMMUNICATION_SOURCE)});
    auto filter = OpenPlain();
    TraceCapture trace(5);
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    EXPECT_EQ(filter->m_listPins.GetCount(), 4u);
    EXPECT_EQ(trace.count("Pin communication type not recognized"), 2u);  // pins 0 and 1
    EXPECT_EQ(filter->m_listCaptureSinkPins.GetCount(), 1u);               // pin 2: a sink, not "in"
    EXPECT_EQ(filter->m_listRenderSourcePins.GetCount(), 1u);              // pin 3: a source, not "in"
    EXPECT_EQ(filter->m_listRenderSinkPins.GetCount(), 0u);
}

// A filter is viable only if some pin was sorted into a list. The bridge pin shows the difference:
// it is kept in m_listPins, yet the enumeration fails with the same text as for a filter without
// pins.
TEST_F(Filter, AFilterWithNoClassifiedPinIsNotViable) {
    for (bool noPins : {true, false}) {
        dac().reset();
        SetPins(noPins ? std::vector<qavsim::PinDesc>{}
                       : std::vector<qavsim::PinDesc>{SinkPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE)});
        auto filter = OpenPlain();
        TraceCapture trace(1);
        EXPECT_EQ(filter->EnumeratePins(), E_FAIL);
        EXPECT_EQ(trace.count("Filter is not viable. It has no pins."), 1u);
        EXPECT_EQ(filter->m_listPins.GetCount(), noPins ? 0u : 1u);
    }
}

TEST_F(Filter, ANullNameIsRefusedAndOpensNothing) {
    TraceCapture trace(1);
    // Starts as S_OK so that the E_INVALIDARG below can only come from the constructor. The object
    // still exists afterwards with an empty name, and opening it has to fail.
    HRESULT hr = S_OK;
    CKsFilter filter(nullptr, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(trace.count("pszName cannot be NULL"), 1u);
    EXPECT_EQ(filter.m_wszFilterName[0], L'\0');
    EXPECT_EQ(filter.Instantiate(), E_FAIL);
    EXPECT_FALSE(qav::ks::HandleIsValid(filter.m_hKsObject));
}

TEST_F(Filter, ReopeningAFilterDoesNotLeakTheFirstHandle) {
    auto filter = OpenPlain();
    EXPECT_EQ(filter->Instantiate(), S_OK);  // exclusive: only possible once the first is closed
    EXPECT_EQ(dac().openHandleCount(), 1u);
}

TEST_F(Filter, TopologyNodesAreReadOncePerGuid) {
    auto filter = OpenPlain();
    ASSERT_EQ(filter->EnumerateNodes(), S_OK);
    ASSERT_EQ(filter->EnumerateNodes(), S_OK);
    // Two nodes after two calls: each enumeration starts the list afresh, otherwise there would be
    // four.
    ASSERT_EQ(filter->m_listNodes.GetCount(), 2u);
    KSLISTPOSITION pos = filter->m_listNodes.GetHeadPosition();
    CKsNode* pNode = nullptr;
    // GetNext hands out the node, moves the position on and returns false at the end. The node ids
    // follow the order of the list, from 0.
    for (ULONG i = 0; CKsList<CKsNode>::GetNext(&pos, &pNode); ++i) {
        EXPECT_EQ(pNode->m_ulNodeId, i);
        // The tag is compared as four bytes in memory, so the check does not depend on how they
        // read as a number.
        EXPECT_EQ(std::memcmp(&pNode->m_dwNodeTag, "NONE", 4), 0);
    }

    dac().reset();
    qavsim::DeviceDesc device = qavsim::Dac::defaultDevice();
    // A device without nodes is a success with an empty list; only a failing request, set up
    // further down, makes the enumeration fail.
    device.topologyNodes = 0;
    dac().setDevices({device});
    filter = OpenPlain();
    EXPECT_EQ(filter->EnumerateNodes(), S_OK);
    EXPECT_TRUE(filter->m_listNodes.IsEmpty());

    dac().setFault(Req::TopologyProperty, {ERROR_SET_NOT_FOUND});
    TraceCapture trace(4);
    EXPECT_EQ(filter->EnumerateNodes(), E_FAIL);
    EXPECT_EQ(trace.count("Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES"), 1u);
}

// Every property read by the constructor fails here, and each failure costs one trace line but
// does not stop the next read. The result is S_FALSE, which still counts as success for a caller
// that tests with SUCCEEDED or FAILED.
TEST_F(Filter, APinWhosePropertiesCannotBeReadStillConstructs) {
    const ULONG properties[] = {KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_PIN_INTERFACES, KSPROPERTY_PIN_MEDIUMS,
                                KSPROPERTY_PIN_DATARANGES,   KSPROPERTY_PIN_DATAFLOW,   KSPROPERTY_PIN_CINSTANCES,
                                KSPROPERTY_PIN_GLOBALCINSTANCES, KSPROPERTY_PIN_CATEGORY, KSPROPERTY_PIN_NAME};
    for (ULONG id : properties) dac().setPropertyFault(id, {ERROR_NOT_FOUND});
    auto filter = OpenPlain();
    TraceCapture trace(3);
    HRESULT hr = E_FAIL;
    CKsPin pin(filter.get(), 0, &hr);
    EXPECT_EQ(hr, S_FALSE);
    // In the order in which the constructor reads the properties, since line i is compared with
    // entry i. Entry 1 is compared as it stands because its text does not begin with the prefix
    // the others share.
    const char* expected[] = {"COMMUNICATION", "KSPROPETY_PIN_INTERFACES", "MEDIUMS", "DATARANGES", "DATAFLOW",
                              "CINSTANCES",    "GLOBALCINSTANCES",         "CATEGORY", "NAME"};
    ASSERT_EQ(trace.lines().size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        const std::string name = i == 1 ? expected[i] : std::string("KSPROPERTY_PIN_") + expected[i];
        EXPECT_EQ(trace.lines()[i], "Failed to retrieve pin property " + name + " on PinID: 0");
    }
    EXPECT_EQ(pin.m_cInterfaces + pin.m_cMediums + pin.m_cDataRanges, 0u);
    EXPECT_EQ(pin.m_pInterfaces, nullptr);
    EXPECT_EQ(pin.m_pDataRanges, nullptr);
    EXPECT_EQ(pin.m_pInterfacesItem, nullptr);
    EXPECT_EQ(pin.m_wszPinName[0], L'\0');
    // An unread communication becomes NONE, a value for which an audio pin is dropped (see
    // AudioPinsThatCannotStreamAreDropped).
    EXPECT_EQ(pin.m_eCommunication, KSPIN_COMMUNICATION_NONE);
}

TEST_F(Filter, ShortRepliesAreNotReadAndTheNameIsAlwaysTerminated) {
    // A multiple-item reply of 5 bytes has no count; a name that fills every byte it may.
    dac().setPropertyFault(KSPROPERTY_PIN_MEDIUMS, {}, {0x20, 0, 0, 0, 0x07});
    // One byte less than the name buffer, so the last character is half filled by the reply. The
    // terminator has to replace that half character, and two bytes of 'A' (0x41) make the first
    // character 0x4141.
    dac().setPropertyFault(KSPROPERTY_PIN_NAME, {}, std::vector<BYTE>(sizeof(CKsPin::m_wszPinName) - 1, 'A'));
    auto filter = OpenPlain();
    TraceCapture trace(3);
    HRESULT hr = E_FAIL;
    CKsPin pin(filter.get(), 0, &hr);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(trace.count("Failed to retrieve pin property KSPROPERTY_PIN_MEDIUMS on PinID: 0"), 1u);
    EXPECT_EQ(pin.m_cMediums, 0u);
    EXPECT_EQ(pin.m_pMediums, nullptr);
    // The interfaces were read as usual: one short reply spoils its own property and no other.
    EXPECT_EQ(pin.m_cInterfaces, 1u);
    EXPECT_EQ(pin.m_wszPinName[kKsNameChars - 1], L'\0');
    EXPECT_EQ(pin.m_wszPinName[0], static_cast<WCHAR>(0x4141));
}

// A query for the size of a reply may come back as a success, as more data or as an insufficient
// buffer. All three have to lead to the second request that fetches the data; the interface and
// the data range found below show that it was made.
TEST_F(Filter, SizeQueriesAreUnderstoodInEachWayDriversAnswerThem) {
    for (auto answer : {qavsim::SizeQueryAnswer::Success, qavsim::SizeQueryAnswer::MoreData,
                        qavsim::SizeQueryAnswer::InsufficientBuffer}) {
        dac().reset();
        dac().setSizeQueryAnswer(answer);
        ASSERT_EQ(Enumerate(), S_OK) << static_cast<int>(answer);
        CKsPin* pPin = nullptr;
        ASSERT_TRUE(FirstFilter()->m_listRenderSinkPins.GetHead(&pPin));
        EXPECT_EQ(pPin->m_cInterfaces, 1u);
        EXPECT_EQ(static_cast<CKsAudPin*>(pPin)->m_listDataRange.GetCount(), 1u);
        m_enum.reset();
    }
}

// Each case spoils one property of an otherwise good pin. It is the device's only pin, so dropping
// it leaves the filter without pins and the whole enumeration fails.
TEST_F(Filter, AudioPinsThatCannotStreamAreDropped) {
    struct Case {
        const char* what;
        std::function<void(qavsim::PinDesc&)> change;
        const char* line;
    };
    // The wrong values are real GUIDs used in the wrong place, such as the medium set given as an
    // interface set, so the set itself is compared and not just the number of entries.
    const Case cases[] = {
        {"no standard interface", [](auto& p) { p.interfaceSets = {qav::ks::kMediumSetStandard}; },
         "No standard streaming interfaces on the pin"},
        {"no standard medium", [](auto& p) { p.mediumSets = {}; }, "No standard streaming mediums on the pin"},
        {"no audio data range", [](auto& p) { p.dataRanges[0].subFormat = qav::ks::kSpecifierWaveFormatEx; },
         "No audio dataranges on the pin"},
        {"communication none", [](auto& p) { p.communication = KSPIN_COMMUNICATION_NONE; },
         "Pin communication value doesn't make sense"},
    };
    for (const Case& c : cases) {
        dac().reset();
        qavsim::PinDesc pin = qavsim::Dac::defaultDevice().pins[0];
        c.change(pin);
        SetPins({pin});
        TraceCapture trace(1);
        EXPECT_EQ(Enumerate(), E_FAIL) << c.what;
        EXPECT_EQ(trace.count(c.line), 1u) << c.what;
        EXPECT_EQ(trace.count("No valid pins found on the filter"), 1u) << c.what;
        m_enum.reset();
    }
}

// The data-range reply as raw bytes: each range a full KSDATARANGE_AUDIO of the given kinds.
std::vector<BYTE> RawRanges(const std::vector<std::pair<GUID, GUID>>& majorAndSub) {
    // Room for the header is made first and filled in at the end, when the total size is known.
    std::vector<BYTE> bytes(sizeof(KSMULTIPLE_ITEM));
    for (const auto& kinds : majorAndSub) {
        KSDATARANGE_AUDIO range{};
        // Each range states its own length, which is how a reader gets from one range to the next.
        range.DataRange.FormatSize = sizeof(range);
        range.DataRange.MajorFormat = kinds.first;
        range.DataRange.SubFormat = kinds.second;
        range.MaximumChannels = 2;
        const BYTE* p = reinterpret_cast<const BYTE*>(&range);
        bytes.insert(bytes.end(), p, p + sizeof(range));
    }
    // Size counts the header too: two ranges give sizeof(KSMULTIPLE_ITEM) + 2 *
    // sizeof(KSDATARANGE_AUDIO), with a Count of 2.
    KSMULTIPLE_ITEM header{static_cast<ULONG>(bytes.size()), static_cast<ULONG>(majorAndSub.size())};
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

// The subtype is tested only until one range has passed; from then on an audio range is saved
// whatever its subtype. In the first case range 0 fails the test, range 1 passes and is saved, and
// range 2 is saved untested, which makes 2. In the second case the first range passes by its
// subtype but is not audio, so only the range after it is saved, which makes 1.
TEST_F(Filter, AudioRangesAreSavedOnceOneHasPassedTheSubtypeTest) {
    const GUID audio = qav::ks::kFormatTypeAudio, pcm = qav::ks::kSubtypePcm;
    const GUID other = qav::ks::kSpecifierWaveFormatEx;  // no wave-format subtype
    const GUID midi = {0x7364696D, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    struct Case {
        const char* what;
        std::vector<std::pair<GUID, GUID>> ranges;
        ULONG saved;
    };
    const Case cases[] = {
        {"a foreign subtype first is skipped, after an accepted one kept", {{audio, other}, {audio, pcm}, {audio, other}},
         2},
        {"a wave-format subtype that is not audio passes but is not saved", {{midi, pcm}, {audio, other}}, 1},
        {"the wildcard subtype passes", {{audio, GUID{}}}, 1},
    };
    for (const Case& c : cases) {
        dac().reset();
        // In and sink, so the pin is sorted into the render sink list that is read below.
        qavsim::PinDesc pin = SinkPin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK);
        pin.rawDataRanges = RawRanges(c.ranges);
        SetPins({pin});
        ASSERT_EQ(Enumerate(), S_OK) << c.what;
        CKsPin* pPin = nullptr;
        ASSERT_TRUE(FirstFilter()->m_listRenderSinkPins.GetHead(&pPin)) << c.what;
        EXPECT_EQ(static_cast<CKsAudPin*>(pPin)->m_listDataRange.GetCount(), c.saved) << c.what;
        m_enum.reset();
    }
}

// The filter opens normally and only the request for the pin count fails. This is handled like a
// filter without pins: one line names the cause, the other the result.
TEST_F(Filter, APinCountThatCannotBeReadLeavesNoPins) {
    dac().setPropertyFault(KSPROPERTY_PIN_CTYPES, {ERROR_NOT_FOUND});
    TraceCapture trace(1);
    EXPECT_EQ(Enumerate(), E_FAIL);
    EXPECT_EQ(trace.count("Failed to retrieve count of pins in audio filter"), 1u);
    EXPECT_EQ(trace.count("No valid pins found on the filter"), 1u);
}

TEST_F(Filter, ACaptureOnlyDeviceHasNoRenderPin) {
    // Out and sink makes this a capture pin. The filter is kept on the strength of it, although
    // the driver asks for render filters, so a successful enumeration does not promise a render
    // pin.
    SetPins({SinkPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK)});
    ASSERT_EQ(Enumerate(), S_OK);
    CKsPin* pPin = nullptr;
    ASSERT_TRUE(FirstFilter()->m_listCaptureSinkPins.GetHead(&pPin));
    EXPECT_EQ(pPin->m_PinType, eKsPinTypeCapture);
    TraceCapture trace(4);
    const auto format = RenderFormat(44100);
    // With no render pin to try, the call returns null and, as the empty request list shows, never
    // asks the device to create one.
    EXPECT_EQ(FirstFilter()->CreateRenderPin(AsWfx(format), FALSE), nullptr);
    EXPECT_EQ(trace.count("Could not find a Render pin that supports the given wave format"), 1u);
    EXPECT_TRUE(Requests(Req::CreatePin).empty());
}

}  // namespace
