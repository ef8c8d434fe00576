// The device prefix's stand-ins as any program meets them: setupapi's alias lookup on the
// fixture's interfaces, and ksuser's KsCreatePin on a handle that is not a filter of the fixture.
#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>
#include <ks.h>

#include <vector>

#include "device/fixture_device.h"
#include "support/handle_count.h"

namespace {

const GUID kAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kRender = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kTopology = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};

struct AliasCase {
    const char* name;
    const GUID* aliasClass;
    // Goes into the alias record's cbSize, by which SetupAPI checks the caller's structure.
    DWORD aliasRecordSize;
    bool found;
    DWORD error;  // when not found
};

class Alias : public testing::TestWithParam<AliasCase> {};

// Takes the device's first audio interface, asks for its alias in the case's class, and checks
// either the record filled in or the error code.
TEST_P(Alias, OfTheDevicesAudioInterface) {
    // An earlier test may have left the device unplugged.
    if (!devicetest::DevicePresent()) {
        ASSERT_TRUE(devicetest::Plug());
    }
    HDEVINFO set = SetupDiGetClassDevsW(&kAudio, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kAudio, 0, &iface));
    SP_DEVICE_INTERFACE_DATA alias{};
    alias.cbSize = GetParam().aliasRecordSize;
    // Cleared so that an old error code cannot pass for this call's.
    SetLastError(0);
    const BOOL ok = SetupDiGetDeviceInterfaceAlias(set, &iface, GetParam().aliasClass, &alias);
    // Read before the set is destroyed, since that call may change the last error.
    const DWORD error = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    ASSERT_EQ(ok != FALSE, GetParam().found) << "error " << error;
    if (GetParam().found) {
        EXPECT_TRUE(IsEqualGUID(alias.InterfaceClassGuid, *GetParam().aliasClass));
        // Only these two bits are compared: the alias must be active and not removed, whatever
        // other flags it carries.
        EXPECT_EQ(alias.Flags & (SPINT_ACTIVE | SPINT_REMOVED), static_cast<DWORD>(SPINT_ACTIVE));
    } else {
        EXPECT_EQ(error, GetParam().error);
    }
}

// The last two cases fail for different reasons: one has a proper record but a class the device
// does not offer, the other a class that is found in the first case but a record size of 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, Alias,
    testing::Values(AliasCase{"render", &kRender, sizeof(SP_DEVICE_INTERFACE_DATA), true, 0},
                    AliasCase{"itself", &kAudio, sizeof(SP_DEVICE_INTERFACE_DATA), true, 0},
                    AliasCase{"class_it_lacks", &kTopology, sizeof(SP_DEVICE_INTERFACE_DATA), false,
                              static_cast<DWORD>(ERROR_NO_SUCH_DEVICE_INTERFACE)},
                    AliasCase{"short_record", &kRender, 3, false, ERROR_INVALID_USER_BUFFER}),
    [](const testing::TestParamInfo<AliasCase>& i) { return std::string(i.param.name); });

// Both records have the right size, which leaves the set handle as the one invalid argument.
TEST(Alias, NoSetIsAnInvalidHandle) {
    SP_DEVICE_INTERFACE_DATA iface{}, alias{};
    iface.cbSize = alias.cbSize = sizeof iface;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceAlias(INVALID_HANDLE_VALUE, &iface, &kRender, &alias));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A handle of something that is not the fixture's filter: the Windows call's refusal stands,
// and the stand-in keeps no handle of its own.
TEST(KsCreatePinStandIn, OtherHandleKeepsTheWindowsError) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // The temporary folder serves as the foreign handle; FILE_FLAG_BACKUP_SEMANTICS is what lets
    // CreateFileW open a directory.
    HANDLE file = CreateFileW(dir, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Restricted to the system directory, so that a ksuser.dll beside the test program is not
    // picked up instead.
    HMODULE ksuser = LoadLibraryExW(L"ksuser.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(ksuser, nullptr);
    using Fn = DWORD(WINAPI*)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);
    auto create = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(ksuser, "KsCreatePin")));
    ASSERT_NE(create, nullptr);
    // KsCreatePin expects the data format directly behind the connect structure in memory, hence
    // one record holding both.
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
    } record{};
    record.connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
    // The size covers the bare KSDATAFORMAT, as no format-specific part follows it.
    record.format.FormatSize = sizeof(KSDATAFORMAT);
    // Counted after the folder and the DLL are open, so that only handles left by the call itself
    // can raise the later count.
    const size_t before = qavtest::ProcessHandleCount();
    HANDLE pin = nullptr;
    const DWORD error = create(file, &record.connect, GENERIC_READ | GENERIC_WRITE, &pin);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(pin, nullptr);
    // A lower count passes too, since only growth would mean that a handle was kept.
    EXPECT_LE(qavtest::ProcessHandleCountSettled(before), before);
    CloseHandle(file);
}

}  // namespace
