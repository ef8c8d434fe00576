// The trace end to end: a supporter's "TraceThreshold" under the driver key raises the threshold
// of the simulator-backed DLL, created through its class factory as a host creates it, and the
// KS classes' lines of its init reach the debugger output; without the value none do.
//
// The DLL reads the value once, when its class factory makes its first object, into its own
// copy of the threshold: each case loads the DLL afresh so that it reads it again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/clsid.h"
#include "com/driver_dll.h"
#include "support/trace_capture.h"

using namespace comtest;

namespace {

class TraceThroughDll : public testing::Test {
protected:
    void SetUp() override { RemoveAllDriverEntries(); }
    void TearDown() override { RemoveAllDriverEntries(); }

    // Loads the simulator-backed DLL, creates the driver through its class factory, calls init
    // and releases everything; the debugger lines seen meanwhile.
    static std::vector<std::string> LinesOfOneInit() {
        const std::wstring path = SimDll();
        // A module still loaded keeps the threshold it read: the case would test nothing.
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the simulator-backed DLL is already loaded";
        // The capture's own threshold is that of this test program; the DLL has its own.
        qavtest::TraceCapture capture(0);
        {
            LoadedDll dll(path);
            IClassFactory* factory = nullptr;
            EXPECT_EQ(dll.getClassObject(CLSID_QavAsio, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
            if (factory) {
                IASIO* driver = nullptr;
                EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_QavAsio, reinterpret_cast<void**>(&driver)), S_OK);
                factory->Release();
                if (driver) {
                    EXPECT_EQ(driver->init(nullptr), ASIOTrue) << "the simulated DAC's default device";
                    EXPECT_EQ(driver->Release(), 0u);
                }
            }
        }
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the DLL stayed loaded";
        return capture.lines();
    }

    static void SetThreshold(DWORD value) {
        CreateKey(View::Own, kDriverKeyPath);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKeyPath, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, L"TraceThreshold", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof(value)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void DeleteThreshold() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
        RegDeleteValueW(key, L"TraceThreshold");
        RegCloseKey(key);
    }
};

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    size_t n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}

TEST_F(TraceThroughDll, TheRegistryValueRaisesTheThresholdOfTheLoadedDriver) {
    std::vector<std::string> lines = LinesOfOneInit();
    EXPECT_TRUE(lines.empty()) << "without the value: " << lines.front();

    SetThreshold(6);
    lines = LinesOfOneInit();
    DeleteThreshold();
    EXPECT_EQ(Count(lines, "CKsEnumFilters::CKsEnumFilters() Enter"), 1u);
    EXPECT_EQ(Count(lines, "CKsEnumFilters::CKsEnumFilters Leave, returning 00000000"), 1u);
    EXPECT_EQ(Count(lines, "CKsEnumFilters::EnumFilters() Enter"), 1u);
    EXPECT_EQ(Count(lines, "CKsEnumFilters::EnumFilters Leave, returning 00000000"), 1u);
    EXPECT_EQ(Count(lines, "CKsFilter::Instantiate() Enter"), 1u) << "the filter was opened";
    EXPECT_EQ(Count(lines, "CKsEnumFilters::~CKsEnumFilters() Enter"), 1u) << "released with the driver";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "CKsEnumFilters::CKsEnumFilters() Enter") << "init's first KS call";

    // The value is gone: a DLL loaded afresh is silent again.
    lines = LinesOfOneInit();
    EXPECT_TRUE(lines.empty()) << "after the value was removed: " << lines.front();
}

}  // namespace
