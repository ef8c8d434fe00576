// The simulator's handles are real events, and its clock runs on a thread of its own: a whole
// stream cycle must give back every real handle it took, or the driver's own leak tests would
// blame the driver.
#include "sim_fixture.h"

#include <winternl.h>

#include <thread>

namespace simtest {
namespace {

// Handles of this process, counted in the system handle table (GetProcessHandleCount reports 0
// under Wine).
size_t processHandleCount() {
    struct Entry {
        USHORT process;
        USHORT backTrace;
        UCHAR type;
        UCHAR attributes;
        USHORT value;
        PVOID object;
        ULONG access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    std::vector<BYTE> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(16 /* SystemHandleInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == static_cast<LONG>(0xC0000004)) {  // STATUS_INFO_LENGTH_MISMATCH
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) return SIZE_MAX;
        break;
    }
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    size_t n = 0;
    for (ULONG i = 0; i < table->count; ++i) {
        if (table->entries[i].process == static_cast<USHORT>(GetCurrentProcessId())) ++n;
    }
    return n;
}

class HandleLeak : public SimTest {};

TEST_F(HandleLeak, StreamCycleGivesBackEveryRealHandle) {
    auto cycle = [this] {
        OpenPin p;
        openPin(p);
        EXPECT_EQ(dacControl(p.pin, ks::kDacControlPcm), 0u);
        EXPECT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
        Packet a(441), b(441);
        EXPECT_EQ(submit(p.pin, a), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(submit(p.pin, b), static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(WaitForSingleObject(b.event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        // A synchronous request left hanging, ended by the close.
        qavsim::Fault stuck;
        stuck.pendForever = true;
        dac().setFault(qavsim::Req::DacControl, stuck);
        std::thread hung([&] { dacControl(p.pin, ks::kDacControlEnd); });
        Packet c(441);
        EXPECT_EQ(submit(p.pin, c), static_cast<DWORD>(ERROR_IO_PENDING));
        Sleep(20);
        EXPECT_EQ(setState(p.pin, KSSTATE_STOP), 0u);
        p.close();
        hung.join();
        dac().clearFaults();
    };
    cycle();  // the first cycle may take handles the process keeps (thread-local storage...)
    const size_t before = processHandleCount();
    ASSERT_NE(before, SIZE_MAX);
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_EQ(processHandleCount(), before);
}

}  // namespace
}  // namespace simtest
