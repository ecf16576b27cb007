// The any-phase look-ahead of the parallel encoder: the first position at
// which a signal item could begin for a walk of any group phase.
//
// The single-threaded look-ahead tests only the item starts of its own data
// run (every fourth position). A parallel worker does not know the phase at
// which the canonical walk enters its chunk, so it tests every position; over
// a stretch where no position passes, the walk of every phase writes plain
// data groups, and its text there is known for each phase without deciding
// anything.
//
// The conditions are those of the single-threaded look-ahead, each necessary
// for its item: a zeros-first tail needs three zero bytes at q, a pair-first
// tail three at q + 2, a fill five equal bytes at q, a DP segment twenty text
// bytes from q.
#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encode_internal.hpp"
#include "parallel_internal.hpp"

namespace quorzan::codec::detail {

namespace {

inline constexpr uint64_t WINDOW = 20;  // a DP segment needs 20 text bytes

inline bool all_text(const uint8_t* s) {
    for (uint64_t i = 0; i < WINDOW; ++i)
        if (!TEXT_BYTE[s[i]]) return false;
    return true;
}

// The exact test at one position; requires q + 20 <= L.
inline bool possible_at(const uint8_t* in, uint64_t q) {
    const uint8_t* b = in + q;
    if (b[2] == 0 && ((b[0] == 0 && b[1] == 0) || (b[3] == 0 && b[4] == 0))) return true;
    if (b[0] == b[1] && b[1] == b[2] && b[2] == b[3] && b[3] == b[4]) return true;
    return all_text(b);
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A text window at some q in [a, a + 16) holds the bytes a + 15 .. a + 19 at
// least; eight bytes of [a + 12, a + 20) out of 0x09..0x7E exclude q up to
// a + 12, eight of [a + 24, a + 32) exclude q from a + 12 on.
inline bool text_window_possible(const uint8_t* in, uint64_t a) {
    return all_in_09_7e(load64(in + a + 12)) || all_in_09_7e(load64(in + a + 24));
}

}  // namespace

uint64_t next_possible_signal(const uint8_t* in, uint64_t L, uint64_t from, uint64_t to) {
    const uint64_t V = L >= WINDOW ? L - WINDOW : 0;
    const uint64_t limit = std::min(to, V);
    if (from >= limit) return from;
    uint64_t a = from;

    // Sixteen positions per pass, a to a + 15. With b_i the sixteen bytes
    // from a + i: (b0 | b1 | b2) has a zero lane where three zero bytes begin
    // (a zeros-first tail), (b2 | b3 | b4) where three begin two bytes on (a
    // pair-first tail), and (b0 ^ b1) | (b1 ^ b2) | (b2 ^ b3) | (b3 ^ b4)
    // where five equal bytes begin (a fill). Each lane is exact for its
    // position. Text windows are rare in binary data: one cheap test per pass
    // excludes them, and only where it fails is each position tested. Reads
    // stay below a + 36 <= L.
    while (a + 16 <= limit) {
        uint32_t hits;
#if defined(__SSE2__)
        const auto ld = [&](uint64_t i) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + a + i));
        };
        const __m128i b0 = ld(0), b1 = ld(1), b2 = ld(2), b3 = ld(3), b4 = ld(4);
        const __m128i zero = _mm_setzero_si128();
        const __m128i tails = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(_mm_or_si128(b0, b1), b2), zero),
                                           _mm_cmpeq_epi8(_mm_or_si128(_mm_or_si128(b2, b3), b4), zero));
        const __m128i diff = _mm_or_si128(_mm_or_si128(_mm_xor_si128(b0, b1), _mm_xor_si128(b1, b2)),
                                          _mm_or_si128(_mm_xor_si128(b2, b3), _mm_xor_si128(b3, b4)));
        hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(tails, _mm_cmpeq_epi8(diff, zero))));
#else
        hits = 0;
        for (uint64_t i = 0; i < 16; ++i) {
            const uint8_t* b = in + a + i;
            const bool tail = b[2] == 0 && ((b[0] == 0 && b[1] == 0) || (b[3] == 0 && b[4] == 0));
            const bool fill = b[0] == b[1] && b[1] == b[2] && b[2] == b[3] && b[3] == b[4];
            if (tail || fill) hits |= 1u << i;
        }
#endif
        if (text_window_possible(in, a)) {
            const uint64_t first = hits ? static_cast<uint64_t>(std::countr_zero(hits)) : 16;
            for (uint64_t i = 0; i < first; ++i)
                if (all_text(in + a + i)) return a + i;
        }
        if (hits) return a + static_cast<uint64_t>(std::countr_zero(hits));
        a += 16;
    }
    for (; a < limit; ++a)
        if (possible_at(in, a)) return a;
    return limit;
}

}  // namespace quorzan::codec::detail
