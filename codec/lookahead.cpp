// The data-run look-ahead: after a data group, jump to the next item start at
// which a signal item could begin at all. Every test here is a necessary
// condition of some signal item, so no item start where choose_item would
// pick a signal is ever passed; the text is the same without it.
#include <algorithm>
#include <cstring>

#include "encode_internal.hpp"

namespace quorzan::codec::detail {

namespace {

inline constexpr uint64_t WINDOW = 20;  // a DP segment needs 20 text bytes

inline bool all_text(const uint8_t* s, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (!TEXT_BYTE[s[i]]) return false;
    return true;
}

inline bool tail_or_fill(const uint8_t* b) {
    if (b[2] == 0 && ((b[0] == 0 && b[1] == 0) || (b[3] == 0 && b[4] == 0))) return true;
    return b[0] == b[1] && b[1] == b[2] && b[2] == b[3] && b[3] == b[4];
}

// The bytes of the candidates w and w + 4 of the eight bytes of w (little
// endian) that a cheap necessary condition looks at, in lanes 0, 2, 4 and 6:
// a tail at a candidate needs a zero two bytes on (lanes 2 and 6 hold those
// bytes), a fill two equal bytes at its start (lanes 0 and 4 hold the XOR of
// the two leading bytes). The other lanes are zero.
inline uint64_t tail_or_fill_lanes(uint64_t w) {
    return ((w ^ (w >> 8)) & 0x000000FF000000FFull) | (w & 0x00FF000000FF0000ull);
}

// True when some byte of x is zero (exactly: borrows only run upward from a
// zero byte, so a set bit means a zero byte at or below it).
inline bool has_zero_byte(uint64_t x) {
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

}  // namespace

bool may_start_item(const uint8_t* in, uint64_t /*length*/, uint64_t q, bool hint) {
    const uint8_t* b = in + q;
    if (tail_or_fill(b)) return true;
    return hint && all_text(b, WINDOW);
}

uint64_t scan_ahead(const uint8_t* in, uint64_t L, uint64_t n, uint64_t end) {
    const uint64_t E = std::min(std::max(end, n), L);
    const uint64_t V = std::min(E, L >= WINDOW ? L - WINDOW : 0);
    uint64_t a = n;

    // Four candidates per pass, a to a + 12. The eight bytes a + 12 ..
    // a + 19 lie in the 20-byte windows of all four, so one range test on
    // them excludes a DP segment at every one; the fill and tail conditions
    // of all four are tested on the sixteen bytes from a, two words at once.
    // Only when one of these may hold is each candidate tested in full.
    while (a + 12 < V) {
        uint64_t w0, w1, wh;
        std::memcpy(&w0, in + a, 8);
        std::memcpy(&w1, in + a + 8, 8);
        std::memcpy(&wh, in + a + 12, 8);
        const bool hint = all_in_09_7e(wh);
        // The eight tested bytes of both words, interleaved into one word.
        const uint64_t lanes = tail_or_fill_lanes(w0) | (tail_or_fill_lanes(w1) << 8);
        if (has_zero_byte(lanes) | hint) {
            for (uint64_t c = a; c < a + 16; c += 4)
                if (may_start_item(in, L, c, hint)) return c;
        }
        a += 16;
    }
    while (a < V) {
        if (may_start_item(in, L, a, true)) return a;
        a += 4;
    }
    // Near the end: fewer than 20 bytes may follow, so each test checks its
    // own reach against L.
    while (a < E) {
        const uint8_t* b = in + a;
        if (a + 5 <= L && tail_or_fill(b)) return a;
        if (a + WINDOW <= L && all_text(b, WINDOW)) return a;
        a += 4;
    }
    return n + 4 * ((E - n) / 4);
}

}  // namespace quorzan::codec::detail
