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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORZAN_SCAN_AVX2 1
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

// The tail and fill lanes of the n positions from a, one bit per position:
// with b_i the bytes from a + i, (b0 | b1 | b2) has a zero lane where three
// zero bytes begin (a zeros-first tail), (b2 | b3 | b4) where three begin two
// bytes on (a pair-first tail), and (b0 ^ b1) | (b1 ^ b2) | (b2 ^ b3) |
// (b3 ^ b4) where five equal bytes begin (a fill). Each lane is exact for its
// position.
inline uint32_t tail_or_fill_bits_16(const uint8_t* p) {
    uint32_t hits = 0;
#if defined(__SSE2__)
    const auto ld = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
    const __m128i b0 = ld(0), b1 = ld(1), b2 = ld(2), b3 = ld(3), b4 = ld(4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i tails = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(_mm_or_si128(b0, b1), b2), zero),
                                       _mm_cmpeq_epi8(_mm_or_si128(_mm_or_si128(b2, b3), b4), zero));
    const __m128i diff = _mm_or_si128(_mm_or_si128(_mm_xor_si128(b0, b1), _mm_xor_si128(b1, b2)),
                                      _mm_or_si128(_mm_xor_si128(b2, b3), _mm_xor_si128(b3, b4)));
    hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(tails, _mm_cmpeq_epi8(diff, zero))));
#else
    for (int i = 0; i < 16; ++i) {
        const uint8_t* b = p + i;
        const bool tail = b[2] == 0 && ((b[0] == 0 && b[1] == 0) || (b[3] == 0 && b[4] == 0));
        const bool fill = b[0] == b[1] && b[1] == b[2] && b[2] == b[3] && b[3] == b[4];
        if (tail || fill) hits |= 1u << i;
    }
#endif
    return hits;
}

// The first possible signal among the `width` positions from a, given the
// tail and fill hits of the block (bit i for position a + i) and whether a
// text window may begin in it: a text window before the first hit, else the
// first hit. False when the block has none.
inline bool first_in_block(const uint8_t* in, uint64_t a, uint64_t width, uint64_t hits, bool text_possible,
                           uint64_t& at) {
    if (text_possible) {
        const uint64_t first = hits ? static_cast<uint64_t>(std::countr_zero(hits)) : width;
        for (uint64_t i = 0; i < first; ++i)
            if (all_text(in + a + i)) {
                at = a + i;
                return true;
            }
    }
    if (hits == 0) return false;
    at = a + static_cast<uint64_t>(std::countr_zero(hits));
    return true;
}

// The scan from a while a + 16 <= limit, sixteen positions per pass; returns
// the first position that may begin a signal, or the a it stopped at. Text
// windows are rare in binary data: one cheap test per pass excludes them,
// and only where it fails is each position tested. Reads stay below
// a + 36 <= L.
template <typename Bits32>
inline uint64_t scan_blocks(const uint8_t* in, uint64_t a, uint64_t limit, Bits32 bits32, bool& found) {
    found = false;
    // Thirty-two positions at a time where the kernel has them.
    for (uint64_t at; a + 32 <= limit; a += 32) {
        const bool text = text_window_possible(in, a) || text_window_possible(in, a + 16);
        if ((found = first_in_block(in, a, 32, bits32(in + a), text, at))) return at;
    }
    for (uint64_t at; a + 16 <= limit; a += 16) {
        if ((found = first_in_block(in, a, 16, tail_or_fill_bits_16(in + a), text_window_possible(in, a), at)))
            return at;
    }
    return a;
}

inline uint64_t bits32_portable(const uint8_t* p) {
    return uint64_t{tail_or_fill_bits_16(p)} | uint64_t{tail_or_fill_bits_16(p + 16)} << 16;
}

uint64_t scan_portable(const uint8_t* in, uint64_t a, uint64_t limit, bool& found) {
    return scan_blocks(in, a, limit, bits32_portable, found);
}

#if defined(QUORZAN_SCAN_AVX2)
// Bit i set when byte i of the 32 is in 0x09..0x7E (signed compares: bytes
// from 0x80 on are negative).
__attribute__((target("avx2"))) inline uint64_t in_09_7e_bits(__m256i b) {
    const __m256i lo = _mm256_cmpgt_epi8(b, _mm256_set1_epi8(0x08));
    const __m256i hi = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7F), b);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(lo, hi)));
}

// The same lanes for 32 positions in one AVX2 register, and the scan with it.
// The text condition is tested on the 64 bytes from a as a bit string: bit q
// of x20 is set when the bits q to q + 19 of the in-range string all are,
// which a text window at a + q needs (text bytes all lie in 0x09..0x7E); only
// such candidates are tested byte by byte. Reads stay below a + 64 <= L.
__attribute__((target("avx2"))) uint64_t scan_avx2(const uint8_t* in, uint64_t a, uint64_t limit, bool& found) {
    found = false;
    const __m256i zero = _mm256_setzero_si256();
    while (a + 44 <= limit) {
        const uint8_t* p = in + a;
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
        const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
        const __m256i b4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
        const __m256i b32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i tails =
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(_mm256_or_si256(b0, b1), b2), zero),
                            _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_or_si256(b2, b3), b4), zero));
        const __m256i diff = _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(b0, b1), _mm256_xor_si256(b1, b2)),
                                             _mm256_or_si256(_mm256_xor_si256(b2, b3), _mm256_xor_si256(b3, b4)));
        const uint64_t hits =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(tails, _mm256_cmpeq_epi8(diff, zero))));
        const uint64_t r = in_09_7e_bits(b0) | in_09_7e_bits(b32) << 32;
        const uint64_t x2 = r & (r >> 1), x4 = x2 & (x2 >> 2), x8 = x4 & (x4 >> 4), x16 = x8 & (x8 >> 8);
        uint64_t text = x16 & (x4 >> 16) & 0xFFFFFFFFu;
        if (hits) text &= (hits & -hits) - 1;  // candidates before the first tail or fill
        for (; text; text &= text - 1) {
            const uint64_t q = a + static_cast<uint64_t>(std::countr_zero(text));
            if (all_text(in + q)) {
                found = true;
                return q;
            }
        }
        if (hits) {
            found = true;
            return a + static_cast<uint64_t>(std::countr_zero(hits));
        }
        a += 32;
    }
    return scan_portable(in, a, limit, found);
}
#endif

using ScanKernel = uint64_t (*)(const uint8_t*, uint64_t, uint64_t, bool&);

// Chosen once per process from the processor's features.
ScanKernel scan_kernel() {
    static const ScanKernel kernel = [] {
#if defined(QUORZAN_SCAN_AVX2)
        if (__builtin_cpu_supports("avx2")) return &scan_avx2;
#endif
        return &scan_portable;
    }();
    return kernel;
}

}  // namespace

uint64_t next_possible_signal(const uint8_t* in, uint64_t L, uint64_t from, uint64_t to) {
    const uint64_t V = L >= WINDOW ? L - WINDOW : 0;
    const uint64_t limit = std::min(to, V);
    if (from >= limit) return from;
    bool found = false;
    uint64_t a = scan_kernel()(in, from, limit, found);
    if (found) return a;
    for (; a < limit; ++a)
        if (possible_at(in, a)) return a;
    return limit;
}

uint64_t next_possible_signal_portable(const uint8_t* in, uint64_t L, uint64_t from, uint64_t to) {
    const uint64_t V = L >= WINDOW ? L - WINDOW : 0;
    const uint64_t limit = std::min(to, V);
    if (from >= limit) return from;
    bool found = false;
    uint64_t a = scan_portable(in, from, limit, found);
    if (found) return a;
    for (; a < limit; ++a)
        if (possible_at(in, a)) return a;
    return limit;
}

}  // namespace quorzan::codec::detail

