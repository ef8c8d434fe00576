// Common main of every test program: after each test, every heap of the process is validated,
// so that an overrun or a write after free (made visible by WINEDEBUG=warn+heap) fails the
// test that caused it rather than a later one.
//
// The driver keeps the owner's settings in HKCU (the rate a host last set, the buffer size),
// and the test programs run at once in one Wine prefix: each program gets an HKCU of its own
// (a key of the real one, removed at the end), and every test starts without a stored rate.
// QAV_TEST_SHARED_HKCU=1 keeps the real HKCU, for a program whose child processes must see
// what it writes (the settings panel's, in a prefix of its own).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "com/registry_names.h"

namespace {

class HeapCheck : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override {
        DWORD count = GetProcessHeaps(0, nullptr);
        std::vector<HANDLE> heaps(count + 16);
        count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
        for (DWORD i = 0; i < count && i < heaps.size(); ++i) {
            EXPECT_TRUE(HeapValidate(heaps[i], 0, nullptr)) << "heap " << heaps[i] << " is corrupt";
        }
    }
};

class NoStoredRate : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, qav::kUserSettingsKey, qav::kSampleRateValue);
    }
};

class PrivateUserHive : public testing::Environment {
public:
    PrivateUserHive() { std::swprintf(m_name, 64, L"Software\\qavtest\\%lu", GetCurrentProcessId()); }
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, m_name);  // left by an earlier process of the same id
        if (RegCreateKeyExW(HKEY_CURRENT_USER, m_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key, nullptr) !=
            ERROR_SUCCESS) {
            m_key = nullptr;
            return;
        }
        ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, m_key), ERROR_SUCCESS);
    }
    void TearDown() override {
        if (!m_key) return;
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegCloseKey(m_key);
        RegDeleteTreeW(HKEY_CURRENT_USER, m_name);
    }

private:
    wchar_t m_name[64];
    HKEY m_key = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* shared = std::getenv("QAV_TEST_SHARED_HKCU");
    if (!shared || std::strcmp(shared, "1") != 0) testing::AddGlobalTestEnvironment(new PrivateUserHive);
    testing::UnitTest::GetInstance()->listeners().Append(new HeapCheck);
    testing::UnitTest::GetInstance()->listeners().Append(new NoStoredRate);
    return RUN_ALL_TESTS();
}
