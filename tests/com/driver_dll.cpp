/*
 * Supports the COM tests around the driver DLL: it finds the file through an environment variable,
 * copies it to a temporary folder, loads it and calls its exports, or has regsvr32 register it.
 * The registry helpers pair Root, which picks the hive, with ViewFlag, which picks the 32-bit or
 * 64-bit view, so one path string can be checked in each place a registration may land. Most
 * failures to load, start or write are reported to gtest on the spot and a fallback value is
 * returned, so the calling test carries on unless it checks the result.
 */
#include "com/driver_dll.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "com/clsid.h"

namespace comtest {

const wchar_t kAsioKeyPath[] = L"SOFTWARE\\ASIO";
const wchar_t kDriverKeyPath[] = L"SOFTWARE\\ASIO\\ASIO QAV_DAC Driver";

// Turns /build/out into Z:\build\out; a path that does not start with a slash gets no drive
// prefix. An unset or empty variable is a test failure and gives an empty string.
std::wstring FolderFrom(const char* envVar) {
    const char* dir = std::getenv(envVar);
    if (!dir || !*dir) {
        ADD_FAILURE() << envVar << " is not set (CTest sets it)";
        return L"";
    }
    // CTest gives a Unix path; Wine's Z: drive is the Unix root.
    std::wstring path = dir[0] == '/' ? L"Z:" : L"";
    for (const char* p = dir; *p; ++p) path += (*p == '/') ? L'\\' : static_cast<wchar_t>(*p);
    return path;
}

std::wstring DllPathFrom(const char* envVar) { return FolderFrom(envVar) + L"\\qavasio.dll"; }

TempDir::TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    wchar_t name[64];
    // The process id keeps test programs running side by side apart, and the tick count separates
    // folders made one after another.
    _snwprintf(name, 63, L"qavcom_%lu_%lu", GetCurrentProcessId(), GetTickCount());
    // _snwprintf writes no terminator when the text fills the given count, so the last element is
    // set by hand.
    name[63] = L'\0';
    m_path = std::wstring(base) + name;
    CreateDirectoryW(m_path.c_str(), nullptr);
}

// RemoveDirectoryW only takes an empty folder, so the files go first; subfolders are not descended
// into. A DLL copied here must be unloaded before this runs, because Windows does not delete a
// loaded image.
TempDir::~TempDir() {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((m_path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((m_path + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(find, &found));
        // An open search handle can keep the folder in use, so it is closed before the removal.
        FindClose(find);
    }
    RemoveDirectoryW(m_path.c_str());
}

std::wstring TempDir::copy(const std::wstring& source, const wchar_t* name) const {
    std::wstring target = m_path + L"\\" + name;
    EXPECT_TRUE(CopyFileW(source.c_str(), target.c_str(), FALSE)) << "copy failed: " << GetLastError();
    return target;
}

LoadedDll::LoadedDll(const std::wstring& path) : m_module(LoadLibraryW(path.c_str())) {
    EXPECT_NE(m_module, nullptr) << "LoadLibraryW failed: " << GetLastError();
}

LoadedDll::~LoadedDll() {
    if (m_module) FreeLibrary(m_module);
}

// With no module loaded this also returns null and records a failure, so the wrappers below need
// only test the pointer.
FARPROC LoadedDll::need(const char* name) const {
    FARPROC proc = m_module ? GetProcAddress(m_module, name) : nullptr;
    EXPECT_NE(proc, nullptr) << name << " is not exported";
    return proc;
}

namespace {
template <typename Fn>
Fn As(FARPROC proc) {
    // The step through void* avoids the warning some compilers give for a direct cast between
    // unlike function types.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}
}  // namespace

HRESULT LoadedDll::getClassObject(REFCLSID clsid, REFIID iid, void** ppv) const {
    auto fn = As<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(need("DllGetClassObject"));
    return fn ? fn(clsid, iid, ppv) : E_FAIL;
}

// E_FAIL stands in when the export is not found; it equals neither S_OK nor S_FALSE, so a missing
// export cannot pass for either answer.
HRESULT LoadedDll::canUnloadNow() const {
    auto fn = As<HRESULT(STDAPICALLTYPE*)()>(need("DllCanUnloadNow"));
    return fn ? fn() : E_FAIL;
}

HRESULT LoadedDll::registerServer() const {
    auto fn = As<HRESULT(STDAPICALLTYPE*)()>(need("DllRegisterServer"));
    return fn ? fn() : E_FAIL;
}

HRESULT LoadedDll::unregisterServer() const {
    auto fn = As<HRESULT(STDAPICALLTYPE*)()>(need("DllUnregisterServer"));
    return fn ? fn() : E_FAIL;
}

DWORD RunRegsvr32(const std::wstring& dllPath, bool unregister) {
    // /s suppresses the message boxes, which would otherwise wait for a click in an unattended
    // run.
    std::wstring command = L"regsvr32.exe /s ";
    if (unregister) command += L"/u ";
    command += L"\"" + dllPath + L"\"";
    return RunCommand(command);
}

DWORD RunCommand(const std::wstring& command) {
    // CreateProcessW may write into its command line, so it gets a mutable, terminated copy.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "the program did not start: " << GetLastError();
        return ~0u;
    }
    // Stays at ~0u if the program has not ended within 60 seconds, the same value as for one that
    // never started.
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

REGSAM ViewFlag(View view) {
    // The user's keys by their plain paths, as written: no WOW64 redirection.
    if (view == View::User) return KEY_WOW64_64KEY;
    const bool own32 = sizeof(void*) == 4;
    // In a 64-bit build own32 is false, so Own gives the 64-bit view and Other the 32-bit one; in
    // a 32-bit build the two swap.
    const bool want32 = (view != View::Other) == own32;
    return want32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

std::wstring ClsidText() {
    LPOLESTR text = nullptr;
    StringFromCLSID(CLSID_QavAsio, &text);
    std::wstring result(text);
    // StringFromCLSID allocates the text with the COM task allocator, so it is copied first and
    // then freed here.
    CoTaskMemFree(text);
    return result;
}

std::wstring ClassKeyPath() { return L"SOFTWARE\\Classes\\CLSID\\" + ClsidText(); }
std::wstring ServerKeyPath() { return ClassKeyPath() + L"\\InprocServer32"; }

namespace {
HKEY Root(View view) { return view == View::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Null means the key is missing or the access was denied; otherwise the caller must close the
// handle.
HKEY Open(View view, const std::wstring& path, REGSAM access) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(Root(view), path.c_str(), 0, access | ViewFlag(view), &key) != ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}
}  // namespace

bool KeyExistsIn(View view, const std::wstring& path) {
    HKEY key = Open(view, path, KEY_READ);
    if (key) RegCloseKey(key);
    return key != nullptr;
}

bool ReadString(View view, const std::wstring& path, const wchar_t* name, std::wstring* text) {
    HKEY key = Open(view, path, KEY_READ);
    if (!key) return false;
    wchar_t buffer[1024] = {};
    // One character is held back from the size, so the zeroed buffer still ends the string when
    // the stored value has no terminator. Text that does not fit in the remaining 1023 characters
    // makes the query fail, and the function returns false.
    DWORD type = 0, size = sizeof(buffer) - sizeof(wchar_t);
    LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return false;
    *text = buffer;
    return true;
}

void WriteString(View view, const std::wstring& path, const wchar_t* name, const std::wstring& text,
                 bool withTerminator) {
    HKEY key = Open(view, path, KEY_SET_VALUE);
    ASSERT_NE(key, nullptr) << "cannot open for writing";
    // The size is in bytes: "abc" takes 8 with the terminator and 6 without, which lets a test
    // store an unterminated REG_SZ.
    DWORD size = static_cast<DWORD>((text.size() + (withTerminator ? 1 : 0)) * sizeof(wchar_t));
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

namespace {
// The names RegEnumValueW or RegEnumKeyExW (`values` or not) lists under the key, sorted,
// each in brackets; "<missing>" when the key is not there.
std::wstring SortedNames(View view, const std::wstring& path, bool values) {
    HKEY key = Open(view, path, KEY_READ);
    if (!key) return L"<missing>";
    std::vector<std::wstring> names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // Reset on every pass, because the call replaces the buffer size with the length of the
        // name it returned.
        DWORD chars = 256;
        LONG status = values ? RegEnumValueW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr)
                             : RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) break;
        names.emplace_back(name);
    }
    RegCloseKey(key);
    // Enumeration order is not guaranteed, so sorting makes the joined text comparable with a
    // fixed string. A key's default value has an empty name and shows up as [].
    std::sort(names.begin(), names.end());
    std::wstring joined;
    for (const auto& n : names) joined += L"[" + n + L"]";
    return joined;
}
}  // namespace

std::wstring ValueNames(View view, const std::wstring& path) { return SortedNames(view, path, true); }

std::wstring SubkeyNames(View view, const std::wstring& path) { return SortedNames(view, path, false); }

// Missing parent keys are created too, and an existing key is simply opened.
void CreateKey(View view, const std::wstring& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(Root(view), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | ViewFlag(view),
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// RegDeleteKeyExW refuses a key that has subkeys, so the children are removed first, depth first.
// A missing key is not an error.
void DeleteTree(View view, const std::wstring& path) {
    HKEY key = Open(view, path, KEY_ALL_ACCESS);
    if (!key) return;
    wchar_t name[256];
    for (;;) {
        DWORD chars = 256;
        // The index stays 0 because each deletion moves the next subkey into first place.
        if (RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        DeleteTree(view, path + L"\\" + name);
    }
    // The handle is closed first, since a deleted key lingers until its last handle is closed.
    RegCloseKey(key);
    RegDeleteKeyExW(Root(view), path.c_str(), ViewFlag(view), 0);
}

void RemoveAllDriverEntries() {
    const std::wstring clsid = ClsidText();
    DeleteTree(View::User, ClassKeyPath());
    // ViewFlag asks for no redirection in the user's hive, so the 32-bit branch has to be spelled
    // out in the path.
    DeleteTree(View::User, L"SOFTWARE\\Classes\\Wow6432Node\\CLSID\\" + clsid);
    for (View view : {View::Own, View::Other}) {
        DeleteTree(view, ClassKeyPath());
        DeleteTree(view, kDriverKeyPath);
    }
    // Where a multi-level create through an explicit Wow6432Node path can put them (64-bit view).
    const View view64 = sizeof(void*) == 8 ? View::Own : View::Other;
    DeleteTree(view64, L"SOFTWARE\\Wow6432Node\\Wow6432Node\\ASIO\\ASIO QAV_DAC Driver");
    DeleteTree(view64, L"SOFTWARE\\Classes\\Wow6432Node\\Wow6432Node\\CLSID\\" + clsid);
}

// Registry names and Windows paths ignore case, so lowering both sides allows a plain comparison.
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

}  // namespace comtest
