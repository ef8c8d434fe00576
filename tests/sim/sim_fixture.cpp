/*
 * Sends the requests with which a kernel streaming client opens a filter, creates a pin, sets its
 * state and writes packets. openPin joins openFilter, renderFormat, createRecord and createPin,
 * and leaves both handles in an OpenPin, whose close gives them back. property is the common path
 * under pinProperty and setState and waits for its request to finish, while submit returns at once
 * and leaves the waiting to the caller. Apart from openFilter, which returns the handle, the calls
 * report failure as a Windows error code.
 */
#include "sim_fixture.h"

#include <cstddef>
#include <cstring>

#include "support/render_format.h"

namespace simtest {

std::wstring defaultPath() { return qavsim::Dac::defaultDevice().path; }

HANDLE openFilter(const std::wstring& path) {
    // FILE_FLAG_OVERLAPPED goes with the OVERLAPPED that property passes on this handle.
    return devio::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

std::vector<BYTE> renderFormat(DWORD rate) {
    std::array<BYTE, 58> bytes = qavtest::RenderFormat(rate);
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

std::vector<BYTE> createRecord(ULONG pinId, const std::vector<BYTE>& wave) {
    KSPIN_CONNECT c{};
    c.Interface.Set = ks::kInterfaceStandard;
    c.Medium.Set = ks::kMediumStandard;
    c.PinId = pinId;
    c.Priority.PriorityClass = KSPRIORITY_NORMAL;
    c.Priority.PrioritySubClass = 1;
    KSDATAFORMAT f{};
    // FormatSize counts the KSDATAFORMAT and the wave format behind it, but not the KSPIN_CONNECT:
    // 64 + 58 = 122 for renderFormat's bytes.
    f.FormatSize = static_cast<ULONG>(sizeof(KSDATAFORMAT) + wave.size());
    f.SampleSize = 8;
    f.MajorFormat = ks::kFormatTypeAudio;
    f.SubFormat = ks::kSubtypePcm;
    f.Specifier = ks::kSpecifierWaveFormatEx;
    // The three parts lie back to back, because KsCreatePin looks for the data format right behind
    // the KSPIN_CONNECT.
    std::vector<BYTE> v(sizeof(c) + sizeof(f) + wave.size());
    memcpy(v.data(), &c, sizeof(c));
    memcpy(v.data() + sizeof(c), &f, sizeof(f));
    memcpy(v.data() + sizeof(c) + sizeof(f), wave.data(), wave.size());
    return v;
}

DWORD createPin(HANDLE filter, std::vector<BYTE>& record, HANDLE* pin) {
    using KsCreatePinFn = DWORD(WINAPI*)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);
    HMODULE ksuser = devio::LoadLibraryW(L"ksuser.dll");
    if (!ksuser) return GetLastError();
    FARPROC proc = devio::GetProcAddress(ksuser, "KsCreatePin");
    if (!proc) return GetLastError();
    auto fn = reinterpret_cast<KsCreatePinFn>(reinterpret_cast<void*>(proc));
    // KsCreatePin returns its error as its result, so GetLastError serves only the two lookups
    // above.
    return fn(filter, reinterpret_cast<PKSPIN_CONNECT>(record.data()), GENERIC_READ | GENERIC_WRITE, pin);
}

void OpenPin::close() {
    // The pin goes before the filter it was created on. Resetting both handles lets the destructor
    // call this again after an explicit close.
    if (pin != INVALID_HANDLE_VALUE) devio::CloseHandle(pin);
    if (filter != INVALID_HANDLE_VALUE) devio::CloseHandle(filter);
    pin = filter = INVALID_HANDLE_VALUE;
}

void openPin(OpenPin& p, DWORD rate) {
    p.filter = openFilter();
    ASSERT_NE(p.filter, INVALID_HANDLE_VALUE);
    std::vector<BYTE> record = createRecord(0, renderFormat(rate));
    // A failed ASSERT leaves only this function and the caller runs on. The filter is already
    // stored in p by then, so p still closes it.
    ASSERT_EQ(createPin(p.filter, record, &p.pin), 0u);
}

DWORD property(HANDLE h, const GUID& set, ULONG id, ULONG flags, const void* extra, DWORD extraSize, void* value,
               DWORD valueSize, DWORD* bytes) {
    std::vector<BYTE> request(sizeof(KSPROPERTY) + extraSize);
    KSPROPERTY p{};
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    memcpy(request.data(), &p, sizeof(p));
    if (extraSize) memcpy(request.data() + sizeof(p), extra, extraSize);
    OVERLAPPED ov{};
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The low bit keeps the completion from being queued to an I/O completion port; the event is
    // still signalled. CloseHandle below gets the untagged handle.
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    DWORD count = 0;
    DWORD error = ERROR_SUCCESS;
    if (!devio::DeviceIoControl(h, IOCTL_KS_PROPERTY, request.data(), static_cast<DWORD>(request.size()), value,
                                valueSize, &count, &ov)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            // Waiting here keeps request and ov, both locals, alive until the device has finished
            // with them.
            error = GetOverlappedResult(h, &ov, &count, TRUE) ? ERROR_SUCCESS : GetLastError();
        }
    }
    CloseHandle(event);
    if (bytes) *bytes = count;
    return error;
}

DWORD pinProperty(HANDLE filter, ULONG pinId, ULONG id, void* value, DWORD valueSize, DWORD* bytes) {
    // The pin id and a reserved zero follow the KSPROPERTY, which is the layout of KSP_PIN.
    const ULONG extra[2] = {pinId, 0};
    return property(filter, ks::kPropsetPin, id, KSPROPERTY_TYPE_GET, extra, sizeof(extra), value, valueSize, bytes);
}

DWORD setState(HANDLE pin, KSSTATE state) {
    return property(pin, ks::kPropsetConnection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, nullptr, 0, &state,
                    sizeof(state));
}

DWORD dacControl(HANDLE pin, DWORD word) {
    BYTE record[ks::kDacControlSize] = {};
    memcpy(record, &word, sizeof(word));
    DWORD count = 0;
    return devio::DeviceIoControl(pin, ks::kIoctlDacControl, record, sizeof(record), nullptr, 0, &count, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
}

// A frame is two 32-bit words, so 64 frames make 512 bytes. The header points into data and the
// OVERLAPPED is used in place, so a packet must stay where it is.
Packet::Packet(DWORD frames, BYTE fill) : data(frames * 8, fill) {
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    header.Size = sizeof(KSSTREAM_HEADER);
    header.PresentationTime.Numerator = 1;
    header.PresentationTime.Denominator = 1;
    header.FrameExtent = header.DataUsed = static_cast<ULONG>(data.size());
    header.Data = data.data();
}

// Nothing is cancelled or waited for here, so a packet has to outlive its write.
Packet::~Packet() { CloseHandle(event); }

DWORD submit(HANDLE pin, Packet& p) {
    DWORD count = 0;
    // The stream header goes in as the output buffer, and there is no input buffer.
    return devio::DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &p.header, p.header.Size, &count, &p.ov)
               ? ERROR_SUCCESS
               : GetLastError();
}

}  // namespace simtest
