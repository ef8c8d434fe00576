#include "playlist.h"

#include "console.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

namespace qavplay {
namespace {

// Deep enough for any music library (artist, album, disc); a junction that leads back into
// its own folder stops here instead of running for ever.
constexpr int kMaxFolderDepth = 16;

bool isFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void addFolder(const std::wstring& folder, int depth, std::vector<PlaylistEntry>& out) {
    struct Item {
        std::wstring name;
        bool folder;
    };
    std::vector<Item> items;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        items.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(find, &found));
    FindClose(find);
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return nameBefore(a.name, b.name); });
    for (const Item& item : items) {
        const std::wstring path = folder + L"\\" + item.name;
        if (!item.folder) out.push_back({toUtf8(path), false});
        else if (depth < kMaxFolderDepth) addFolder(path, depth + 1, out);
    }
}

}  // namespace

bool nameBefore(const std::wstring& a, const std::wstring& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::iswdigit(a[i]) && std::iswdigit(b[j])) {
            // Compare the two numbers by value: without leading zeros, the longer one is larger.
            size_t ei = i, ej = j;
            while (ei < a.size() && std::iswdigit(a[ei])) ++ei;
            while (ej < b.size() && std::iswdigit(b[ej])) ++ej;
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == L'0') ++si;
            while (sj + 1 < ej && b[sj] == L'0') ++sj;
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        const wint_t ca = std::towlower(a[i]), cb = std::towlower(b[j]);
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return a < b;  // names that differ only in case or leading zeros: a fixed order all the same
}

std::vector<PlaylistEntry> expandPlaylist(const std::vector<std::string>& names) {
    std::vector<PlaylistEntry> out;
    for (const std::string& name : names) {
        std::wstring wide = fromUtf8(name);
        while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/') && wide[wide.size() - 2] != L':')
            wide.pop_back();
        if (isFolder(wide)) addFolder(wide, 0, out);
        else out.push_back({name, true});
    }
    return out;
}

}  // namespace qavplay
