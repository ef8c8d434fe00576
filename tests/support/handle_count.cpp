/*
 * Takes a snapshot of the system-wide handle table and keeps the entries of this process.
 * ForEachHandle() does the reading, and the count and the list are both built on it;
 * NewHandleKinds() compares two such lists and asks KindOf() to name what was added.
 */
#include "support/handle_count.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace qavtest {

namespace {
template <class F>
bool ForEachHandle(F f) {
    std::vector<BYTE> buffer(1 << 20);
    ULONG needed = 0;
    NTSTATUS status;
    // The buffer starts at 1 MiB and doubles until the table fits; other failures end the loop and
    // return false.
    while ((status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16), buffer.data(),
                                              static_cast<ULONG>(buffer.size()), &needed)) ==
           static_cast<NTSTATUS>(0xC0000004L))  // STATUS_INFO_LENGTH_MISMATCH
        buffer.resize(buffer.size() * 2);
    if (status < 0) return false;
    auto* info = reinterpret_cast<SYSTEM_HANDLE_INFORMATION*>(buffer.data());
    DWORD pid = GetCurrentProcessId();
    // f works on the snapshot, so handles opened or closed while it runs do not change what is
    // visited.
    for (ULONG i = 0; i < info->Count; ++i)
        if (info->Handle[i].OwnerPid == pid)
            f(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(info->Handle[i].HandleValue)));
    return true;
}

std::string KindOf(HANDLE h) {
    alignas(8) BYTE buffer[512] = {};
    ULONG needed = 0;
    if (NtQueryObject(h, ObjectTypeInformation, buffer, sizeof buffer - 2, &needed) < 0) return "?";
    const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    std::string name;
    // Length counts bytes, so a Length of 10 gives the five characters of "Event".
    for (USHORT i = 0; i < type->TypeName.Length / 2; ++i) name += static_cast<char>(type->TypeName.Buffer[i]);
    return name;
}
}  // namespace

size_t ProcessHandleCount() {
    size_t n = 0;
    return ForEachHandle([&](HANDLE) { ++n; }) ? n : 0;
}

std::vector<HANDLE> ProcessHandles() {
    std::vector<HANDLE> all;
    ForEachHandle([&](HANDLE h) { all.push_back(h); });
    return all;
}

std::string NewHandleKinds(const std::vector<HANDLE>& before, const std::vector<HANDLE>& now) {
    std::map<std::string, int> kinds;
    // Kinds are looked up now, not when the list was taken, so a handle closed since then is
    // counted under "?".
    for (HANDLE h : now)
        if (std::find(before.begin(), before.end(), h) == before.end()) ++kinds[KindOf(h)];
    std::string out;
    for (const auto& [kind, n] : kinds) {
        if (!out.empty()) out += ", ";
        out += kind + (n > 1 ? " x" + std::to_string(n) : "");
    }
    return out;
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
