// What the device must receive for qavplay's --record file: the driver writes every switch's
// half once, in order, from the first, then silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qavplay_test {

// What the device receives from the driver for qavplay's blocks (each: the half of output 0,
// then of output 1) after the half 1 that qavplay left silent before start: block n is what
// qavplay gave switch n+1, and the driver writes every switch's half once, in order, from the
// first. A write holds stereo frames of two 32-bit words; DSD words are byte-reversed.
inline std::vector<uint8_t> deviceStream(const std::vector<uint8_t>& record, size_t halfBytes, bool dsd) {
    const size_t blockBytes = 2 * halfBytes, blocks = record.size() / blockBytes;
    std::vector<uint8_t> out;
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* block = record.data() + b * blockBytes;
        for (size_t j = 0; j < halfBytes; j += 4)
            for (const uint8_t* w : {block + j, block + halfBytes + j})
                for (int i = 0; i < 4; ++i) out.push_back(w[dsd ? 3 - i : i]);
    }
    return out;
}

// Before the data, the half qavplay left silent; after it, the host's silence, then the driver's
// drain silence.
inline bool onlySilence(const std::vector<uint8_t>& capture, size_t from, bool dsd, size_t to = SIZE_MAX) {
    for (size_t i = from; i + 4 <= capture.size() && i < to; i += 4) {
        uint32_t w;
        std::memcpy(&w, capture.data() + i, 4);
        if (dsd ? (w != 0x69696969u && w != 0xAAAAAAAAu) : w != 0) return false;
    }
    return true;
}

}  // namespace qavplay_test
