// --source-channels: a source that plays some of another source's channels, in the order the
// user named them.
#pragma once

#include "source.h"

#include <memory>
#include <string>
#include <vector>

namespace qavplay {

// `channels` counts from 1, as the user names them. On failure (a channel the source does
// not have) returns null with one line in `error`.
std::unique_ptr<Source> pickChannels(std::unique_ptr<Source> source, const std::vector<long>& channels,
                                     std::string& error);

// "1,2" for the messages.
std::string channelList(const std::vector<long>& channels);

}  // namespace qavplay
