// A fill's bytes, as the decoder writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorzan::codec {

// The n copies of a fill's byte. Fills are mostly short (indentation in
// text: 16 to a few dozen bytes), where a string instruction's start-up
// costs more than the stores: 16 bytes at a time, the last 16 overlapping
// the ones before, so nothing is written past them.
inline void write_fill(uint8_t* out, uint8_t byte, size_t n) {
    if (n < 16) {
        std::memset(out, byte, n);
        return;
    }
    uint8_t pattern[16];
    std::memset(pattern, byte, 16);
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(out + i, pattern, 16);
    std::memcpy(out + n - 16, pattern, 16);
}

}  // namespace quorzan::codec
