// Stands in for the system's icacls.exe in the installer's test prefix (Wine's own does nothing
// and says nothing). Each call appends one line to the file named by QAV_ICACLS_LOG:
//   <entries in the folder named first>|<the arguments as given>
// so that the test sees what the installer asked for, in order, and whether anything was in the
// folder by then. It exits with QAV_ICACLS_EXIT (0 when unset), to stand for a folder that
// cannot be locked. With QAV_ICACLS_PLANT=<name> it then makes a folder of that name in the
// folder named first, unless one is there already: it acts as another user who still may write
// there while the first call runs, planting what could have been a junction.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring Environment(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n && n < 1024 ? value : L"";
}

// The command line after the program's own name.
std::wstring Arguments() {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {
        }
        if (*p) ++p;
    } else {
        while (*p && *p != L' ') ++p;
    }
    while (*p == L' ') ++p;
    return p;
}

std::wstring FirstArgument(const std::wstring& args) {
    if (!args.empty() && args[0] == L'"') return args.substr(1, args.find(L'"', 1) - 1);
    return args.substr(0, args.find(L' '));
}

int Entries(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    do {
        const std::wstring name = found.cFileName;
        n += name != L"." && name != L"..";
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return n;
}

}  // namespace

int main() {
    const std::wstring args = Arguments();
    const std::wstring log = Environment(L"QAV_ICACLS_LOG");
    if (!log.empty()) {
        if (FILE* f = _wfopen(log.c_str(), L"ab")) {
            std::fprintf(f, "%d|%ls\n", Entries(FirstArgument(args)), args.c_str());
            std::fclose(f);
        }
    }
    const std::wstring plant = Environment(L"QAV_ICACLS_PLANT");
    if (!plant.empty()) CreateDirectoryW((FirstArgument(args) + L"\\" + plant).c_str(), nullptr);
    const std::wstring code = Environment(L"QAV_ICACLS_EXIT");
    return code.empty() ? 0 : _wtoi(code.c_str());
}
