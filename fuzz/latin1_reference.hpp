// The Latin-1 widening written out plainly, as the fuzz targets' reference:
// each byte becomes the character of the same code point, in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> latin1_widened(const uint8_t* s, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < 0x80) {
            out.push_back(s[i]);
        } else {
            out.push_back(static_cast<uint8_t>(0xC0 | (s[i] >> 6)));
            out.push_back(static_cast<uint8_t>(0x80 | (s[i] & 0x3F)));
        }
    }
    return out;
}
