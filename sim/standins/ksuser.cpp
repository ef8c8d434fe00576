// ksuser.dll as the device prefix has it: a test stand-in, never shipped. Wine's own exports
// KsCreatePin as a stub that aborts its caller, and Wine never hands an open relative to a
// filter handle to the driver below it. So each function first makes the call Windows makes
// (an open relative to the parent handle, named by the object's class with the creation record
// behind it); where that is refused, KsCreatePin asks the kernel-mode simulated DAC for a path
// to open and hands it the record by a private request (sim/kernel/fixture_requests.h).
// A filter that is not the fixture's does not answer that request, and the Windows call's
// error stands.
// The functions below are this library's own exports, not imports.
#define _KSDDK_
#include <windows.h>
#include <winternl.h>
#include <ks.h>

#include <cstring>

#include "kernel/fixture_requests.h"

namespace {

// A named object under its parent: "\{class}\" followed by the creation record, as the kernel
// streaming layer of Windows parses the name of an open relative to a filter or pin.
DWORD CreateChildObject(HANDLE parent, const wchar_t* objectClass, const void* record, size_t recordSize,
                        ACCESS_MASK access, HANDLE* child) {
    const size_t classChars = wcslen(objectClass);
    const size_t nameBytes = (classChars + 2) * sizeof(wchar_t) + recordSize;
    // The name travels as a UNICODE_STRING, whose length is 16 bits.
    if (nameBytes > 0xFFFE) return ERROR_INVALID_PARAMETER;
    BYTE* name = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, nameBytes));
    if (!name) return ERROR_NOT_ENOUGH_MEMORY;
    wchar_t* text = reinterpret_cast<wchar_t*>(name);
    text[0] = L'\\';
    std::memcpy(text + 1, objectClass, classChars * sizeof(wchar_t));
    text[classChars + 1] = L'\\';
    std::memcpy(name + (classChars + 2) * sizeof(wchar_t), record, recordSize);

    UNICODE_STRING objectName;
    objectName.Buffer = text;
    objectName.Length = objectName.MaximumLength = static_cast<USHORT>(nameBytes);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    NTSTATUS status = NtCreateFile(&h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN, 0,
                                   nullptr, 0);
    HeapFree(GetProcessHeap(), 0, name);
    if (status < 0) return RtlNtStatusToDosError(status);
    *child = h;
    return ERROR_SUCCESS;
}

// One device-control request on a handle opened for overlapped I/O, waited for here.
DWORD Request(HANDLE h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return GetLastError();
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    if (!DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &bytes, &ov)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = GetOverlappedResult(h, &ov, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
        }
    }
    CloseHandle(ov.hEvent);
    if (returned) *returned = bytes;
    return error;
}

// The path of the filter's device interface, from the fixture; null if the filter is not one
// of its own. The caller frees it.
wchar_t* FixtureFilterPath(HANDLE filter) {
    DWORD size = 512 * sizeof(wchar_t);
    for (int attempt = 0; attempt < 4; ++attempt) {
        wchar_t* path = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + sizeof(wchar_t)));
        if (!path) return nullptr;
        DWORD returned = 0;
        DWORD error = Request(filter, IOCTL_QAVSIM_FILTER_PATH, nullptr, 0, path, size, &returned);
        if (error == ERROR_SUCCESS && returned >= sizeof(wchar_t)) {
            path[returned / sizeof(wchar_t)] = L'\0';  // the allocation has room for it
            return path;
        }
        HeapFree(GetProcessHeap(), 0, path);
        if (error != ERROR_MORE_DATA) return nullptr;
        // A path is at most 32767 characters.
        DWORD needed = returned > size ? returned : size * 2;
        if (needed > 32768 * sizeof(wchar_t)) return nullptr;
        size = needed;
    }
    return nullptr;
}

// The fixture's own way to make a pin: a new file object of the filter's device that the
// connect record turns into a pin.
DWORD CreateFixturePin(HANDLE filter, const KSPIN_CONNECT* connect, size_t connectSize, ACCESS_MASK access,
                       HANDLE* pin, DWORD windowsError) {
    wchar_t* path = FixtureFilterPath(filter);
    if (!path) return windowsError;
    HANDLE h = CreateFileW(path, access, QAVSIM_PIN_SHARE_MODE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    HeapFree(GetProcessHeap(), 0, path);
    if (error) return error;

    const DWORD requestSize = static_cast<DWORD>(sizeof(QAVSIM_CONNECT_HEADER) + connectSize);
    BYTE* request = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, requestSize));
    if (!request) {
        CloseHandle(h);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    QAVSIM_CONNECT_HEADER header{};
    header.Size = sizeof header;
    header.ProcessId = GetCurrentProcessId();
    header.DesiredAccess = access;
    std::memcpy(request, &header, sizeof header);
    std::memcpy(request + sizeof header, connect, connectSize);
    error = Request(h, IOCTL_QAVSIM_CONNECT_PIN, request, requestSize, nullptr, 0, nullptr);
    HeapFree(GetProcessHeap(), 0, request);
    if (error) {
        CloseHandle(h);
        return error;
    }
    *pin = h;
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

// The record is KSPIN_CONNECT followed by its data format (FormatSize bytes) and, when the
// format says so, its attribute list, 8-byte aligned behind it: the size Windows computes.
DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                         PHANDLE ConnectionHandle) {
    if (!Connect || !ConnectionHandle) return ERROR_INVALID_PARAMETER;
    const KSDATAFORMAT* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
    size_t size = sizeof(KSPIN_CONNECT) + format->FormatSize;
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        size = (size + 7) & ~static_cast<size_t>(7);
        const KSMULTIPLE_ITEM* attributes =
            reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<const BYTE*>(Connect) + size);
        size += attributes->Size;
    }
    DWORD error = CreateChildObject(FilterHandle, KSSTRING_Pin, Connect, size, DesiredAccess, ConnectionHandle);
    if (error == ERROR_SUCCESS) return error;
    return CreateFixturePin(FilterHandle, Connect, size, DesiredAccess, ConnectionHandle, error);
}

// The other creation functions of the library, as Windows makes them; nothing of this device
// needs them, but a program that imports them still loads.
DWORD WINAPI KsCreateAllocator(HANDLE ConnectionHandle, PKSALLOCATOR_FRAMING AllocatorFraming,
                               PHANDLE AllocatorHandle) {
    if (!AllocatorFraming || !AllocatorHandle) return ERROR_INVALID_PARAMETER;
    return CreateChildObject(ConnectionHandle, KSSTRING_Allocator, AllocatorFraming, sizeof(KSALLOCATOR_FRAMING),
                             GENERIC_READ, AllocatorHandle);
}

DWORD WINAPI KsCreateClock(HANDLE ConnectionHandle, PKSCLOCK_CREATE ClockCreate, PHANDLE ClockHandle) {
    if (!ClockCreate || !ClockHandle) return ERROR_INVALID_PARAMETER;
    return CreateChildObject(ConnectionHandle, KSSTRING_Clock, ClockCreate, sizeof(KSCLOCK_CREATE), GENERIC_READ,
                             ClockHandle);
}

DWORD WINAPI KsCreateTopologyNode(HANDLE ParentHandle, PKSNODE_CREATE NodeCreate, ACCESS_MASK DesiredAccess,
                                  PHANDLE NodeHandle) {
    if (!NodeCreate || !NodeHandle) return ERROR_INVALID_PARAMETER;
    return CreateChildObject(ParentHandle, KSSTRING_TopologyNode, NodeCreate, sizeof(KSNODE_CREATE), DesiredAccess,
                             NodeHandle);
}

}  // extern "C"
