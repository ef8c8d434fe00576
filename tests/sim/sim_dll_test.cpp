// The simulator-backed DLL reads its three files from the environment when it loads.
#include "sim_fixture.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>


namespace simtest {
namespace {

// The simulator-backed qavasio.dll of this build, from the Unix folder CTest names.
std::wstring simDll() {
    const char* dir = std::getenv("QAV_SIM_DLL_DIR");
    if (!dir) return {};
    std::wstring path = L"Z:";
    for (const char* c = dir; *c; ++c) path.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
    return path + L"\\qavasio.dll";
}

std::wstring tempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name;
}

void writeText(const std::wstring& path, const std::string& text) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::vector<nlohmann::json> readLog(const std::wstring& path) {
    std::vector<nlohmann::json> lines;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return lines;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    fclose(f);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return lines;
}

class SimDll : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        m_dll = simDll();
        if (m_dll.empty()) GTEST_SKIP() << "QAV_SIM_DLL_DIR is not set (run through CTest)";
        m_log = tempFile(L"qav_sim_dll_test.jsonl");
        m_device = tempFile(L"qav_sim_dll_test.json");
        DeleteFileW(m_log.c_str());
        SetEnvironmentVariableW(L"QAV_SIM_LOG", m_log.c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"QAV_SIM_LOG", nullptr);
        SetEnvironmentVariableW(L"QAV_SIM_DEVICE", nullptr);
        DeleteFileW(m_log.c_str());
        DeleteFileW(m_device.c_str());
        SimTest::TearDown();
    }
    // Loads and unloads the DLL: it reads the environment when it loads.
    void loadOnce() {
        HMODULE dll = LoadLibraryW(m_dll.c_str());
        ASSERT_NE(dll, nullptr);
        FreeLibrary(dll);
    }
    std::wstring m_dll, m_log, m_device;
};

// Opening the device through the DLL is the end-to-end tests' business; what the DLL does on its
// own when it loads is checked here.
TEST_F(SimDll, ABadDescriptionIsReportedAndAGoodOneIsTaken) {
    SetEnvironmentVariableW(L"QAV_SIM_DEVICE", m_device.c_str());
    struct Case {
        const char* text;
        const char* reason;  // null: the description is good
    } cases[] = {
        {R"({"devices": [{}, {"instanceId": "USB\\VID_1234&PID_5678\\1"}], "clock": "immediate"})", nullptr},
        {R"({"clock": "sometimes"})", "clock"},
        {R"({"devices": [{"pins": [{"interfaces": ["KSCATEGORY_NOTHING"]}]}]})", "not a GUID"},
        {"{", "parse"},
    };
    for (const Case& c : cases) {
        DeleteFileW(m_log.c_str());
        writeText(m_device, c.text);
        loadOnce();
        std::vector<nlohmann::json> lines = readLog(m_log);
        if (!c.reason) {
            EXPECT_TRUE(lines.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0]["kind"], "DeviceFileError");
        EXPECT_NE(lines[0]["error"].get<std::string>().find(c.reason), std::string::npos) << lines[0].dump();
    }
    // A description that cannot be read at all.
    DeleteFileW(m_log.c_str());
    DeleteFileW(m_device.c_str());
    loadOnce();
    std::vector<nlohmann::json> lines = readLog(m_log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["error"], "cannot read the device description");
}

}  // namespace
}  // namespace simtest
