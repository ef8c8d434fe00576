#include "support/handle_count.h"

#include <windows.h>
#include <winternl.h>

#include <vector>

namespace qavtest {

size_t ProcessHandleCount() {
    std::vector<BYTE> buffer(1 << 20);
    ULONG needed = 0;
    NTSTATUS status;
    while ((status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16), buffer.data(),
                                              static_cast<ULONG>(buffer.size()), &needed)) ==
           static_cast<NTSTATUS>(0xC0000004L))  // STATUS_INFO_LENGTH_MISMATCH
        buffer.resize(buffer.size() * 2);
    if (status < 0) return 0;
    auto* info = reinterpret_cast<SYSTEM_HANDLE_INFORMATION*>(buffer.data());
    size_t n = 0;
    DWORD pid = GetCurrentProcessId();
    for (ULONG i = 0; i < info->Count; ++i)
        if (info->Handle[i].OwnerPid == pid) ++n;
    return n;
}

size_t ProcessHandleCountSettled(size_t expected) {
    size_t n = ProcessHandleCount();
    for (int i = 0; i < 100 && n > expected; ++i) {
        Sleep(20);
        n = ProcessHandleCount();
    }
    return n;
}

}  // namespace qavtest
