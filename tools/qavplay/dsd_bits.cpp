/*
 * Reverses the bit order of DSD bytes, singly or in place over a buffer, through a 256-entry table
 * built at compile time.
 */
#include "dsd_bits.h"

namespace qavplay {
namespace {

struct ReverseTable {
    uint8_t bytes[256];
    constexpr ReverseTable() : bytes() {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            // Bit b moves to bit 7 - b: 0x03 becomes 0xC0.
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= 0x80 >> b;
            bytes[i] = uint8_t(r);
        }
    }
};
constexpr ReverseTable kReverse;

}  // namespace

uint8_t reverseBits(uint8_t byte) { return kReverse.bytes[byte]; }

void reverseBits(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = kReverse.bytes[bytes[i]];
}

}  // namespace qavplay
