// What the built DLLs bring into a host process: only system DLLs, and exactly the four COM
// exports by their plain names. Read from the loaded image's own PE headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "com/driver_dll.h"

namespace {

// Filled by ReadNames from the headers; exports keep their case and their order in the export
// table.
struct PeNames {
    std::vector<std::string> imports;  // lower case
    std::vector<std::string> exports;
    bool hasEntryPoint = false;
};

// Takes a module the loader has mapped: its handle is the base address, and each RVA in the
// headers is added straight to it. On a file's raw bytes these sums would miss, as sections lie at
// other offsets there.
PeNames ReadNames(HMODULE module) {
    PeNames names;
    auto* base = reinterpret_cast<const BYTE*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    names.hasEntryPoint = nt->OptionalHeader.AddressOfEntryPoint != 0;
    const IMAGE_DATA_DIRECTORY& importDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (importDir.VirtualAddress) {
        // The descriptor array carries no count; an entry whose Name is 0 ends it.
        for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + importDir.VirtualAddress); d->Name; ++d) {
            std::string name(reinterpret_cast<const char*>(base + d->Name));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            names.imports.push_back(name);
        }
    }
    // Delay-loaded DLLs sit in a directory of their own, which the loop above does not see, so the
    // import list is complete only if this one is absent.
    const IMAGE_DATA_DIRECTORY& delayDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
    EXPECT_EQ(delayDir.VirtualAddress, 0u) << "no delay-loaded imports expected";
    const IMAGE_DATA_DIRECTORY& exportDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exportDir.VirtualAddress) {
        auto* e = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exportDir.VirtualAddress);
        // An export by ordinal alone has a function but no name; it would be missing from the list
        // below, and only these counts show it.
        EXPECT_EQ(e->NumberOfFunctions, e->NumberOfNames) << "every export has a name";
        auto* nameRvas = reinterpret_cast<const DWORD*>(base + e->AddressOfNames);
        for (DWORD i = 0; i < e->NumberOfNames; ++i) {
            names.exports.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
        }
    }
    return names;
}

class PeImage : public testing::TestWithParam<const char*> {};

}  // namespace

// The parameter is the name of an environment variable, turned into a path here. A failed load
// must stop the test before ReadNames follows the null base.
TEST_P(PeImage, ImportsOnlySystemDllsAndExportsTheFourComNames) {
    const std::wstring path = comtest::DllPathFrom(GetParam());
    comtest::LoadedDll dll(path);
    ASSERT_NE(dll.module(), nullptr);
    PeNames names = ReadNames(dll.module());
    EXPECT_TRUE(names.hasEntryPoint) << "DllMain is reached through the entry point";

    // Windows' own DLLs; a MinGW runtime (libgcc_s_*, libstdc++-6, libwinpthread-1, libssp-0)
    // would not be on a user's machine.
    const std::set<std::string> system = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll",
                                          "ole32.dll",    "oleaut32.dll", "setupapi.dll", "user32.dll",
                                          "winmm.dll",    "ws2_32.dll"};
    // With no imports read, the loop below would pass without checking anything.
    EXPECT_FALSE(names.imports.empty());
    for (const std::string& name : names.imports) EXPECT_TRUE(system.count(name)) << "imports " << name;

    // The comparison includes order: a PE name table is sorted so that it can be searched, hence
    // the alphabetical list. A decorated name such as DllCanUnloadNow@0 would fail it.
    std::vector<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                         "DllUnregisterServer"};
    EXPECT_EQ(names.exports, expected) << "undecorated, and nothing else";
}

INSTANTIATE_TEST_SUITE_P(BothDlls, PeImage, testing::Values("QAV_SHIP_DLL_DIR", "QAV_SIM_DLL_DIR"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             // Compared as a std::string, since == on the raw pointers would
                             // compare addresses.
                             return std::string(param.param) == "QAV_SHIP_DLL_DIR" ? "Shipped" : "Simulated";
                         });
