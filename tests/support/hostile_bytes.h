// Replies a device may get wrong, for the seeded fuzz tests: a fixed-size value too short, too
// long, or of the right size with values chosen to hurt (zero, huge counts and offsets,
// enumeration values out of range).
#pragma once

#include <windows.h>

#include <cstring>
#include <random>
#include <vector>

namespace qavtest {

inline std::vector<BYTE> HostileValue(std::mt19937& rng, size_t cbRight) {
    const ULONG values[] = {0, 1, 2, 3, 4, 5, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x10000u, 257};
    std::vector<BYTE> bytes(rng() % 3 == 0 ? rng() % (2 * cbRight + 2) : cbRight);
    for (BYTE& b : bytes) b = static_cast<BYTE>(rng());
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const ULONG v = values[rng() % (sizeof(values) / sizeof(values[0]))];
        std::memcpy(bytes.data() + at, &v, 4);
    }
    return bytes;
}

}  // namespace qavtest
