// Registration as an installer runs it (regsvr32) and as a host then reads it: the exact
// entries, in the registry view of the DLL's own bitness and nowhere else.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <cwctype>

#include "com/driver_dll.h"
#include "support/trace_capture.h"

using namespace comtest;

namespace {

constexpr wchar_t kDescription[] = L"QAV_DAC ASIO 1.03";

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towupper(c));
    return text;
}

class Registration : public testing::Test {
protected:
    void SetUp() override { RemoveAllDriverEntries(); }
    void TearDown() override { RemoveAllDriverEntries(); }

    static bool NothingRegistered() {
        for (View view : {View::Own, View::Other}) {
            if (KeyExistsIn(view, ClassKeyPath()) || KeyExistsIn(view, kDriverKeyPath)) return false;
        }
        return true;
    }
    static std::wstring StoredServerPath() {
        std::wstring path;
        ReadString(View::Own, ServerKeyPath(), nullptr, &path);
        return path;
    }
};

}  // namespace

TEST_F(Registration, RegsvrWritesExactlyTheEntriesInTheOwnView) {
    const std::wstring dll = ShipDll();
    // As on a machine without any ASIO driver yet: registration must create the ASIO key, the
    // case where a create of several levels at once lands in the wrong view under WOW64.
    if (SubkeyNames(View::Own, kAsioKeyPath) == L"") DeleteTree(View::Own, kAsioKeyPath);
    ASSERT_EQ(RunRegsvr32(dll, false), 0u);

    std::wstring text;
    EXPECT_EQ(ValueNames(View::Own, ClassKeyPath()), L"[]");
    EXPECT_EQ(SubkeyNames(View::Own, ClassKeyPath()), L"[InprocServer32]");
    ASSERT_TRUE(ReadString(View::Own, ClassKeyPath(), nullptr, &text));
    EXPECT_EQ(text, kDescription);

    EXPECT_EQ(ValueNames(View::Own, ServerKeyPath()), L"[][ThreadingModel]");
    EXPECT_EQ(SubkeyNames(View::Own, ServerKeyPath()), L"");
    EXPECT_EQ(StoredServerPath(), Lower(dll)) << "the module's full path, in lower case";
    ASSERT_TRUE(ReadString(View::Own, ServerKeyPath(), L"ThreadingModel", &text));
    EXPECT_EQ(text, L"Apartment");

    EXPECT_EQ(ValueNames(View::Own, kDriverKeyPath), L"[CLSID][Description]");
    EXPECT_EQ(SubkeyNames(View::Own, kDriverKeyPath), L"");
    ASSERT_TRUE(ReadString(View::Own, kDriverKeyPath, L"CLSID", &text));
    EXPECT_EQ(text, ClsidText());
    ASSERT_TRUE(ReadString(View::Own, kDriverKeyPath, L"Description", &text));
    EXPECT_EQ(text, kDescription);

    // A 32-bit DLL on 64-bit Windows belongs in the 32-bit view only; a 64-bit one in the
    // 64-bit view only. Nothing may land in a doubled Wow6432Node either.
    EXPECT_FALSE(KeyExistsIn(View::Other, ClassKeyPath()));
    EXPECT_FALSE(KeyExistsIn(View::Other, kDriverKeyPath));
    const View view64 = sizeof(void*) == 8 ? View::Own : View::Other;
    EXPECT_FALSE(KeyExistsIn(view64, L"SOFTWARE\\Wow6432Node\\Wow6432Node\\ASIO"));
    EXPECT_FALSE(KeyExistsIn(view64, L"SOFTWARE\\Classes\\Wow6432Node\\Wow6432Node"));
}

TEST_F(Registration, UnregisterRemovesBothEntriesWhateverFileTheyNameAndKeepsTheAsioKey) {
    EXPECT_EQ(RunRegsvr32(ShipDll(), true), 0u) << "nothing registered is no failure";

    // The class key names a copy elsewhere; unregistering the original still removes it.
    TempDir dir;
    const std::wstring copy = dir.copy(ShipDll(), L"qavasio.dll");
    ASSERT_EQ(RunRegsvr32(copy, false), 0u);
    ASSERT_EQ(StoredServerPath(), Lower(copy));
    ASSERT_EQ(RunRegsvr32(ShipDll(), true), 0u);

    EXPECT_TRUE(NothingRegistered());
    EXPECT_TRUE(KeyExistsIn(View::Own, kAsioKeyPath)) << "the ASIO key is shared with other drivers";
}

TEST_F(Registration, RegisteringAgainKeepsOrReplacesTheClassKeyByTheFileItNames) {
    const std::wstring dll = ShipDll();
    TempDir dir;
    const std::wstring elsewhere = dir.path() + L"\\qavasio.dll";
    struct Case {
        const char* what;
        std::function<void()> change;
        bool kept;
    } cases[] = {
        {"unchanged", [] {}, true},
        {"path in upper case", [&] { WriteString(View::Own, ServerKeyPath(), nullptr, Upper(dll)); }, true},
        {"path stored without its terminator",
         [&] { WriteString(View::Own, ServerKeyPath(), nullptr, dll, /*withTerminator=*/false); }, true},
        {"another file", [&] { WriteString(View::Own, ServerKeyPath(), nullptr, elsewhere); }, false},
        {"no server key", [] { DeleteTree(View::Own, ServerKeyPath()); }, false},
        {"server key without a path",
         [] {
             DeleteTree(View::Own, ServerKeyPath());
             CreateKey(View::Own, ServerKeyPath());
         },
         false},
    };
    LoadedDll loaded(dll);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveAllDriverEntries();
        ASSERT_EQ(loaded.registerServer(), S_OK);
        // What others may have added: a value, and a tree three levels deep.
        WriteString(View::Own, ClassKeyPath(), L"Added", L"by someone else");
        CreateKey(View::Own, ClassKeyPath() + L"\\a\\b\\c");
        WriteString(View::Own, kDriverKeyPath, L"Added", L"by someone else");
        c.change();

        ASSERT_EQ(loaded.registerServer(), S_OK);

        EXPECT_EQ(KeyExistsIn(View::Own, ClassKeyPath() + L"\\a\\b\\c"), c.kept);
        EXPECT_EQ(ValueNames(View::Own, ClassKeyPath()), c.kept ? L"[][Added]" : L"[]");
        if (!c.kept) {
            EXPECT_EQ(SubkeyNames(View::Own, ClassKeyPath()), L"[InprocServer32]");
            EXPECT_EQ(StoredServerPath(), Lower(dll));
            EXPECT_EQ(ValueNames(View::Own, ServerKeyPath()), L"[][ThreadingModel]");
        }
        EXPECT_EQ(ValueNames(View::Own, kDriverKeyPath), L"[CLSID][Description]") << "always written afresh";
    }
}

// What the installing user can make without elevation: a class key of the driver's CLSID in
// HKCU\Software\Classes, which Windows' merged HKCR view shows in place of the machine's.
// Naming this very file it would make a registration through HKCR find the class "already
// there"; naming another it would have that registration rewrite the user's key instead of the
// machine's. Either way the machine's entries must be written and removed, the user's untouched.
// Wine's HKCR does not merge the user's classes in: this process's HKCR is pointed at them
// (RegOverridePredefKey), as Windows would show them to it, and registration runs in-process.
TEST_F(Registration, AClassKeyOfTheUserNeitherStopsRegistrationNorIsTouched) {
    const std::wstring dll = ShipDll();
    LoadedDll loaded(dll);
    TempDir dir;
    const struct {
        const char* what;
        std::wstring server;
    } cases[] = {{"naming this file", Lower(dll)}, {"naming another file", dir.path() + L"\\qavasio.dll"}};
    // The user's class key in both places a registration through HKCR could look for it (a
    // 32-bit module on 64-bit Windows looks under Wow6432Node).
    const std::wstring userClasses = L"Software\\Classes\\";
    const std::wstring userClassKeys[] = {userClasses + L"CLSID\\" + ClsidText(),
                                          userClasses + L"Wow6432Node\\CLSID\\" + ClsidText()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveAllDriverEntries();
        for (const std::wstring& key : userClassKeys) {
            DeleteTree(View::User, key);
            CreateKey(View::User, key + L"\\InprocServer32");
            WriteString(View::User, key, nullptr, L"the user's");
            WriteString(View::User, key + L"\\InprocServer32", nullptr, c.server);
            WriteString(View::User, key + L"\\InprocServer32", L"ThreadingModel", L"Both");
        }
        HKEY classes = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, userClasses.c_str(), 0, KEY_ALL_ACCESS, &classes), ERROR_SUCCESS);
        ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, classes), ERROR_SUCCESS);
        RegCloseKey(classes);
        HKEY merged = nullptr;
        const bool seen = RegOpenKeyExW(HKEY_CLASSES_ROOT, (L"CLSID\\" + ClsidText()).c_str(), 0, KEY_READ,
                                        &merged) == ERROR_SUCCESS;
        if (merged) RegCloseKey(merged);
        const HRESULT registered = loaded.registerServer();
        std::wstring machineServer = StoredServerPath();
        const HRESULT unregistered = loaded.unregisterServer();
        RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        ASSERT_TRUE(seen) << "the user's class key shows through HKCR";

        EXPECT_EQ(registered, S_OK);
        EXPECT_EQ(machineServer, Lower(dll)) << "the machine's class key is written";
        EXPECT_EQ(unregistered, S_OK);
        EXPECT_TRUE(NothingRegistered()) << "the machine's entries are removed";
        for (const std::wstring& key : userClassKeys) {
            SCOPED_TRACE(std::string(key.begin(), key.end()));
            std::wstring text;
            ASSERT_TRUE(ReadString(View::User, key, nullptr, &text));
            EXPECT_EQ(text, L"the user's");
            ASSERT_TRUE(ReadString(View::User, key + L"\\InprocServer32", nullptr, &text));
            EXPECT_EQ(text, c.server);
            EXPECT_EQ(ValueNames(View::User, key + L"\\InprocServer32"), L"[][ThreadingModel]");
            ASSERT_TRUE(ReadString(View::User, key + L"\\InprocServer32", L"ThreadingModel", &text));
            EXPECT_EQ(text, L"Both");
        }
    }
    for (const std::wstring& key : userClassKeys) DeleteTree(View::User, key);
}

TEST_F(Registration, ARenamedCopyRegistersAndRemovesNothing) {
    TempDir dir;
    const std::wstring renamed = dir.copy(ShipDll(), L"qavcopy.dll");
    EXPECT_EQ(RunRegsvr32(renamed, false), 5u) << "regsvr32's code for a failed DllRegisterServer";
    EXPECT_TRUE(NothingRegistered());

    // Also while the real file is loaded in the same process: the copy must not register the
    // other module's path in its place, nor remove its entries.
    LoadedDll original(ShipDll());
    LoadedDll copy(renamed);
    {
        qavtest::TraceCapture debugger(0);
        EXPECT_EQ(copy.registerServer(), static_cast<HRESULT>(-1));
        // The routine's code goes to the debugger output for a supporter.
        EXPECT_EQ(debugger.lines(), std::vector<std::string>{"Register Server failed ! (-101)"});
    }
    EXPECT_TRUE(NothingRegistered());
    ASSERT_EQ(original.registerServer(), S_OK);
    EXPECT_EQ(copy.unregisterServer(), static_cast<HRESULT>(-1));
    EXPECT_TRUE(KeyExistsIn(View::Own, ClassKeyPath()));
    EXPECT_TRUE(KeyExistsIn(View::Own, kDriverKeyPath));
}

TEST_F(Registration, AnEntryThatCannotBeWrittenIsReportedAsAFailure) {
    if (SubkeyNames(View::Own, kAsioKeyPath) != L"" && SubkeyNames(View::Own, kAsioKeyPath) != L"<missing>") {
        GTEST_SKIP() << "other drivers are listed in this registry";
    }
    // Under a volatile key no lasting subkey can be made: the driver key cannot be created.
    DeleteTree(View::Own, kAsioKeyPath);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAsioKeyPath, 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS | ViewFlag(View::Own), nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    LoadedDll loaded(ShipDll());
    EXPECT_EQ(loaded.registerServer(), static_cast<HRESULT>(-1));
    EXPECT_FALSE(KeyExistsIn(View::Own, kDriverKeyPath));

    DeleteTree(View::Own, kAsioKeyPath);
    EXPECT_EQ(loaded.registerServer(), S_OK) << "a missing ASIO key is created";
    EXPECT_TRUE(KeyExistsIn(View::Own, kDriverKeyPath));
}

TEST_F(Registration, AModulePathTooLongToStoreWholeRegistersNothing) {
    // Paths are kept in 360 characters; a cut path would name a file that does not exist.
    TempDir dir;
    std::wstring deep = dir.path();
    std::vector<std::wstring> folders;
    while (deep.size() < 380) {
        deep += L"\\" + std::wstring(60, L'd');
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
        folders.push_back(deep);
    }
    const std::wstring path = deep + L"\\qavasio.dll";
    ASSERT_TRUE(CopyFileW(ShipDll().c_str(), path.c_str(), FALSE)) << GetLastError();
    {
        LoadedDll loaded(path);
        if (loaded.module()) {
            EXPECT_EQ(loaded.registerServer(), static_cast<HRESULT>(-1));
            EXPECT_TRUE(NothingRegistered());
        }
    }
    DeleteFileW(path.c_str());
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveDirectoryW(it->c_str());
}
