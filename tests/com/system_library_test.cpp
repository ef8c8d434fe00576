// ksuser.dll as the shipped driver loads it: from the system folder, never the ksuser.dll that
// lies in the host's own folder. A small host (tests/com/standin/) runs from a folder of its
// own with a stand-in ksuser.dll beside it that records being loaded; its exit code says which
// file it got.
#include <gtest/gtest.h>

#include <string>

#include "com/driver_dll.h"

using namespace comtest;

namespace {

enum Outcome : DWORD { kSystemOne = 0, kStandIn = 1, kOtherFile = 2, kNone = 3 };

TEST(SystemLibrary, KsuserInTheHostsFolderIsNotTheOneLoaded) {
    const std::wstring built = FolderFrom("QAV_STANDIN_DIR");
    ASSERT_FALSE(built.empty());
    TempDir hostFolder;
    const std::wstring host = hostFolder.copy(built + L"\\system_library_host.exe", L"host.exe");
    hostFolder.copy(built + L"\\ksuser_standin.dll", L"ksuser.dll");

    const struct {
        const wchar_t* way;
        DWORD expected;
    } cases[] = {
        {L"driver", kSystemOne},
        {L"by-path", kSystemOne},  // where Windows does not know LOAD_LIBRARY_SEARCH_SYSTEM32
        // The stand-in works: a load by bare name would take it, so the two above would show it.
        {L"plain", kStandIn},
        // avrt.dll found the same way, its three functions working together.
        {L"avrt", kSystemOne},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.way, c.way + wcslen(c.way)));
        EXPECT_EQ(RunCommand(L"\"" + host + L"\" " + c.way), c.expected);
    }
}

}  // namespace
