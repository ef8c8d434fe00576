// A host's way to the driver: the ASIO driver list, the class key's file, CoCreateInstance
// with the CLSID as interface id, then IASIO calls (thiscall on i686, as hosts make them).
#include <gtest/gtest.h>
#include <objbase.h>

#include <string>

#include "abi/asio_abi.h"
#include "com/clsid.h"
#include "com/driver_dll.h"

using namespace comtest;

namespace {

class HostCreation : public testing::Test {
protected:
    void SetUp() override {
        RemoveAllDriverEntries();
        ASSERT_EQ(RunRegsvr32(ShipDll(), false), 0u);
    }
    void TearDown() override { RemoveAllDriverEntries(); }
};

// What a host reads: the subkey of HKLM\SOFTWARE\ASIO with this name, its CLSID text.
bool FindDriverClsid(const wchar_t* driverName, CLSID* clsid) {
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return false;
    bool found = false;
    wchar_t name[256];
    for (DWORD i = 0; !found && RegEnumKeyW(asio, i, name, 256) == ERROR_SUCCESS; ++i) {
        if (wcscmp(name, driverName) != 0) continue;
        wchar_t text[64] = {};
        LONG size = sizeof(text) - sizeof(wchar_t);
        HKEY driver = nullptr;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &driver) != ERROR_SUCCESS) break;
        DWORD type = 0, cb = static_cast<DWORD>(size);
        if (RegQueryValueExW(driver, L"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &cb) == ERROR_SUCCESS &&
            type == REG_SZ) {
            found = SUCCEEDED(CLSIDFromString(text, clsid));
        }
        RegCloseKey(driver);
    }
    RegCloseKey(asio);
    return found;
}

}  // namespace

TEST_F(HostCreation, AHostFindsTheDriverInTheRegistryAndCreatesIt) {
    CLSID clsid{};
    ASSERT_TRUE(FindDriverClsid(L"ASIO QAV_DAC Driver", &clsid));
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_QavAsio));

    // Hosts check that the registered file exists before they create the driver.
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(clsid, &text), S_OK);
    std::wstring serverKey = std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
    CoTaskMemFree(text);
    wchar_t path[MAX_PATH] = {};
    LONG cb = sizeof(path) - sizeof(wchar_t);
    ASSERT_EQ(RegQueryValueW(HKEY_CLASSES_ROOT, serverKey.c_str(), path, &cb), ERROR_SUCCESS);
    EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES) << "registered file missing";

    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    IASIO* asio = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&asio)), S_OK);
    ASSERT_NE(asio, nullptr);

    char name[32] = {};
    asio->getDriverName(name);
    EXPECT_STREQ(name, "QAV_DAC ASIO 1.03");
    EXPECT_EQ(asio->getDriverVersion(), 2);
    long inputs = 0, outputs = 0;
    EXPECT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 16);
    EXPECT_EQ(outputs, 16);
    // No device behind Wine's SetupAPI: init fails and says why.
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    char message[124] = {};
    asio->getErrorMessage(message);
    EXPECT_STREQ(message, "ASIO QAV_DAC Driver Enum Failure!");

    EXPECT_EQ(asio->Release(), 0u);
    CoUninitialize();
}
