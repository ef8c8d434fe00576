// SetupAPI as the simulated DAC answers it: the default device, the variants a test configures,
// and the checks of the records callers pass in.
#include "sim_fixture.h"

#include "hwid.h"

namespace simtest {
namespace {

using qavsim::AliasDesc;
using qavsim::DeviceDesc;

class Enumeration : public SimTest {
protected:
    // Each set that a test gets from SetupDiGetClassDevsW must be destroyed before the test ends,
    // or this count fails it.
    void TearDown() override {
        EXPECT_EQ(dac().openDeviceInfoSetCount(), 0u);
        SimTest::TearDown();
    }
    struct Found {
        std::wstring path, instanceId;
        // Either the flags or the error is filled in, depending on whether the alias was found;
        // the other stays 0. Flags of 0 with no error therefore mean an alias that exists but is
        // not active.
        DWORD aliasFlags = 0;
        DWORD aliasError = 0;
    };
    // Walks the audio interfaces as the driver does, with the record sizes of this build.
    std::vector<Found> walk() {
        std::vector<Found> found;
        HDEVINFO set = devio::SetupDiGetClassDevsW(&ks::kCategoryAudio, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        // EXPECT_NE does not leave the function, and ASSERT_NE cannot be used in one that returns
        // a value, so the return is written out.
        if (set == INVALID_HANDLE_VALUE) return found;
        // The loop has no bound of its own and ends when the enumeration fails.
        // ERROR_NO_MORE_ITEMS is the regular end; another error ends the walk too, but fails the
        // test.
        for (DWORD i = 0;; ++i) {
            SP_DEVICE_INTERFACE_DATA iface{sizeof(iface)};
            if (!devio::SetupDiEnumDeviceInterfaces(set, nullptr, &ks::kCategoryAudio, i, &iface)) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
                break;
            }
            // After the 4 bytes of cbSize this leaves room for (526 - 4) / 2 = 261 characters of
            // path, the terminating null included.
            std::vector<BYTE> buffer(526);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            // SetupAPI wants the size of the fixed structure here, not that of the buffer; it
            // differs between 32-bit and 64-bit builds.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            SP_DEVINFO_DATA info{sizeof(info)};
            Found f;
            EXPECT_TRUE(devio::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, 526, nullptr, &info));
            f.path = detail->DevicePath;
            wchar_t id[100] = {};
            EXPECT_TRUE(devio::SetupDiGetDeviceInstanceIdW(set, &info, id, 100, nullptr));
            f.instanceId = id;
            SP_DEVICE_INTERFACE_DATA alias{sizeof(alias)};
            // A missing alias is a valid answer that some tests configure, so it is recorded and
            // not reported as a failure.
            if (devio::SetupDiGetDeviceInterfaceAlias(set, &iface, &ks::kCategoryRender, &alias)) {
                f.aliasFlags = alias.Flags;
            } else {
                f.aliasError = GetLastError();
            }
            found.push_back(f);
        }
        EXPECT_TRUE(devio::SetupDiDestroyDeviceInfoList(set));
        return found;
    }
};

TEST_F(Enumeration, DefaultDeviceIsOneAudioInterfaceWithAnEnabledRenderAlias) {
    std::vector<Found> found = walk();
    ASSERT_EQ(found.size(), 1u);
    const std::wstring prefix = QAV_USB_HWID_PREFIX_W;
    // Compares only the first prefix.size() characters: the instance ID must start with the
    // prefix, and what follows is free.
    EXPECT_EQ(found[0].instanceId.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(found[0].path, defaultPath());
    // The flags must be exactly SPINT_ACTIVE, so neither the default nor the removed bit may be
    // set.
    EXPECT_EQ(found[0].aliasFlags, static_cast<DWORD>(SPINT_ACTIVE));
    HANDLE filter = openFilter(found[0].path);
    EXPECT_NE(filter, INVALID_HANDLE_VALUE);
    devio::CloseHandle(filter);
}

TEST_F(Enumeration, ConfiguredVariants) {
    DeviceDesc base = qavsim::Dac::defaultDevice();
    DeviceDesc other = base;
    other.instanceId = L"USB\\VID_1234&PID_5678\\1";
    other.path = L"\\\\?\\usb#vid_1234&pid_5678#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";
    DeviceDesc lower = base;
    // The ID must come back in lower case as configured, which gives code that matches hardware
    // IDs a case where the spelling differs.
    for (auto& c : lower.instanceId) c = static_cast<wchar_t>(towlower(c));
    // Each variant made from the default device gets a path of its own, so that no two devices
    // share one.
    lower.path += L"2";
    DeviceDesc noAlias = base, disabled = base, removed = base;
    noAlias.aliases.clear();
    disabled.aliases[0].flags = 0;
    removed.aliases[0].flags = SPINT_REMOVED;
    noAlias.path += L"3";
    disabled.path += L"4";
    removed.path += L"5";
    dac().setDevices({base, other, lower, noAlias, disabled, removed});
    // The devices are found in the order they were given to setDevices, which the indexes below
    // rely on.
    std::vector<Found> found = walk();
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[1].instanceId, other.instanceId);
    EXPECT_EQ(found[2].instanceId, lower.instanceId);
    // Without an alias the lookup itself fails; the disabled and removed ones below are found, and
    // only their flags tell them apart.
    EXPECT_EQ(found[3].aliasError, static_cast<DWORD>(ERROR_NO_SUCH_DEVICE_INTERFACE));
    EXPECT_EQ(found[4].aliasFlags, 0u);
    EXPECT_EQ(found[5].aliasFlags, static_cast<DWORD>(SPINT_REMOVED));

    // With no devices the set is still a valid handle, and the first enumeration call already ends
    // the walk.
    dac().setDevices({});
    EXPECT_TRUE(walk().empty());
}

TEST_F(Enumeration, RecordsAreCheckedAsSetupApiChecksThem) {
    HDEVINFO set = devio::SetupDiGetClassDevsW(&ks::kCategoryAudio, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // Four bytes too many in cbSize must be refused. The same record with the right size is
    // accepted below, so the size alone is at fault.
    SP_DEVICE_INTERFACE_DATA iface{sizeof(iface) + 4};
    EXPECT_FALSE(devio::SetupDiEnumDeviceInterfaces(set, nullptr, &ks::kCategoryAudio, 0, &iface));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    iface.cbSize = sizeof(iface);
    ASSERT_TRUE(devio::SetupDiEnumDeviceInterfaces(set, nullptr, &ks::kCategoryAudio, 0, &iface));

    // Size query, then a record whose size field is the whole buffer (a classic mistake).
    DWORD required = 0;
    EXPECT_FALSE(devio::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The size is in bytes: the offset of the path plus two for each character and for the null. A
    // path of 80 characters would need 4 + 162 = 166.
    EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (defaultPath().size() + 1) * 2);
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = required;
    EXPECT_FALSE(devio::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // Two bytes less is one character short, so the path no longer fits with its null.
    EXPECT_FALSE(devio::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required - 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(devio::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, nullptr));

    SP_DEVINFO_DATA info{sizeof(info)};
    ASSERT_TRUE(devio::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, &info));
    // Too short for the ID on purpose. The needed length comes back in characters including the
    // null, unlike the byte count of the detail call above.
    wchar_t id[8];
    DWORD need = 0;
    EXPECT_FALSE(devio::SetupDiGetDeviceInstanceIdW(set, &info, id, 8, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(need, qavsim::Dac::defaultDevice().instanceId.size() + 1);

    EXPECT_TRUE(devio::SetupDiDestroyDeviceInfoList(set));
    // The handle is dead after the first call, so destroying it again must fail and not count as a
    // second release.
    EXPECT_FALSE(devio::SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Enumeration, RemovedDeviceNoLongerEnumeratesOrOpens) {
    // Index 0 is the default device, the only one here, so nothing is left to enumerate. Opening
    // it by path must fail as for a device that does not exist.
    dac().removeDevice(0);
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(openFilter(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace simtest
