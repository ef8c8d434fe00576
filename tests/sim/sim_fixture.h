// What the simulated DAC's tests share: a fixture that puts the device back to its defaults,
// and the requests a KS client makes, written out plainly against the seam.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "dac.h"
#include "ks/device_io.h"
#include "ks_defs.h"

namespace simtest {

namespace ks = qavsim::ks;
namespace devio = qav::devio;

class SimTest : public testing::Test {
protected:
    void SetUp() override { qavsim::Dac::instance().reset(); }
    void TearDown() override {
        EXPECT_EQ(qavsim::Dac::instance().openHandleCount(), 0u) << "the test left a device handle open";
        qavsim::Dac::instance().reset();
    }
    qavsim::Dac& dac() { return qavsim::Dac::instance(); }
};

// The first interface path of the default device as SetupAPI reports it.
std::wstring defaultPath();
HANDLE openFilter(const std::wstring& path = defaultPath());

// The driver's render format: WAVEFORMATEXTENSIBLE, stereo 32-bit, block align 4, cbSize 40,
// 58 bytes in all (the last 18 are zero).
std::vector<BYTE> renderFormat(DWORD rate = 44100);
// KSPIN_CONNECT + KSDATAFORMAT + the wave format, as the audio pin builds it.
std::vector<BYTE> createRecord(ULONG pinId, const std::vector<BYTE>& wave);
// KsCreatePin found as the driver finds it, through LoadLibraryW and GetProcAddress.
DWORD createPin(HANDLE filter, std::vector<BYTE>& record, HANDLE* pin);
// A filter and a created render pin with the driver's format.
struct OpenPin {
    HANDLE filter = INVALID_HANDLE_VALUE;
    HANDLE pin = INVALID_HANDLE_VALUE;
    ~OpenPin() { close(); }
    void close();
};
void openPin(OpenPin& p, DWORD rate = 44100);

// One overlapped property request, waited for as a synchronous caller would; returns the
// Windows error and fills *bytes.
DWORD property(HANDLE h, const GUID& set, ULONG id, ULONG flags, const void* extra, DWORD extraSize, void* value,
               DWORD valueSize, DWORD* bytes = nullptr);
DWORD pinProperty(HANDLE filter, ULONG pinId, ULONG id, void* value, DWORD valueSize, DWORD* bytes = nullptr);
DWORD setState(HANDLE pin, KSSTATE state);
DWORD dacControl(HANDLE pin, DWORD word);

// A write packet: header, OVERLAPPED with a tagged event, and its data.
struct Packet {
    KSSTREAM_HEADER header{};
    OVERLAPPED ov{};
    HANDLE event = nullptr;
    std::vector<BYTE> data;
    explicit Packet(DWORD frames, BYTE fill = 0);
    ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
};
// Submits it; returns the Windows error of the call (ERROR_IO_PENDING when it pends).
DWORD submit(HANDLE pin, Packet& p);

}  // namespace simtest
