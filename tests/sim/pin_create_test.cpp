// Pin creation: the creation record parsed as a driver parses it, and refused as a driver
// refuses it.
#include "sim_fixture.h"

namespace simtest {
namespace {

// Sends creation records to the simulated KsCreatePin and checks which ones produce a pin and
// which error the others get. A record is a KSPIN_CONNECT, a KSDATAFORMAT and a wave format, back
// to back, and FormatSize in the middle part covers that part and the wave format. Tests that
// create pins first open the filter, start from a valid record and change what they want refused.
// Pin 0 allows one instance, so a created pin must be closed before the next creation can succeed.
class PinCreate : public SimTest {};

TEST_F(PinCreate, TheDriversRecordCreatesTheRenderPinAndIsKept) {
    HANDLE filter = openFilter();
    std::vector<BYTE> record = createRecord(0, renderFormat());
    // 186 bytes in the 32-bit build: 64 + 64 + 58.
    EXPECT_EQ(record.size(), sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT) + 58);
    HANDLE pin = INVALID_HANDLE_VALUE;
    ASSERT_EQ(createPin(filter, record, &pin), 0u);
    EXPECT_NE(pin, INVALID_HANDLE_VALUE);
    // The device keeps the record byte for byte, so tests can inspect exactly what was sent.
    EXPECT_EQ(dac().lastPinCreateRecord(), record);
    // The filter and the pin, one handle each.
    EXPECT_EQ(dac().openHandleCount(), 2u);
    // The rate comes from the record's wave format and is known before the pin is put into any
    // state.
    EXPECT_EQ(dac().frameRate(), 44100u);
    KSPIN_CINSTANCES inst{};
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_CINSTANCES, &inst, sizeof(inst)), 0u);
    EXPECT_EQ(inst.PossibleCount, 1u);
    // placeholder
    EXPECT_EQ(inst.CurrentCount, 1u);
    // One instance only.
    HANDLE second = INVALID_HANDLE_VALUE;
    // CurrentCount has reached PossibleCount, so even an identical valid record is refused, and
    // the output handle must not look like a pin.
    EXPECT_EQ(createPin(filter, record, &second), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(devio::CloseHandle(pin));
    EXPECT_TRUE(devio::CloseHandle(filter));
}

TEST_F(PinCreate, RefusesWhatThePinDoesNotOffer) {
    // Offset of the wave format within the record: 64 + 64 = 128 in the 32-bit build.
    const size_t wave = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the offset is passed in
        // as an argument.
        void (*edit)(std::vector<BYTE>&, size_t wave);
        // A pin id that does not exist gives ERROR_NOT_FOUND, and a readable value the pin does
        // not offer gives ERROR_NO_MATCH. ERROR_INVALID_PARAMETER is for a bad connection or sizes
        // that do not add up: taking 2 from FormatSize leaves 120 where 64 + 58 = 122 are needed.
        DWORD error;
    } cases[] = {
        {"pin id past the last", [](std::vector<BYTE>& r, size_t) { reinterpret_cast<KSPIN_CONNECT*>(r.data())->PinId = 2; }, ERROR_NOT_FOUND},
        {"the bridge pin", [](std::vector<BYTE>& r, size_t) { reinterpret_cast<KSPIN_CONNECT*>(r.data())->PinId = 1; }, ERROR_NO_MATCH},
        {"looped interface", [](std::vector<BYTE>& r, size_t) { reinterpret_cast<KSPIN_CONNECT*>(r.data())->Interface.Id = 1; }, ERROR_NO_MATCH},
        {"other medium", [](std::vector<BYTE>& r, size_t) { reinterpret_cast<KSPIN_CONNECT*>(r.data())->Medium.Set = ks::kInterfaceStandard; }, ERROR_NO_MATCH},
        {"rate below the range", [](std::vector<BYTE>& r, size_t w) { reinterpret_cast<WAVEFORMATEX*>(r.data() + w)->nSamplesPerSec = 22050; }, ERROR_NO_MATCH},
        {"rate above the range", [](std::vector<BYTE>& r, size_t w) { reinterpret_cast<WAVEFORMATEX*>(r.data() + w)->nSamplesPerSec = 768000; }, ERROR_NO_MATCH},
        {"8 bits", [](std::vector<BYTE>& r, size_t w) { reinterpret_cast<WAVEFORMATEX*>(r.data() + w)->wBitsPerSample = 8; }, ERROR_NO_MATCH},
        {"4 channels", [](std::vector<BYTE>& r, size_t w) { reinterpret_cast<WAVEFORMATEX*>(r.data() + w)->nChannels = 4; }, ERROR_NO_MATCH},
        {"float subformat", [](std::vector<BYTE>& r, size_t w) { reinterpret_cast<WAVEFORMATEXTENSIBLE*>(r.data() + w)->SubFormat.Data1 = 3; }, ERROR_NO_MATCH},
        {"FormatSize short of cbSize", [](std::vector<BYTE>& r, size_t) { reinterpret_cast<KSDATAFORMAT*>(r.data() + sizeof(KSPIN_CONNECT))->FormatSize -= 2; }, ERROR_INVALID_PARAMETER},
        {"FormatSize below a KSDATAFORMAT", [](std::vector<BYTE>& r, size_t) { reinterpret_cast<KSDATAFORMAT*>(r.data() + sizeof(KSPIN_CONNECT))->FormatSize = 60; }, ERROR_INVALID_PARAMETER},
        {"connected to another pin", [](std::vector<BYTE>& r, size_t) { reinterpret_cast<KSPIN_CONNECT*>(r.data())->PinToHandle = reinterpret_cast<HANDLE>(8); }, ERROR_INVALID_PARAMETER},
    };
    HANDLE filter = openFilter();
    for (const Case& c : cases) {
        // A fresh valid record for each case, so the one edited field alone accounts for the
        // error.
        std::vector<BYTE> record = createRecord(0, renderFormat());
        c.edit(record, wave);
        HANDLE pin = INVALID_HANDLE_VALUE;
        EXPECT_EQ(createPin(filter, record, &pin), c.error) << c.what;
        EXPECT_EQ(pin, INVALID_HANDLE_VALUE) << c.what;
    }
    // Only the filter is left: no refused creation may leave a pin open.
    EXPECT_EQ(dac().openHandleCount(), 1u);
    devio::CloseHandle(filter);
}

TEST_F(PinCreate, PlainPcmCountsAsEighteenBytesAndBoundsAreInclusive) {
    HANDLE filter = openFilter();
    // The lowest and highest rates of the pin's range; both must be accepted.
    for (DWORD rate : {44100u, 384000u}) {
        WAVEFORMATEX pcm{};
        pcm.wFormatTag = WAVE_FORMAT_PCM;
        pcm.nChannels = 1;
        pcm.nSamplesPerSec = rate;
        pcm.wBitsPerSample = 16;
        pcm.nBlockAlign = 2;
        // If it were counted, the format would need 18 + 1234 = 1252 bytes while the record holds
        // 18, and the creation would fail.
        pcm.cbSize = 1234;  // not counted for PCM
        std::vector<BYTE> wave(sizeof(pcm));
        memcpy(wave.data(), &pcm, sizeof(pcm));
        std::vector<BYTE> record = createRecord(0, wave);
        HANDLE pin = INVALID_HANDLE_VALUE;
        EXPECT_EQ(createPin(filter, record, &pin), 0u) << rate;
        // Frees the single instance; without this the second rate would get ERROR_BUSY.
        devio::CloseHandle(pin);
    }
    devio::CloseHandle(filter);
}

TEST_F(PinCreate, FormatSizePastReadableMemoryIsRefusedNotRead) {
    HANDLE filter = openFilter();
    // The record ends at a page that cannot be read, and claims more.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    BYTE* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old;
    // The second page becomes a guard: any read past the first one faults.
    VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old);
    std::vector<BYTE> record = createRecord(0, renderFormat());
    // Places the last byte of the record on the last readable byte.
    BYTE* at = pages + si.dwPageSize - record.size();
    memcpy(at, record.data(), record.size());
    // Claims 64 + 58 + 64 = 186 bytes where 122 are present, so the final 64 lie in the guard
    // page.
    const ULONG claimed = static_cast<ULONG>(sizeof(KSDATAFORMAT) + 58 + 64);
    memcpy(at + sizeof(KSPIN_CONNECT), &claimed, sizeof(claimed));  // FormatSize, unaligned here
    using Fn = DWORD(WINAPI*)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);
    // Called directly, because the record must stay at this address, with the guard page right
    // behind it.
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        devio::GetProcAddress(devio::LoadLibraryW(L"ksuser.dll"), "KsCreatePin")));
    HANDLE pin = INVALID_HANDLE_VALUE;
    // The overrun must come back as an error code; a fault would end the test run.
    EXPECT_EQ(fn(filter, reinterpret_cast<PKSPIN_CONNECT>(at), GENERIC_READ | GENERIC_WRITE, &pin),
              static_cast<DWORD>(ERROR_NOACCESS));
    // MEM_RELEASE requires a size of 0 and the base address, and frees both pages together.
    VirtualFree(pages, 0, MEM_RELEASE);
    devio::CloseHandle(filter);
}

TEST_F(PinCreate, KsUserIsFoundOnlyByItsNameAndExport) {
    EXPECT_EQ(devio::LoadLibraryW(L"other.dll"), nullptr);
    // The library name matches in any case, while the export name below must match exactly.
    HMODULE ksuser = devio::LoadLibraryW(L"KSUSER.DLL");
    ASSERT_NE(ksuser, nullptr);
    EXPECT_EQ(devio::GetProcAddress(ksuser, "KsCreatePinX"), nullptr);
    EXPECT_NE(devio::GetProcAddress(ksuser, "KsCreatePin"), nullptr);
    // The braces set the first member of the fault, the error. The same name loaded a moment ago,
    // so the failure below comes from the fault.
    dac().setFault(qavsim::Req::LoadLibrary, {ERROR_MOD_NOT_FOUND});
    EXPECT_EQ(devio::LoadLibraryW(L"ksuser.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
}  // namespace simtest
