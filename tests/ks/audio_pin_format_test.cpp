// The audio pin's own logic: its creation record, SetFormat and IsFormatSupported. The pin is
// built on a filter that was never opened, so it reads nothing from any device; the data
// ranges it judges by are put in place by each test.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "ks/audio_pin.h"
#include "ks/ks_guids.h"
#include "ks/render_filter.h"
#include "support/render_format.h"
#include "support/trace_capture.h"

using namespace qav::ks;

namespace {

constexpr size_t kConnect = sizeof(KSPIN_CONNECT);
// The creation record is one block: KSPIN_CONNECT, then KSDATAFORMAT, then the wave format, which
// starts at this offset.
constexpr size_t kFormatAt = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);

// Fills in an audio range for wave formats, so that a test states the numeric limits and, where it
// matters, the subtype.
KSDATARANGE_AUDIO Range(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate,
                        const GUID& sub = kSubtypePcm) {
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof(r);
    r.DataRange.MajorFormat = kFormatTypeAudio;
    r.DataRange.SubFormat = sub;
    r.DataRange.Specifier = kSpecifierWaveFormatEx;
    r.MaximumChannels = maxChannels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// Derives the dependent fields: 2 channels of 16 bits give a block of 4 bytes, and at 48000 Hz
// 192000 bytes a second. Another tag changes nothing else, and cbSize stays 0.
WAVEFORMATEX Pcm(WORD channels, WORD bits, DWORD rate, WORD tag = WAVE_FORMAT_PCM) {
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = tag;
    wfx.nChannels = channels;
    wfx.wBitsPerSample = bits;
    wfx.nSamplesPerSec = rate;
    wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
    return wfx;
}

// Copies the value out, because a field at a byte offset in the record need not be aligned for T.
template <class T>
T At(const BYTE* p, size_t offset) {
    T value;
    std::memcpy(&value, p + offset, sizeof(T));
    return value;
}

// Each test gets a fresh filter and pin, so saved ranges and formats do not carry over from one
// test to the next.
class AudioPinFormat : public testing::Test {
protected:
    AudioPinFormat() : m_filter(L"\\\\?\\not-opened", &m_hrFilter), m_pin(&m_filter, 3, &m_hrPin) {}

    void SaveRange(const KSDATARANGE_AUDIO& range) {
        // The pin's list gets its own heap copy, so the caller's range may be a temporary. Nothing
        // here frees it after it is added.
        auto* copy = static_cast<KSDATARANGE_AUDIO*>(std::malloc(sizeof(range)));
        *copy = range;
        m_pin.m_listDataRange.AddTail(copy);
    }
    // Fetch this again after SetFormat: a format of another size rebuilds the record, and an older
    // pointer may then dangle.
    const BYTE* Record() const { return reinterpret_cast<const BYTE*>(m_pin.m_pksPinCreate.get()); }

    // Both results stand before the objects whose constructors write to them. Declared later,
    // their initialisers would run afterwards and overwrite what was reported. m_hrPin starts as
    // S_OK, so an E_FAIL seen in a test was put there by the pin's constructor.
    HRESULT m_hrFilter = E_FAIL;
    HRESULT m_hrPin = S_OK;
    // The pin is given the filter's address, so the filter is declared first: it is built before
    // the pin and destroyed after it.
    CKsAudRenFilter m_filter;
    CKsAudRenPin m_pin;
};

TEST_F(AudioPinFormat, ConstructorPrefillsTheCreationRecordForPcm) {
    // Nothing could be read, so the pin is not usable; its record is built all the same.
    EXPECT_EQ(m_hrPin, E_FAIL);
    // Stops the test here on null, since the checks below read through this pointer.
    ASSERT_NE(Record(), nullptr);
    EXPECT_EQ(m_pin.m_cbPinCreateSize, kFormatAt + sizeof(WAVEFORMATEX));
#if !defined(_WIN64)
    // On 32-bit builds this is 64 for KSPIN_CONNECT, 64 for KSDATAFORMAT and 18 for WAVEFORMATEX.
    // The handle in KSPIN_CONNECT makes the 64-bit record larger.
    EXPECT_EQ(m_pin.m_cbPinCreateSize, 146u);
#endif
    const BYTE* p = Record();
    EXPECT_TRUE(SameGuid(At<GUID>(p, offsetof(KSPIN_CONNECT, Interface.Set)), kInterfaceSetStandard));
    EXPECT_EQ(At<ULONG>(p, offsetof(KSPIN_CONNECT, Interface.Id)), 0u);
    EXPECT_TRUE(SameGuid(At<GUID>(p, offsetof(KSPIN_CONNECT, Medium.Set)), kMediumSetStandard));
    EXPECT_EQ(At<ULONG>(p, offsetof(KSPIN_CONNECT, Medium.Id)), 0u);
    EXPECT_EQ(At<ULONG>(p, offsetof(KSPIN_CONNECT, PinId)), 3u);
    EXPECT_EQ(At<HANDLE>(p, offsetof(KSPIN_CONNECT, PinToHandle)), nullptr);
    EXPECT_EQ(At<ULONG>(p, offsetof(KSPIN_CONNECT, Priority.PriorityClass)), 0x40000000u);
    EXPECT_EQ(At<ULONG>(p, offsetof(KSPIN_CONNECT, Priority.PrioritySubClass)), 1u);
    // FormatSize counts the KSDATAFORMAT and the wave format behind it, 64 + 18 = 82, but not the
    // KSPIN_CONNECT in front.
    EXPECT_EQ(At<ULONG>(p, kConnect + offsetof(KSDATAFORMAT, FormatSize)), sizeof(KSDATAFORMAT) + 18);
    EXPECT_TRUE(SameGuid(At<GUID>(p, kConnect + offsetof(KSDATAFORMAT, MajorFormat)), kFormatTypeAudio));
    EXPECT_TRUE(SameGuid(At<GUID>(p, kConnect + offsetof(KSDATAFORMAT, SubFormat)), kSubtypePcm));
    EXPECT_TRUE(SameGuid(At<GUID>(p, kConnect + offsetof(KSDATAFORMAT, Specifier)), kSpecifierWaveFormatEx));
    EXPECT_EQ(m_pin.m_PinType, eKsPinTypeRender);
}

TEST_F(AudioPinFormat, TheRenderFormatTakesFiftyEightBytesAndKeepsThePcmSubtype) {
    const auto format = qavtest::RenderFormat(44100);
    ASSERT_EQ(m_pin.SetFormat(qavtest::AsWfx(format)), S_OK);
    // The wave format is 58 bytes: the 18 of WAVEFORMATEX and a cbSize of 40.
    EXPECT_EQ(m_pin.m_cbPinCreateSize, kFormatAt + 58);
#if !defined(_WIN64)
    EXPECT_EQ(m_pin.m_cbPinCreateSize, 186u);
#endif
    const BYTE* p = Record();
    EXPECT_EQ(At<ULONG>(p, kConnect + offsetof(KSDATAFORMAT, FormatSize)), sizeof(KSDATAFORMAT) + 58);
    // Bits times channels: 8, although the format's nBlockAlign says 4.
    EXPECT_EQ(At<ULONG>(p, kConnect + offsetof(KSDATAFORMAT, SampleSize)), 8u);
    EXPECT_TRUE(SameGuid(At<GUID>(p, kConnect + offsetof(KSDATAFORMAT, SubFormat)), kSubtypePcm));
    EXPECT_EQ(std::memcmp(p + kFormatAt, format.data(), format.size()), 0);
    EXPECT_EQ(At<ULONG>(p, offsetof(KSPIN_CONNECT, PinId)), 3u);  // the record's head survives
    ASSERT_NE(m_pin.m_pwfxCurrent, nullptr);
    // Comparing the whole length shows that the extension was kept too, not just the first 18
    // bytes.
    EXPECT_EQ(std::memcmp(m_pin.m_pwfxCurrent.get(), format.data(), format.size()), 0);
}

TEST_F(AudioPinFormat, RecordIsReusedForTheSameSizeAndRebuiltForAnother) {
    WAVEFORMATEX pcm = Pcm(2, 16, 48000);
    pcm.cbSize = 22;  // ignored for WAVE_FORMAT_PCM
    ASSERT_EQ(m_pin.SetFormat(&pcm), S_OK);
    EXPECT_EQ(m_pin.m_cbPinCreateSize, kFormatAt + 18);
    EXPECT_EQ(At<ULONG>(Record(), kConnect + offsetof(KSDATAFORMAT, FormatSize)), sizeof(KSDATAFORMAT) + 18);
    // Kept to tell reuse from rebuilding: 48000 and 96000 Hz PCM both need 18 bytes, so the
    // address must not change.
    const BYTE* before = Record();
    pcm.nSamplesPerSec = 96000;
    ASSERT_EQ(m_pin.SetFormat(&pcm), S_OK);
    EXPECT_EQ(Record(), before);
    // The same address alone could mean that nothing was done; the new rate proves that the record
    // was rewritten in place.
    EXPECT_EQ(At<DWORD>(Record(), kFormatAt + offsetof(WAVEFORMATEX, nSamplesPerSec)), 96000u);

    const auto format = qavtest::RenderFormat(88200);
    ASSERT_EQ(m_pin.SetFormat(qavtest::AsWfx(format)), S_OK);
    EXPECT_EQ(At<ULONG>(Record(), kConnect + offsetof(KSDATAFORMAT, FormatSize)), sizeof(KSDATAFORMAT) + 58);
    ASSERT_EQ(m_pin.SetFormat(&pcm), S_OK);  // and back down again
    EXPECT_EQ(m_pin.m_cbPinCreateSize, kFormatAt + 18);
    EXPECT_EQ(At<ULONG>(Record(), kConnect + offsetof(KSDATAFORMAT, FormatSize)), sizeof(KSDATAFORMAT) + 18);
    // The head was written by the constructor, so it must have been carried through both changes
    // of size.
    EXPECT_TRUE(SameGuid(At<GUID>(Record(), offsetof(KSPIN_CONNECT, Interface.Set)), kInterfaceSetStandard));
}

TEST_F(AudioPinFormat, SetFormatWithoutAFormatFails) {
    // The capture has to exist before the call, or the message would be missed.
    qavtest::TraceCapture trace(1);
    EXPECT_EQ(m_pin.SetFormat(nullptr), E_FAIL);
    EXPECT_TRUE(trace.contains("pwfx or m_pksDataFormatWfx are NULL"));
}

TEST_F(AudioPinFormat, GetPositionWithoutARecordIsAnInvalidArgument) {
    qavtest::TraceCapture trace(1);
    EXPECT_EQ(m_pin.GetPosition(nullptr), E_INVALIDARG);
    // Unlike SetFormat with null, this refusal leaves no trace line.
    EXPECT_TRUE(trace.lines().empty());
}

// With an empty list the answer is no, even for a common format such as 16-bit stereo at 48000 Hz.
TEST_F(AudioPinFormat, NoSavedRangeAdmitsNothing) {
    WAVEFORMATEX pcm = Pcm(2, 16, 48000);
    EXPECT_FALSE(m_pin.IsFormatSupported(&pcm));
}

TEST_F(AudioPinFormat, RangesAdmitFormatsWithinInclusiveBounds) {
    SaveRange(Range(2, 16, 24, 44100, 96000));
    struct Case {
        WAVEFORMATEX wfx;
        BOOL admitted;
    };
    // Each refused case breaks one condition and meets the others, so a failure points at the
    // check concerned. For example, 44099 Hz is one below the minimum, while its channels and bits
    // fit.
    const Case cases[] = {
        {Pcm(2, 16, 44100), TRUE},   // both lower bounds
        {Pcm(2, 24, 96000), TRUE},   // both upper bounds
        {Pcm(1, 16, 48000), TRUE},   // no lower bound on channels
        {Pcm(3, 16, 48000), FALSE},  // one channel too many
        {Pcm(2, 8, 48000), FALSE},
        {Pcm(2, 32, 48000), FALSE},
        {Pcm(2, 16, 44099), FALSE},
        {Pcm(2, 16, 96001), FALSE},
        {Pcm(2, 16, 48000, WAVE_FORMAT_IEEE_FLOAT), FALSE},  // subtype from the tag
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_pin.IsFormatSupported(&c.wfx), c.admitted)
            << c.wfx.nChannels << " ch, " << c.wfx.wBitsPerSample << " bits, " << c.wfx.nSamplesPerSec << " Hz";
    }
}

// Wildcards stand in for the major format, subtype and specifier, yet the numeric limits still
// count: 384000 Hz is refused against a maximum of 192000.
TEST_F(AudioPinFormat, WildcardRangeAdmitsAnyTagThatFits) {
    KSDATARANGE_AUDIO any = Range(2, 8, 32, 8000, 192000, kWildcard);
    any.DataRange.MajorFormat = kWildcard;
    any.DataRange.Specifier = kWildcard;
    SaveRange(any);
    WAVEFORMATEX adpcm = Pcm(2, 16, 48000, 0x0002);
    EXPECT_TRUE(m_pin.IsFormatSupported(&adpcm));
    WAVEFORMATEX tooFast = Pcm(2, 16, 384000, 0x0002);
    EXPECT_FALSE(m_pin.IsFormatSupported(&tooFast));
}

TEST_F(AudioPinFormat, ExtensibleFormatsAreJudgedByTheirSubFormat) {
    SaveRange(Range(2, 16, 32, 44100, 384000));
    auto format = qavtest::RenderFormat(44100);
    EXPECT_TRUE(m_pin.IsFormatSupported(qavtest::AsWfx(format)));
    // The same format with a float SubFormat: the tag (0xFFFE) is not tried instead.
    GUID floatSub = kSubtypeWaveFormatEx;
    floatSub.Data1 = WAVE_FORMAT_IEEE_FLOAT;
    // The format is held as bytes, so the new GUID is copied over the SubFormat field. Rate, bits
    // and channels stay as admitted above, which leaves the subtype as the reason for refusal.
    std::memcpy(format.data() + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), &floatSub, sizeof(GUID));
    EXPECT_FALSE(m_pin.IsFormatSupported(qavtest::AsWfx(format)));
}

TEST(WfxSize, PcmIsAlwaysEighteenBytes) {
    struct Case {
        WORD tag;
        WORD cbSize;
        ULONG expected;
    };
    // PCM ignores cbSize, so 22 still gives 18. The other tags add it: 18 + 22 = 40 and 18 + 40 =
    // 58.
    const Case cases[] = {{WAVE_FORMAT_PCM, 0, 18}, {WAVE_FORMAT_PCM, 22, 18}, {WAVE_FORMAT_EXTENSIBLE, 22, 40},
                          {WAVE_FORMAT_EXTENSIBLE, 40, 58}, {WAVE_FORMAT_IEEE_FLOAT, 0, 18}};
    for (const Case& c : cases) {
        // Just the tag and cbSize are set, as the size must follow from these two whatever the
        // channels, bits or rate.
        WAVEFORMATEX wfx{};
        wfx.wFormatTag = c.tag;
        wfx.cbSize = c.cbSize;
        EXPECT_EQ(GetWfxSize(&wfx), c.expected) << c.tag << "/" << c.cbSize;
    }
}

}  // namespace
