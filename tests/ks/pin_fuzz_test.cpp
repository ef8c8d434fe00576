// Seeded malformed property replies through pin construction and the data-range walk, the
// filter's pin count and the pins' kinds, its topology nodes, and a created pin's audio position:
// the enumeration may refuse the device and a request may fail, but nothing may crash, and the
// heap check after the test would catch any write outside a reply buffer. (That the readers
// never read past a reply is shown on guarded pages in reply_bounds_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ks/position_request.h"
#include "ks_defs.h"
#include "sim_fixture.h"
#include "support/hostile_bytes.h"
#include "support/trace_capture.h"

using namespace qavtest;

namespace {

class PinFuzz : public SimDac {};

std::vector<BYTE> RandomReply(std::mt19937& rng) {
    std::vector<BYTE> bytes(rng() % 260);
    for (BYTE& b : bytes) b = static_cast<BYTE>(rng());
    if (bytes.size() >= 8 && rng() % 2) {
        // A plausible header over random items: the size right, the count anything.
        ULONG size = static_cast<ULONG>(bytes.size());
        std::memcpy(bytes.data(), &size, 4);
        ULONG count = rng() % 3 == 0 ? 0xFFFFFFFFu : rng() % 8;
        std::memcpy(bytes.data() + 4, &count, 4);
    }
    return bytes;
}

// Data ranges with sizes chosen to hurt: 0, below a header, below a full range, past the end.
std::vector<BYTE> HostileRanges(std::mt19937& rng) {
    const ULONG sizes[] = {0, 8, 63, 64, 87, 88, 89, 200, 0xFFFFFFF0u};
    const ULONG n = rng() % 4;
    std::vector<BYTE> bytes(8);
    for (ULONG i = 0; i < n; ++i) {
        KSDATARANGE_AUDIO range{};
        range.DataRange.FormatSize = sizes[rng() % (sizeof(sizes) / sizeof(sizes[0]))];
        range.DataRange.MajorFormat = qav::ks::kFormatTypeAudio;
        range.DataRange.SubFormat = rng() % 2 ? qav::ks::kSubtypePcm : GUID{};
        range.MaximumChannels = 2;
        range.MaximumBitsPerSample = 32;
        range.MaximumSampleFrequency = 384000;
        const size_t cb = rng() % (sizeof(range) + 1);
        const BYTE* p = reinterpret_cast<const BYTE*>(&range);
        bytes.insert(bytes.end(), p, p + cb);
    }
    ULONG size = static_cast<ULONG>(bytes.size());
    ULONG count = rng() % 2 ? n : rng();
    std::memcpy(bytes.data(), &size, 4);
    std::memcpy(bytes.data() + 4, &count, 4);
    return bytes;
}

TEST_F(PinFuzz, MalformedRepliesNeverBreakPinConstruction) {
    std::mt19937 rng(0x0003F022);
    const ULONG properties[] = {KSPROPERTY_PIN_INTERFACES, KSPROPERTY_PIN_MEDIUMS, KSPROPERTY_PIN_DATARANGES,
                                KSPROPERTY_PIN_NAME};
    const auto format = RenderFormat(44100);
    for (int iteration = 0; iteration < 300; ++iteration) {
        dac().reset();
        const int faults = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < faults; ++f) {
            const ULONG id = properties[rng() % (sizeof(properties) / sizeof(properties[0]))];
            const bool ranges = id == KSPROPERTY_PIN_DATARANGES && rng() % 2;
            dac().setPropertyFault(id, {}, ranges ? HostileRanges(rng) : RandomReply(rng));
        }
        if (Enumerate() == S_OK) {
            CKsAudPin* pPin = FirstFilter()->CreateRenderPin(AsWfx(format), FALSE);
            if (pPin) pPin->ClosePin();
        }
        m_enum.reset();
        ASSERT_EQ(dac().openHandleCount(), 0u) << "iteration " << iteration;
    }
}

// Node types: a header whose count may lie, over GUIDs that may be cut.
std::vector<BYTE> HostileNodes(std::mt19937& rng) {
    if (rng() % 4 == 0) return RandomReply(rng);
    const ULONG n = rng() % 6;
    std::vector<BYTE> bytes(8);
    for (ULONG i = 0; i < n; ++i) {
        const GUID node = rng() % 2 ? qavsim::ks::kNodeDac : GUID{};
        const BYTE* p = reinterpret_cast<const BYTE*>(&node);
        bytes.insert(bytes.end(), p, p + (rng() % 5 == 0 ? rng() % sizeof(GUID) : sizeof(GUID)));
    }
    const ULONG size = rng() % 4 == 0 ? static_cast<ULONG>(rng()) : static_cast<ULONG>(bytes.size());
    const ULONG count = rng() % 3 == 0 ? static_cast<ULONG>(rng()) : n;
    std::memcpy(bytes.data(), &size, 4);
    std::memcpy(bytes.data() + 4, &count, 4);
    return bytes;
}

// The filter's pin count, each pin's communication and dataflow (read both by the audio filter
// to choose the pin's class and by the pin itself), and the topology's nodes.
TEST_F(PinFuzz, MalformedCountsKindsAndNodesNeverBreakTheFilter) {
    std::mt19937 rng(0x0004F022);
    const struct {
        ULONG id;
        size_t cbRight;
    } properties[] = {{KSPROPERTY_PIN_CTYPES, sizeof(ULONG)},
                      {KSPROPERTY_PIN_COMMUNICATION, sizeof(KSPIN_COMMUNICATION)},
                      {KSPROPERTY_PIN_DATAFLOW, sizeof(KSPIN_DATAFLOW)}};
    const auto format = RenderFormat(44100);
    for (int iteration = 0; iteration < 300; ++iteration) {
        dac().reset();
        const int faults = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < faults; ++f) {
            const auto& p = properties[rng() % (sizeof(properties) / sizeof(properties[0]))];
            // Sometimes for one pin only, so that the pins of one filter disagree.
            if (rng() % 2)
                dac().setPinPropertyFault(rng() % 2, p.id, {}, HostileValue(rng, p.cbRight));
            else
                dac().setPropertyFault(p.id, {}, HostileValue(rng, p.cbRight));
        }
        if (rng() % 2) dac().setFault(qavsim::Req::TopologyProperty, {}, HostileNodes(rng));
        if (Enumerate() == S_OK) {
            CKsAudRenFilter* pFilter = FirstFilter();
            pFilter->EnumerateNodes();
            CKsAudPin* pPin = pFilter->CreateRenderPin(AsWfx(format), FALSE);
            if (pPin) pPin->ClosePin();
        }
        m_enum.reset();
        ASSERT_EQ(dac().openHandleCount(), 0u) << "iteration " << iteration;
    }
}

// The position of a created pin, asked the ways the stream asks it: with its own reused
// request and with a new one.
TEST_F(PinFuzz, MalformedPositionRepliesNeverBreakThePositionRead) {
    std::mt19937 rng(0x0005F022);
    CKsAudPin* pPin = RenderPin();
    ASSERT_NE(pPin, nullptr);
    qav::ks::AudioPositionRequest request;
    for (int iteration = 0; iteration < 300; ++iteration) {
        dac().setFault(qavsim::Req::GetPosition, {}, HostileValue(rng, sizeof(KSAUDIO_POSITION)));
        KSAUDIO_POSITION position{};
        if (rng() % 2)
            pPin->GetPosition(&position, request);
        else
            pPin->GetPosition(&position);
    }
    pPin->ClosePin();
}

}  // namespace
