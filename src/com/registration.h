// Self-registration: the COM class keys (HKLM\SOFTWARE\Classes\CLSID\{clsid} with
// InprocServer32, the machine's own classes, never the per-user ones that HKCR merges in) and the
// driver's entry in the hosts' driver list (HKLM\SOFTWARE\ASIO\<driver key>). A 32-bit module
// on 64-bit Windows writes under the WOW64 prefixes, where 32-bit hosts look.
//
// The routines touch nothing but these keys: no device, no driver object.
#pragma once

#include <windows.h>

namespace qav::reg {

// Results of WriteRegistration and RemoveRegistration.
enum : int {
    kRegDone = 0,
    kRegModuleNotLoaded = -101,  // this module is not loaded under the given file name
    kRegNoModulePath = -102,     // its path came back empty, or too long to store whole
    kRegNoClsidText = -103,      // the class id could not be turned into text
    kRegWriteFailed = -104,      // an entry could not be written, or is still there after removal
};

// Characters of every path buffer, terminator included.
constexpr DWORD kPathChars = 360;

// Writes the class key (kept as it is when it already names this module's path) and writes the
// driver key afresh under the ASIO key, which is created when missing.
int WriteRegistration(CLSID clsid, const wchar_t* pszModuleFileName, const wchar_t* pszDriverKeyName,
                      const wchar_t* pszDescription, const wchar_t* pszThreadingModel);
// Deletes the class key tree, whatever module it names, and the driver key tree. The ASIO key
// itself stays.
int RemoveRegistration(CLSID clsid, const wchar_t* pszModuleFileName, const wchar_t* pszDriverKeyName);

// True for a 32-bit process on 64-bit Windows; IsWow64Process is looked up at run time.
BOOL RunsUnderWow64();
// -1 without a path, else 1 when root\path opens and 0 when it does not.
int KeyExists(HKEY root, const wchar_t* pszPath);
// Creates root\parent\name one level at a time (the parent must exist); 0 when it exists after.
int CreateSubkey(HKEY root, const wchar_t* pszParent, const wchar_t* pszName);
// Sets a REG_SZ value (null name: the default value) of an existing key.
int SetStringValue(HKEY root, const wchar_t* pszPath, const wchar_t* pszValueName, const wchar_t* pszText);
// Reads a value of at most cbCapacity bytes; *pcbRead gets the bytes stored.
int ReadStringValue(HKEY root, const wchar_t* pszPath, const wchar_t* pszValueName, void* pBuffer,
                    DWORD cbCapacity, DWORD* pcbRead);
// Writes the text of pszFormat, with the result for its %d, to the debugger output.
void ReportFailure(const wchar_t* pszFormat, int result);
// Deletes root\parent\name with all its subkeys, children before parents: 0 if the key opened.
int DeleteKeyTree(HKEY root, const wchar_t* pszParent, const wchar_t* pszName);

}  // namespace qav::reg
