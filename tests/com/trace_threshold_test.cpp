// A supporter raises the trace threshold with a REG_DWORD "TraceThreshold" under the driver key,
// in the registry view of the host's bitness.
#include <gtest/gtest.h>

#include <string>

#include "com/driver_dll.h"
#include "com/trace.h"
#include "support/trace_capture.h"

using namespace comtest;

namespace {

// Driver entries are removed before and after each test, so no value carries over from one to the
// next.
class TraceThresholdValue : public testing::Test {
protected:
    void SetUp() override { RemoveAllDriverEntries(); }
    void TearDown() override { RemoveAllDriverEntries(); }

    // Takes a type and raw bytes so that tests can store wrong types too. The key is created
    // first, because RegOpenKeyExW opens only a key that exists.
    static void SetValue(DWORD type, const void* data, DWORD size) {
        CreateKey(View::Own, kDriverKeyPath);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKeyPath, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, L"TraceThreshold", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void SetThreshold(DWORD value) { SetValue(REG_DWORD, &value, sizeof(value)); }
};

}  // namespace

// ThresholdFromRegistry reads afresh on each call, so one test can go through many values.
TEST_F(TraceThresholdValue, OnlyADwordInTheDriverKeyRaisesTheThreshold) {
    EXPECT_EQ(ThresholdFromRegistry(), 0) << "no driver key";
    CreateKey(View::Own, kDriverKeyPath);
    EXPECT_EQ(ThresholdFromRegistry(), 0) << "no value";

    struct Case {
        DWORD value;
        LONG expected;
    } cases[] = {{0, 0}, {1, 1}, {6, 6}, {7, 6}, {0xFFFFFFFFu, 6}};
    for (const Case& c : cases) {
        SetThreshold(c.value);
        EXPECT_EQ(ThresholdFromRegistry(), c.expected) << "value " << c.value;
    }
    const wchar_t text[] = L"6";
    // With its terminator the text is 4 bytes, as long as a DWORD, so only the type tells them
    // apart.
    SetValue(REG_SZ, text, sizeof(text));
    EXPECT_EQ(ThresholdFromRegistry(), 0) << "a text value";
    // Its bytes would read as 6 if the type and size were ignored.
    const BYTE shortValue[2] = {6, 0};
    SetValue(REG_BINARY, shortValue, sizeof(shortValue));
    EXPECT_EQ(ThresholdFromRegistry(), 0) << "a two-byte value";
}

TEST_F(TraceThresholdValue, TheValueIsAppliedOnceAndThenLinesAreEmitted) {
    qavtest::TraceCapture capture(0);
    TraceMessage(6, L"%s Enter", L"CKsPin::SetState()");
    EXPECT_TRUE(capture.lines().empty()) << "threshold 0 emits nothing";

    SetThreshold(6);
    // Must be the first such read in the process, or the value just set would be ignored.
    ReadTraceThreshold();
    EXPECT_EQ(TraceThreshold, 6);
    TraceMessage(6, L"%s Enter", L"CKsPin::SetState()");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"CKsPin::SetState() Enter"});

    // Read once per process: a later change waits for the next process.
    SetThreshold(1);
    ReadTraceThreshold();
    EXPECT_EQ(TraceThreshold, 6);
}
