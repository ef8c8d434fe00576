// What `qavplay play FILE|FOLDER...` plays: the names given, in order, each folder replaced by
// its files in name order (its subfolders in their place among them).
#pragma once

#include <string>
#include <vector>

namespace qavplay {

struct PlaylistEntry {
    std::string path;    // UTF-8
    bool named = false;  // given on the command line itself, not found in a folder
};

// A name that is not a folder goes in as it is: opening it later says what is wrong with it.
// Folders are walked to a bounded depth, so that a link that loops back ends.
std::vector<PlaylistEntry> expandPlaylist(const std::vector<std::string>& names);

// The order of a folder listing as owners expect it: letter case ignored, and a run of digits
// compared by its value ("track 2" before "track 10").
bool nameBefore(const std::wstring& a, const std::wstring& b);

}  // namespace qavplay
