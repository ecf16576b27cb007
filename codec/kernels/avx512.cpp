// The AVX-512 kernel (F, BW, VL, VBMI, VBMI2): 64 bytes per step. Byte
// permutes over two registers (VBMI) make every 128-entry table one
// instruction: digit -> character, character -> digit, the DP maps.
//
// Every function here carries the target attribute and has internal
// linkage, and nothing from a shared header is instantiated inside one, so
// no AVX-512 code can stand in for a function the rest of the program calls.
#include "kernels.hpp"

#if defined(__x86_64__)

// GCC 12's intrinsics start some results from a deliberately undefined
// register (x = x), which its uninitialized-use warnings report in every
// caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <array>
#include <cstring>

#include "candidates.hpp"
#include "scalar.hpp"
#include "tables.hpp"

#define QUORZAN_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt,lzcnt")))

namespace quorzan::codec::kernels {

namespace {

// Byte permutes that move the digits of 16 groups between "five characters
// per group" and "one 32-bit lane per group" (first four digits in bytes 0 to
// 3, the fifth in its own register).
alignas(64) constexpr std::array<uint8_t, 64> DIGITS_TO_CHARS_0 = [] {
    std::array<uint8_t, 64> t{};
    for (unsigned o = 0; o < 64; ++o) t[o] = static_cast<uint8_t>(o % 5 < 4 ? 4 * (o / 5) + o % 5 : 64 + 4 * (o / 5));
    return t;
}();
alignas(64) constexpr std::array<uint8_t, 64> DIGITS_TO_CHARS_1 = [] {
    std::array<uint8_t, 64> t{};
    for (unsigned o = 64; o < 80; ++o)
        t[o - 64] = static_cast<uint8_t>(o % 5 < 4 ? 4 * (o / 5) + o % 5 : 64 + 4 * (o / 5));
    return t;
}();
alignas(64) constexpr std::array<uint8_t, 64> CHARS_TO_FIRST_FOUR = [] {
    std::array<uint8_t, 64> t{};
    for (unsigned b = 0; b < 64; ++b) t[b] = static_cast<uint8_t>(5 * (b / 4) + b % 4);
    return t;
}();
alignas(64) constexpr std::array<uint8_t, 64> CHARS_TO_FIFTH = [] {
    std::array<uint8_t, 64> t{};
    for (unsigned b = 0; b < 64; b += 4) t[b] = static_cast<uint8_t>(5 * (b / 4) + 4);
    return t;
}();
constexpr uint64_t LOW_BYTE_OF_EACH_LANE = 0x1111111111111111ull;

// The long loops over input that the hardware prefetcher follows too late
// (each step's load waits on memory): a software prefetch this far ahead
// keeps the next lines on their way (about +25% at 16 MiB, thread CPU time).
inline constexpr size_t PREFETCH_BYTES = 1024;

// The any-phase look-ahead does so little per byte that its loads must be
// asked for further ahead: a page ahead ran best (24 MiB of random bytes,
// thread CPU time, best of six runs: 1 KiB 8.5-8.8 GB/s, 4 KiB 11.5-12.2,
// 8 KiB 9.4-10.5).
inline constexpr size_t SCAN_PREFETCH_BYTES = 4096;

QUORZAN_AVX512 inline __m512i load64(const void* p) { return _mm512_loadu_si512(p); }

QUORZAN_AVX512 inline __m512i byte_swap_lanes(__m512i v) {
    const __m512i order = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    return _mm512_shuffle_epi8(v, order);
}

// v / 85 in each 32-bit lane, exact for every 32-bit v: the high part of
// v * ceil(2^38 / 85), shifted down 6 (85 * 0xC0C0C0C1 - 2^38 = 21 <= 2^6).
// The multiply takes the even lanes; the odd lanes are shifted down first and
// their quotients shifted back up into place.
QUORZAN_AVX512 inline __m512i div85(__m512i v) {
    const __m512i magic = _mm512_set1_epi32(static_cast<int>(0xC0C0C0C1u));
    const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(v, magic), 38);
    const __m512i odd = _mm512_srli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(v, 32), magic), 6);
    return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

// v - 85 q in the low byte of each lane (q = v / 85): the difference is
// below 85, so 16-bit arithmetic, which wraps, gets it right. The upper half
// of the lane is left as garbage.
QUORZAN_AVX512 inline __m512i rem85(__m512i v, __m512i q) {
    return _mm512_sub_epi16(v, _mm512_mullo_epi16(q, _mm512_set1_epi32(85)));
}

// ---------------------------------------------------------------- encoder

// The characters of 16 groups (64 bytes from s, big-endian values) in
// character order: the first 64 in chars_0, the last 16 in chars_1. The five
// digits come from four divisions by 85 (three exact 32-bit reciprocal
// multiplies and one 16-bit one for the last quotient, below 6994); four
// digits are packed into each lane and the fifth kept apart; one
// two-register byte permute interleaves them into character order and
// another maps the digits to Alphabet-N.
struct GroupChars {
    __m512i chars_0, chars_1;
};

QUORZAN_AVX512 inline GroupChars group_chars(__m512i bytes) {
    const __m512i to_chars_0 = _mm512_load_si512(DIGITS_TO_CHARS_0.data());
    const __m512i to_chars_1 = _mm512_load_si512(DIGITS_TO_CHARS_1.data());
    const __m512i alphabet_lo = _mm512_load_si512(tables::DIGIT_CHAR.data());
    const __m512i alphabet_hi = _mm512_load_si512(tables::DIGIT_CHAR.data() + 64);
    const __m512i magic16 = _mm512_set1_epi32(0xC0C1);  // ceil(2^22 / 85), exact for 16-bit values
    const __m512i v = byte_swap_lanes(bytes);
    const __m512i q1 = div85(v);
    const __m512i q2 = div85(q1);
    const __m512i q3 = div85(q2);
    const __m512i q4 = _mm512_srli_epi16(_mm512_mulhi_epu16(q3, magic16), 6);
    const __m512i d4 = rem85(v, q1), d3 = rem85(q1, q2), d2 = rem85(q2, q3), d1 = rem85(q3, q4);
    // d0 = q4 is clean; the others are cut to their low byte by the shifts
    // (d3, d2) or a mask (d1).
    const __m512i first_four = _mm512_or_si512(
        _mm512_or_si512(q4, _mm512_slli_epi32(_mm512_and_si512(d1, _mm512_set1_epi32(0xFF)), 8)),
        _mm512_or_si512(_mm512_slli_epi32(d2, 16), _mm512_slli_epi32(d3, 24)));
    const __m512i digits_0 = _mm512_permutex2var_epi8(first_four, to_chars_0, d4);
    const __m512i digits_1 = _mm512_permutex2var_epi8(first_four, to_chars_1, d4);
    return {_mm512_permutex2var_epi8(alphabet_lo, digits_0, alphabet_hi),
            _mm512_permutex2var_epi8(alphabet_lo, digits_1, alphabet_hi)};
}

// The data-group writer, 16 groups (64 bytes, 80 characters) per step; the
// last 1 to 15 groups through masked loads and stores, which touch nothing
// past them.
QUORZAN_AVX512 void write_data_groups(const uint8_t* s, uint64_t groups, char* out) {
    uint64_t g = 0;
    for (; g + 16 <= groups; g += 16, s += 64, out += 80) {
        const GroupChars c = group_chars(load64(s));
        _mm512_storeu_si512(out, c.chars_0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64), _mm512_castsi512_si128(c.chars_1));
    }
    if (g < groups) {
        const unsigned rest = static_cast<unsigned>(groups - g);
        const GroupChars c = group_chars(_mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, 4 * rest), s));
        const unsigned chars = 5 * rest;
        _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, chars < 64 ? chars : 64), c.chars_0);
        if (chars > 64) _mm512_mask_storeu_epi8(out + 64, _bzhi_u64(~0ull, chars - 64), c.chars_1);
    }
}

// Text bytes of 64 bytes as a mask: the 128-entry flag table, and no byte
// from 0x80 up.
QUORZAN_AVX512 inline uint64_t text_mask(__m512i c, __m512i flags_lo, __m512i flags_hi) {
    const __m512i flag = _mm512_permutex2var_epi8(flags_lo, c, flags_hi);
    return _mm512_test_epi8_mask(flag, flag) & ~_mm512_movepi8_mask(c);
}

QUORZAN_AVX512 uint64_t pass_data_candidates(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) {
    const __m512i flags_lo = _mm512_load_si512(tables::TEXT_FLAG.data());
    const __m512i flags_hi = _mm512_load_si512(tables::TEXT_FLAG.data() + 64);
    // Candidate a + 44 below v (and v + 20 <= l) keeps the 65 bytes read
    // below l.
    while (a + 44 < v) {
        _mm_prefetch(reinterpret_cast<const char*>(in + a) + PREFETCH_BYTES, _MM_HINT_T0);
        const __m512i c = load64(in + a);
        const __m512i next = load64(in + a + 1);
        const uint64_t zero = _mm512_testn_epi8_mask(c, c);
        const uint64_t equal = _mm512_cmpeq_epi8_mask(c, next);
        const uint64_t may = candidates_that_may_start(zero, equal, text_mask(c, flags_lo, flags_hi));
        if (may) return a + static_cast<uint64_t>(__builtin_ctzll(may));
        a += BLOCK_CANDIDATE_STEP;
    }
    return scalar::pass_data_candidates(in, a, v, l);
}

// The facts of the 64 bytes from p (reading p[0] to p[64]) as masks, the
// text bytes exactly: the table's check of a window then always succeeds,
// and bytes in 0x09..0x7E that are not text never cost one. (Against the
// range test: 24 MiB of printable bytes with 0x0B every 19th, 1.4 -> 7.8
// GB/s; random bytes 13.3 -> 12.9 GB/s, thread CPU time, best of runs.)
QUORZAN_AVX512 inline ByteFacts byte_facts(const uint8_t* p, __m512i flags_lo, __m512i flags_hi) {
    const __m512i c = load64(p);
    return {_mm512_testn_epi8_mask(c, c), _mm512_cmpeq_epi8_mask(c, load64(p + 1)),
            text_mask(c, flags_lo, flags_hi)};
}

QUORZAN_AVX512 uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) {
    // A block of 64 positions per step, settled with the next block's facts,
    // which the step after reuses. The next block's facts read up to byte
    // a + 128, below l.
    if (a + 64 <= v && a + 129 <= l) {
        const __m512i flags_lo = _mm512_load_si512(tables::TEXT_FLAG.data());
        const __m512i flags_hi = _mm512_load_si512(tables::TEXT_FLAG.data() + 64);
        ByteFacts facts = byte_facts(in + a, flags_lo, flags_hi);
        do {
            _mm_prefetch(reinterpret_cast<const char*>(in + a) + SCAN_PREFETCH_BYTES, _MM_HINT_T0);
            const ByteFacts next = byte_facts(in + a + 64, flags_lo, flags_hi);
            const uint64_t at = first_signal_in_block(in + a, facts, next);
            if (at < 64) return a + at;
            facts = next;
            a += 64;
        } while (a + 64 <= v && a + 129 <= l);
    }
    return scalar::first_possible_signal(in, a, v, l);
}

// Membership of 64 bytes in the set given by its rows (see tables.hpp): two
// sixteen-entry shuffles, one by each nibble.
QUORZAN_AVX512 inline uint64_t member_mask(__m512i c, __m512i rows, __m512i high_bit) {
    const __m512i low = _mm512_and_si512(c, _mm512_set1_epi8(0x0F));
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(c, 4), _mm512_set1_epi8(0x0F));
    return _mm512_test_epi8_mask(_mm512_shuffle_epi8(rows, low), _mm512_shuffle_epi8(high_bit, high));
}

QUORZAN_AVX512 uint64_t known_block_stops(const uint8_t* s, const uint8_t* known_bits) {
    const __m512i rows = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(known_bits)));
    const __m512i high_bit =
        _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(tables::HIGH_NIBBLE_BIT.data())));
    const __m512i c = load64(s);
    const uint64_t equal = _mm512_cmpeq_epi8_mask(load64(s - 1), c);
    return block_stops(equal, ~member_mask(c, rows, high_bit));
}

QUORZAN_AVX512 void map_segment_bytes(const uint8_t* s, uint64_t n, const uint8_t* map, char* out) {
    // Segment bytes are below 0x80: the low half of the map is the whole map.
    const __m512i map_lo = load64(map);
    const __m512i map_hi = load64(map + 64);
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64)
        _mm512_storeu_si512(out + i, _mm512_permutex2var_epi8(map_lo, load64(s + i), map_hi));
    if (i < n) {
        const __mmask64 rest = _bzhi_u64(~0ull, static_cast<unsigned>(n - i));
        _mm512_mask_storeu_epi8(out + i, rest,
                                _mm512_permutex2var_epi8(map_lo, _mm512_maskz_loadu_epi8(rest, s + i), map_hi));
    }
}

QUORZAN_AVX512 bool all_alphabet_n(const char* s, size_t n) {
    const __m512i rows =
        _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(tables::ALPHABET_ROWS.data())));
    const __m512i high_bit =
        _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(tables::HIGH_NIBBLE_BIT.data())));
    uint64_t outside = 0;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) outside |= ~member_mask(load64(s + i), rows, high_bit);
    if (i < n) {
        const __mmask64 rest = _bzhi_u64(~0ull, static_cast<unsigned>(n - i));
        outside |= ~member_mask(_mm512_maskz_loadu_epi8(rest, s + i), rows, high_bit) & rest;
    }
    return outside == 0;
}

// ---------------------------------------------------------------- decoder

inline constexpr size_t SHORT_RUN_GROUPS = 4;

// Character -> digit for 64 characters, 0xFF (top bit set) for one outside
// Alphabet-N: the 128-entry table reads the low seven bits, and a character
// from 0x80 up brings its own top bit.
QUORZAN_AVX512 inline __m512i char_digits(__m512i c, __m512i table_lo, __m512i table_hi) {
    const __m512i digit = _mm512_permutex2var_epi8(table_lo, c, table_hi);
    return _mm512_ternarylogic_epi32(digit, c, _mm512_set1_epi8(static_cast<char>(0x80)), 0xF8);  // a | (b & c)
}

// The group batch, 16 groups (80 characters, 64 bytes) per step. The digits
// of each group are gathered into one 32-bit lane (first four) plus one byte
// (fifth); two multiply-adds give w = (85 d0 + d1) * 7225 + 85 d2 + d3 and
// the value is 85 w + d4. As 2^32 - 1 = 85 * 50529027, the value is a data
// value exactly when w < 50529027, or w = 50529027 and d4 = 0.
QUORZAN_AVX512 size_t read_data_groups(const uint8_t* text, size_t groups, uint8_t* out) {
    const __m512i table_lo = _mm512_load_si512(tables::CHAR_DIGIT.data());
    const __m512i table_hi = _mm512_load_si512(tables::CHAR_DIGIT.data() + 64);
    const __m512i first_four_of = _mm512_load_si512(CHARS_TO_FIRST_FOUR.data());
    const __m512i fifth_of = _mm512_load_si512(CHARS_TO_FIFTH.data());
    const __m512i pair_weights = _mm512_set1_epi16(0x0155);  // bytes 85, 1
    const __m512i quad_weights = _mm512_set1_epi32(0x00011C39);  // words 7225, 1
    const __m512i w_limit = _mm512_set1_epi32(50529027);
    // A short run (binary data: signals every few groups) is read by the
    // scalar step, whose loop exits where the run ends without a wasted
    // block; only a run longer than that goes on a block at a time.
    size_t done = scalar::read_data_groups(text, groups < SHORT_RUN_GROUPS ? groups : SHORT_RUN_GROUPS, out);
    if (done < SHORT_RUN_GROUPS) return done;
    text += 5 * done;
    out += 4 * done;
    for (; done + 16 <= groups; done += 16, text += 80, out += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(text) + PREFETCH_BYTES, _MM_HINT_T0);
        const __m512i d_0 = char_digits(load64(text), table_lo, table_hi);
        const __m512i c_1 = _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 64)));
        const __m512i d_1 = char_digits(c_1, table_lo, table_hi);
        const __m512i first_four = _mm512_permutex2var_epi8(d_0, first_four_of, d_1);
        const __m512i fifth = _mm512_maskz_permutex2var_epi8(LOW_BYTE_OF_EACH_LANE, d_0, fifth_of, d_1);
        const __m512i w = _mm512_madd_epi16(_mm512_maddubs_epi16(first_four, pair_weights), quad_weights);
        const __m512i value = _mm512_add_epi32(_mm512_mullo_epi32(w, _mm512_set1_epi32(85)), fifth);
        const __mmask16 invalid = _mm512_test_epi32_mask(_mm512_or_si512(first_four, fifth),
                                                          _mm512_set1_epi32(static_cast<int>(0x80808080u)));
        const __mmask16 signal = _mm512_cmpgt_epu32_mask(w, w_limit) |
                                 (_mm512_cmpeq_epi32_mask(w, w_limit) & _mm512_test_epi32_mask(fifth, fifth));
        _mm512_storeu_si512(out, byte_swap_lanes(value));
        const unsigned stop = static_cast<unsigned>(invalid | signal);
        if (stop) return done + static_cast<size_t>(__builtin_ctz(stop));
    }
    return done + scalar::read_data_groups(text, groups - done, out);
}

QUORZAN_AVX512 inline __m256i narrow(const int16_t* p) { return _mm512_cvtsepi16_epi8(load64(p)); }

// The passthrough map as 128 bytes: valid entries are below 0x80 (Alphabet-N
// characters and reserved bytes), invalid ones are negative and saturate to
// 0x80 in the signed narrowing.
QUORZAN_AVX512 bool read_segment_chars(const uint8_t* s, uint64_t n, const int16_t* map, uint8_t* out) {
    const __m512i map_lo = _mm512_inserti64x4(_mm512_castsi256_si512(narrow(map)), narrow(map + 32), 1);
    const __m512i map_hi = _mm512_inserti64x4(_mm512_castsi256_si512(narrow(map + 64)), narrow(map + 96), 1);
    uint64_t invalid = 0;
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i c = load64(s + i);
        const __m512i b = _mm512_permutex2var_epi8(map_lo, c, map_hi);
        invalid |= _mm512_movepi8_mask(_mm512_or_si512(b, c));
        _mm512_storeu_si512(out + i, b);
    }
    if (i < n) {
        const __mmask64 rest = _bzhi_u64(~0ull, static_cast<unsigned>(n - i));
        const __m512i c = _mm512_maskz_loadu_epi8(rest, s + i);
        const __m512i b = _mm512_permutex2var_epi8(map_lo, c, map_hi);
        invalid |= _mm512_movepi8_mask(_mm512_or_si512(b, c)) & rest;
        _mm512_mask_storeu_epi8(out + i, rest, b);
    }
    return invalid == 0;
}

// Whitespace compaction with the byte compress (VBMI2): each 64-byte block
// is stored whole at the write position, which never passes the read
// position, and the position advances by the bytes kept.
QUORZAN_AVX512 size_t compact_whitespace(const uint8_t* text, size_t n, uint8_t* out) {
    size_t k = 0;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i c = load64(text + i);
        // TAB, LF, CR and space: at most 0x20, and in the whitespace mask.
        const __mmask64 space = _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8(0x20)) |
                                _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8(0x09)) |
                                _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8(0x0A)) |
                                _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8(0x0D));
        _mm512_storeu_si512(out + k, _mm512_maskz_compress_epi8(~space, c));
        k += 64 - static_cast<size_t>(__builtin_popcountll(space));
    }
    return k + scalar::compact_whitespace(text + i, n - i, out + k);
}

}  // namespace

const Kernels* avx512_kernels() {
    static constexpr Kernels k = {
        "avx512",
        write_data_groups,
        pass_data_candidates,
        first_possible_signal,
        known_block_stops,
        map_segment_bytes,
        all_alphabet_n,
        read_data_groups,
        read_segment_chars,
        compact_whitespace,
    };
    return &k;
}

}  // namespace quorzan::codec::kernels

#endif  // __x86_64__
