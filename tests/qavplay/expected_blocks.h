// What qavplay must hand a driver for a file: the blocks that the core's renderer makes of the
// same bytes (the readers and the renderer have their own tests), so an end-to-end test checks
// that the whole way from the file to the device adds, drops and changes nothing.
#pragma once

#include "dff_reader.h"
#include "dsf_reader.h"
#include "fixtures.h"
#include "playback.h"
#include "wav_reader.h"

#include <vector>

namespace qavplay_test {

inline std::unique_ptr<qavplay::Source> sourceOf(const std::vector<uint8_t>& file) {
    std::string error;
    if (file.size() >= 4 && file[0] == 'R') return qavplay::makeWavSource(memory(file), error);
    if (file.size() >= 4 && file[0] == 'D') return qavplay::makeDsfSource(memory(file), error);
    return qavplay::makeDffSource(memory(file), error);
}

inline std::vector<uint8_t> expectedBlocks(std::unique_ptr<qavplay::Source> source, ASIOSampleType type,
                                           uint32_t outputs, long bufferSize) {
    qavplay::BlockRenderer renderer(*source, type, outputs, bufferSize);
    std::vector<uint8_t> all, block(renderer.blockBytes());
    while (renderer.render(block.data())) all.insert(all.end(), block.begin(), block.end());
    return all;
}

}  // namespace qavplay_test
