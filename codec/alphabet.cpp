#include "alphabet.hpp"

#include <cstring>

namespace quorzan::codec {

void encode_final_block(const uint8_t* bytes, unsigned k, char* out) {
    uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v = (v << 8) | (i < k ? bytes[i] : 0u);
    char five[5];
    data_to_chars(v, five);
    // One character at a time: a copy of k + 1 of them was a call to the
    // library's memcpy, a fifth of a one-byte call's codec work.
    out[0] = five[0];
    out[1] = five[1];
    if (k > 1) out[2] = five[2];
    if (k > 2) out[3] = five[3];
}

bool read_final_block(const uint8_t* chars, unsigned n, uint8_t* out) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 5; ++i) {
        // The highest digit makes up for the characters the encoder dropped, without carrying into
        // the bytes kept.
        uint8_t d = PAD_DIGIT;
        if (i < n) {
            d = DECODE_TABLE[chars[i]];
            if (d == NOT_A_DIGIT) return false;
        }
        v = v * 85 + d;
    }
    if (v >= 0x100000000ull) return false;
    for (unsigned i = 0; i + 1 < n; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return true;
}

bool is_canonical_final_block(const uint8_t* chars, unsigned n, const uint8_t* bytes) {
    char again[4];
    encode_final_block(bytes, n - 1, again);
    // "01" also reads as byte 0, which encodes to "00", so it is refused.
    return std::memcmp(again, chars, n) == 0;
}

}  // namespace quorzan::codec
