// The order of a playlist: names as given, folders by their names (numbers by value, letter
// case ignored), subfolders in their place.
#include "console.h"
#include "playlist.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

using namespace qavplay;

namespace {

TEST(Playlist, NamesAreOrderedAsAFolderListingShowsThem) {
    const std::vector<std::wstring> ordered = {L"01 Intro.flac", L"2 Song.flac",  L"10 Outro.flac", L"bonus 2.flac",
                                               L"Bonus 10.flac", L"bonus.flac",    L"CD1",          L"cd2",
                                               L"Track007.wav",  L"track8.wav"};
    // Comparing each pair in both directions, and each name with itself, checks the whole order
    // and not just neighbours: 01 comes before 2 and 2 before 10 by value, and Track007 before
    // track8 whatever the case.
    for (size_t i = 0; i < ordered.size(); ++i)
        for (size_t j = 0; j < ordered.size(); ++j)
            EXPECT_EQ(nameBefore(ordered[i], ordered[j]), i < j) << toUtf8(ordered[i]) << " / " << toUtf8(ordered[j]);
    // Exactly one of the two directions must hold. If names differing only in case compared as
    // equal, their order after sorting could depend on how the folder was listed.
    EXPECT_NE(nameBefore(L"a.flac", L"A.flac"), nameBefore(L"A.flac", L"a.flac")) << "a strict order all the same";
}

class TempFolder {
public:
    TempFolder() {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // GetTempPathW returns a path that ends in a backslash, so none is added. The process id
        // keeps test processes running side by side apart.
        m_root = std::wstring(dir) + L"qavplay_playlist_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(m_root.c_str(), nullptr);
    }
    ~TempFolder() {
        // Goes backwards because RemoveDirectoryW takes only empty folders, and the contents were
        // made after their folder. DeleteFileW fails on a folder, which is then removed as one.
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
            if (!DeleteFileW(it->c_str())) RemoveDirectoryW(it->c_str());
        RemoveDirectoryW(m_root.c_str());
    }
    std::string file(const std::wstring& relative) {
        const std::wstring path = m_root + L"\\" + relative;
        CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        m_made.push_back(path);
        return toUtf8(path);
    }
    // Makes one level only, so a parent has to be created before what goes inside it.
    void folder(const std::wstring& relative) {
        const std::wstring path = m_root + L"\\" + relative;
        CreateDirectoryW(path.c_str(), nullptr);
        m_made.push_back(path);
    }
    std::string root() const { return toUtf8(m_root); }

private:
    std::wstring m_root;
    std::vector<std::wstring> m_made;
};

// CD2 is made before CD1 and track 10 before track 2, so creation order cannot pass for name
// order. Files and subfolders are sorted together, which puts cover.jpg after CD2, and the
// trailing backslash on Album must not be doubled in the paths.
TEST(Playlist, FoldersAreWalkedInNameOrderWithTheirSubfolders) {
    TempFolder t;
    t.folder(L"Album");
    t.folder(L"Album\\CD2");
    t.folder(L"Album\\CD1");
    const std::string cd2 = t.file(L"Album\\CD2\\1 Second.flac");
    const std::string ten = t.file(L"Album\\CD1\\10 Last.flac");
    const std::string two = t.file(L"Album\\CD1\\2 First.flac");
    const std::string cover = t.file(L"Album\\cover.jpg");
    const std::string single = t.file(L"single.wav");
    const std::vector<PlaylistEntry> list =
        expandPlaylist({single, t.root() + "\\Album\\", "no such file.flac"});
    std::vector<std::string> paths;
    for (const PlaylistEntry& e : list) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{single, two, ten, cd2, cover, "no such file.flac"}));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_TRUE(list[0].named);
    EXPECT_FALSE(list[1].named);
    EXPECT_TRUE(list[5].named) << "a name that is no folder goes in as given";
}

}  // namespace
