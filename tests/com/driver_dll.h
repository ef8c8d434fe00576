// What the COM tests share: the two built DLLs, loaded as a host loads them, regsvr32, and
// the registry entries the driver writes, in either registry view.
#pragma once

#include <windows.h>

#include <string>

#include "abi/asio_abi.h"

namespace comtest {

// Windows path of qavasio.dll in the folder named by an environment variable
// (QAV_SHIP_DLL_DIR or QAV_SIM_DLL_DIR, Unix paths set by CTest).
std::wstring DllPathFrom(const char* envVar);
// The Windows path of the folder itself.
std::wstring FolderFrom(const char* envVar);
inline std::wstring ShipDll() { return DllPathFrom("QAV_SHIP_DLL_DIR"); }
inline std::wstring SimDll() { return DllPathFrom("QAV_SIM_DLL_DIR"); }

// A fresh folder under the temporary folder, removed with what it holds at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& path() const { return m_path; }
    // Copies `source` into this folder as `name` and returns the copy's path.
    std::wstring copy(const std::wstring& source, const wchar_t* name) const;

private:
    std::wstring m_path;
};

// A DLL loaded with LoadLibraryW and its exports.
class LoadedDll {
public:
    explicit LoadedDll(const std::wstring& path);
    ~LoadedDll();
    LoadedDll(const LoadedDll&) = delete;
    LoadedDll& operator=(const LoadedDll&) = delete;
    HMODULE module() const { return m_module; }

    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** ppv) const;
    HRESULT canUnloadNow() const;
    HRESULT registerServer() const;
    HRESULT unregisterServer() const;

private:
    FARPROC need(const char* name) const;
    HMODULE m_module;
};

// Runs regsvr32 of the test's own bitness silently; returns its exit code.
DWORD RunRegsvr32(const std::wstring& dllPath, bool unregister);
// Runs a command line and waits for it (a minute at most); its exit code, ~0 if it did not end.
DWORD RunCommand(const std::wstring& command);

// The registry view a host of this test's bitness reads, or the other one, under HKLM; or
// the test's own user's keys (HKCU) by their plain paths.
enum class View { Own, Other, User };
REGSAM ViewFlag(View view);

// Paths under HKLM (under HKCU for View::User), as seen in a view.
std::wstring ClsidText();
std::wstring ClassKeyPath();   // SOFTWARE\Classes\CLSID\{clsid}
std::wstring ServerKeyPath();  // ...\InprocServer32
extern const wchar_t kAsioKeyPath[];    // SOFTWARE\ASIO
extern const wchar_t kDriverKeyPath[];  // SOFTWARE\ASIO\ASIO QAV_DAC Driver

bool KeyExistsIn(View view, const std::wstring& path);
// The REG_SZ value (empty name: the default value); false when missing.
bool ReadString(View view, const std::wstring& path, const wchar_t* name, std::wstring* text);
void WriteString(View view, const std::wstring& path, const wchar_t* name, const std::wstring& text,
                 bool withTerminator = true);
// Names of a key's values and of its subkeys, sorted ("" for the default value).
std::wstring ValueNames(View view, const std::wstring& path);
std::wstring SubkeyNames(View view, const std::wstring& path);
void CreateKey(View view, const std::wstring& path);
void DeleteTree(View view, const std::wstring& path);
// Removes every entry of the driver from both views, and from the doubled
// Wow6432Node\Wow6432Node places where a wrong create could put them.
void RemoveAllDriverEntries();

std::wstring Lower(std::wstring text);

}  // namespace comtest
