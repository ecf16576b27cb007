// Bytes -> the text the decoder reads.
//
// The decoder reads UTF-8, while C callers and the command-line tool hand it
// arbitrary bytes. Pure ASCII is already UTF-8 and goes to the decoder as it
// stands; anything else is widened as Latin-1: each byte becomes the
// character of the same code point, written in UTF-8. No character of 0x80 or
// above is an Alphabet-N character or whitespace, so a widened text never
// decodes, but the decoder still reports the first fault it finds, and any
// offset it reports lies before the first non-ASCII byte, where offsets in
// the widened text and in the caller's bytes agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "big_buffer.hpp"

#include "decode.hpp"

namespace quorzan::codec {

// True when no byte has its top bit set. Reads eight bytes per load and ORs
// four loads together before testing, so the loop body is a few loads, ORs
// and one branch per 32 bytes.
inline bool is_ascii(const uint8_t* p, size_t n) {
    constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
    size_t i = 0;
    for (; n - i >= 32; i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & HIGH_BITS) return false;
    }
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & HIGH_BITS) return false;
    }
    uint8_t rest = 0;
    for (; i < n; ++i) rest |= p[i];
    return (rest & 0x80) == 0;
}

// The Latin-1 widening of n bytes: b < 0x80 stays, b >= 0x80 becomes the two
// bytes 0xC0 | (b >> 6), 0x80 | (b & 0x3F). Throws std::bad_alloc when the
// widened length cannot be represented or allocated.
inline size_t latin1_widened_length(const uint8_t* p, size_t n) {
    size_t high = 0;
    for (size_t i = 0; i < n; ++i) high += p[i] >> 7;
    if (high > std::numeric_limits<size_t>::max() - n) throw std::bad_alloc();
    return n + high;
}

// Writes the widening of n bytes to o, which has room for
// latin1_widened_length(p, n) bytes.
inline void widen_latin1_into(const uint8_t* p, size_t n, uint8_t* o) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            *o++ = b;
        } else {
            *o++ = static_cast<uint8_t>(0xC0 | (b >> 6));
            *o++ = static_cast<uint8_t>(0x80 | (b & 0x3F));
        }
    }
}

inline BigBuffer widen_latin1(const uint8_t* p, size_t n) {
    const size_t length = latin1_widened_length(p, n);
    BigBuffer out(length);
    widen_latin1_into(p, n, out.data());
    out.set_size(length);
    return out;
}

// Decodes bytes a caller hands over as they are, by the rule above: pure ASCII
// as it stands, anything else as its Latin-1 widening. Throws std::bad_alloc
// when memory runs out.
Decoded decode_latin1(const uint8_t* data, size_t size);

// The same, with the output starting in lent storage (see LentOutput).
Decoded decode_latin1(const uint8_t* data, size_t size, LentOutput lent);

}  // namespace quorzan::codec
