// FLAC files, decoded with libFLAC: any bit depth libFLAC decodes (flac writes 16 and 24),
// any rate and channel count. Tags and pictures are ignored.
//
// A corrupt frame ends the data where it starts: the frames before it play, the failure
// (with its position) is kept for the player to print, and nothing libFLAC would make of the
// rest (it skips a bad frame and later fills the gap with silence) is played.
#pragma once

#include "byte_source.h"
#include "source.h"

#include <memory>
#include <string>

namespace qavplay {

std::unique_ptr<Source> makeFlacSource(std::unique_ptr<ByteSource> bytes, std::string& error);

}  // namespace qavplay
