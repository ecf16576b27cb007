// The AVX2 kernel: 32 bytes per register, byte shuffles of sixteen entries
// within each 128-bit lane. Tables wider than sixteen entries become a few
// shuffles selected by ranges or by nibbles. With no byte compress,
// whitespace compaction removes a step's few whitespace bytes with
// overlapping stores.
//
// Every function here carries the target attribute and has internal
// linkage, and nothing from a shared header is instantiated inside one, so
// no AVX2 code can stand in for a function the rest of the program calls.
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

#include "alphabet.hpp"
#include "candidates.hpp"
#include "dp_classes.hpp"
#include "scalar.hpp"
#include "tables.hpp"

#define QUORZAN_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt")))
#define QUORZAN_KERNEL_TARGET QUORZAN_AVX2
#include "binary_walk.hpp"
#include "item_walk.hpp"

namespace quorzan::codec::kernels {

namespace {

// The long loops over input that the hardware prefetcher follows too late
// (each step's load waits on memory): a software prefetch this far ahead
// keeps the next lines on their way (about +25% at 16 MiB, thread CPU time).
inline constexpr size_t PREFETCH_BYTES = 1024;

// The group writer's stores go to text not yet in cache: asking for the
// lines this far ahead keeps their fetches on their way.
inline constexpr size_t WRITE_PREFETCH_BYTES = 512;
// The any-phase look-ahead does so little per byte that its loads must be
// asked for further ahead: a page ahead ran best (24 MiB of random bytes,
// thread CPU time, best of six runs: 1 KiB 8.5-8.8 GB/s, 4 KiB 11.5-12.2,
// 8 KiB 9.4-10.5).
inline constexpr size_t SCAN_PREFETCH_BYTES = 4096;

QUORZAN_AVX2 inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
QUORZAN_AVX2 inline void store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
QUORZAN_AVX2 inline __m256i both_lanes(const uint8_t* table16) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table16)));
}
QUORZAN_AVX2 inline uint32_t bits(__m256i v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }

QUORZAN_AVX2 inline __m256i byte_swap_lanes(__m256i v) {
    return _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10,
                            9, 8, 15, 14, 13, 12));
}

// v / 85 in each 32-bit lane, exact for every 32-bit v: the high part of
// v * ceil(2^38 / 85), shifted down 6 (85 * 0xC0C0C0C1 - 2^38 = 21 <= 2^6).
// The multiply takes the even lanes; the odd lanes are shifted down first and
// their quotients shifted back up into place.
QUORZAN_AVX2 inline __m256i div85(__m256i v) {
    const __m256i magic = _mm256_set1_epi32(static_cast<int>(0xC0C0C0C1u));
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(v, magic), 38);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), magic), 6);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

// v - 85 q in the low byte of each lane (q = v / 85): the difference is
// below 85, so 16-bit arithmetic, which wraps, gets it right.
QUORZAN_AVX2 inline __m256i rem85(__m256i v, __m256i q) {
    return _mm256_sub_epi16(v, _mm256_mullo_epi16(q, _mm256_set1_epi32(85)));
}

// Digits 0 to 84 -> Alphabet-N: 0-9, a-z and A-Z are the digit plus an
// offset chosen by two comparisons; the punctuation from digit 62 on comes
// from two sixteen-entry shuffles (an index with its top bit set, or from
// the other table's range, reads zero).
QUORZAN_AVX2 inline __m256i digit_chars(__m256i d) {
    const __m256i above_9 = _mm256_cmpgt_epi8(d, _mm256_set1_epi8(9));
    const __m256i above_35 = _mm256_cmpgt_epi8(d, _mm256_set1_epi8(35));
    const __m256i above_61 = _mm256_cmpgt_epi8(d, _mm256_set1_epi8(61));
    const __m256i offset = _mm256_add_epi8(
        _mm256_set1_epi8('0'), _mm256_add_epi8(_mm256_and_si256(above_9, _mm256_set1_epi8('a' - 10 - '0')),
                                               _mm256_and_si256(above_35, _mm256_set1_epi8('A' - 36 - ('a' - 10)))));
    const __m256i alnum = _mm256_add_epi8(d, offset);
    const __m256i from_62 = _mm256_sub_epi8(d, _mm256_set1_epi8(62));
    const __m256i from_78 = _mm256_sub_epi8(d, _mm256_set1_epi8(78));
    const __m256i index_62 = _mm256_or_si256(from_62, _mm256_cmpgt_epi8(from_62, _mm256_set1_epi8(15)));
    const __m256i punct = _mm256_or_si256(_mm256_shuffle_epi8(both_lanes(tables::PUNCT_FROM_62.data()), index_62),
                                          _mm256_shuffle_epi8(both_lanes(tables::PUNCT_FROM_78.data()), from_78));
    return _mm256_blendv_epi8(alnum, punct, above_61);
}

// ---------------------------------------------------------------- encoder

// The data-group writer, 8 groups (32 bytes, 40 characters) per step: five
// digits per 32-bit lane from four divisions by 85 (three exact 32-bit
// reciprocal multiplies, one 16-bit one for the last quotient, below 6994);
// each 128-bit lane then holds four groups, whose 20 characters two byte
// shuffles put in order (16 + 4), stored as 16 and 4 bytes per lane.
QUORZAN_AVX2 bool write_data_groups(const uint8_t* s, uint64_t groups, char* out) {
    // Byte o of a lane's output: digit o % 5 of group o / 5, from the lane of
    // the first four digits or from the fifth-digit lane.
    const __m256i first_16_of_four = _mm256_setr_epi8(0, 1, 2, 3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1, 12, 0, 1, 2,
                                                      3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1, 12);
    const __m256i first_16_of_fifth = _mm256_setr_epi8(-1, -1, -1, -1, 0, -1, -1, -1, -1, 4, -1, -1, -1, -1, 8, -1,
                                                       -1, -1, -1, -1, 0, -1, -1, -1, -1, 4, -1, -1, -1, -1, 8, -1);
    const __m256i last_4_of_four = _mm256_setr_epi8(13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                    13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i last_4_of_fifth = _mm256_setr_epi8(-1, -1, -1, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                     -1, -1, -1, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i low_byte = _mm256_set1_epi32(0xFF);
    const __m256i magic16 = _mm256_set1_epi32(0xC0C1);  // ceil(2^22 / 85), exact for 16-bit values
    // Every lane stays 84 while every digit is at most 84.
    const __m256i max_digit = _mm256_set1_epi8(84);
    __m256i bad = max_digit;
    uint64_t g = 0;
    for (; g + 8 <= groups; g += 8, s += 32, out += 40) {
        __builtin_prefetch(out + WRITE_PREFETCH_BYTES, 1);
        const __m256i v = byte_swap_lanes(load32(s));
        const __m256i q1 = div85(v);
        const __m256i q2 = div85(q1);
        const __m256i q3 = div85(q2);
        const __m256i q4 = _mm256_srli_epi16(_mm256_mulhi_epu16(q3, magic16), 6);
        const __m256i d4 = rem85(v, q1), d3 = rem85(q1, q2), d2 = rem85(q2, q3), d1 = rem85(q3, q4);
        const __m256i first_four_digits =
            _mm256_or_si256(_mm256_or_si256(q4, _mm256_slli_epi32(_mm256_and_si256(d1, low_byte), 8)),
                            _mm256_or_si256(_mm256_slli_epi32(d2, 16), _mm256_slli_epi32(d3, 24)));
        const __m256i fifth_digit = _mm256_and_si256(d4, low_byte);
        // A digit above 84 is the one way to a character outside Alphabet-N.
        bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_max_epu8(first_four_digits, max_digit),
                                                   _mm256_max_epu8(fifth_digit, max_digit)));
        const __m256i first_four = digit_chars(first_four_digits);
        const __m256i fifth = digit_chars(fifth_digit);
        const __m256i head = _mm256_or_si256(_mm256_shuffle_epi8(first_four, first_16_of_four),
                                             _mm256_shuffle_epi8(fifth, first_16_of_fifth));
        const __m256i rest = _mm256_or_si256(_mm256_shuffle_epi8(first_four, last_4_of_four),
                                             _mm256_shuffle_epi8(fifth, last_4_of_fifth));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(head));
        const int rest_0 = _mm256_extract_epi32(rest, 0);
        std::memcpy(out + 16, &rest_0, 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 20), _mm256_extracti128_si256(head, 1));
        const int rest_1 = _mm256_extract_epi32(rest, 4);
        std::memcpy(out + 36, &rest_1, 4);
    }
    const bool rest_ok = scalar::write_data_groups(s, groups - g, out);
    return rest_ok && bits(_mm256_cmpeq_epi8(bad, max_digit)) == 0xFFFFFFFFu;
}

// Text bytes of 32 bytes: 0x20 to 0x7E (signed comparisons, so bytes from
// 0x80 up, negative, fail), TAB, LF and CR.
QUORZAN_AVX2 inline __m256i text_bytes(__m256i c) {
    const __m256i printable = _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(0x1F)),
                                               _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7F), c));
    const __m256i control = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(0x09)), _mm256_cmpeq_epi8(c, _mm256_set1_epi8(0x0A))),
        _mm256_cmpeq_epi8(c, _mm256_set1_epi8(0x0D)));
    return _mm256_or_si256(printable, control);
}

QUORZAN_AVX2 uint64_t pass_data_candidates(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) {
    // Candidate a + 44 below v (and v + 20 <= l) keeps the 65 bytes read
    // below l.
    const __m256i zero = _mm256_setzero_si256();
    while (a + 44 < v) {
        _mm_prefetch(reinterpret_cast<const char*>(in + a) + PREFETCH_BYTES, _MM_HINT_T0);
        const __m256i c0 = load32(in + a), c1 = load32(in + a + 32);
        const __m256i n0 = load32(in + a + 1), n1 = load32(in + a + 33);
        const uint64_t zeros = bits(_mm256_cmpeq_epi8(c0, zero)) | uint64_t{bits(_mm256_cmpeq_epi8(c1, zero))} << 32;
        const uint64_t equal = bits(_mm256_cmpeq_epi8(c0, n0)) | uint64_t{bits(_mm256_cmpeq_epi8(c1, n1))} << 32;
        const uint64_t text = bits(text_bytes(c0)) | uint64_t{bits(text_bytes(c1))} << 32;
        const uint64_t may = candidates_that_may_start(zeros, equal, text);
        if (may) return a + static_cast<uint64_t>(__builtin_ctzll(may));
        a += BLOCK_CANDIDATE_STEP;
    }
    return scalar::pass_data_candidates(in, a, v, l);
}

// Bytes in 0x09..0x7E: byte + 0x77 (wrapping) below -10, signed; the bytes
// 0x09 to 0x7E become -128 to -11, all others -10 to 0x7F.
QUORZAN_AVX2 inline __m256i in_range_bytes(__m256i c) {
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(-10), _mm256_add_epi8(c, _mm256_set1_epi8(0x77)));
}

QUORZAN_AVX2 inline uint64_t bits64(__m256i lo, __m256i hi) { return bits(lo) | uint64_t{bits(hi)} << 32; }

// The facts of the 64 bytes from p (reading p[0] to p[65]) as masks, the
// text bytes by their range (the exact test costs four times the
// instructions, and twenty bytes in range are rare in binary data).
QUORZAN_AVX2 inline ByteFacts byte_facts(const uint8_t* p) {
    const __m256i c0 = load32(p), c1 = load32(p + 32);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i e0 = _mm256_cmpeq_epi8(c0, load32(p + 1)), e1 = _mm256_cmpeq_epi8(c1, load32(p + 33));
    const __m256i next_e0 = _mm256_cmpeq_epi8(load32(p + 1), load32(p + 2));
    const __m256i next_e1 = _mm256_cmpeq_epi8(load32(p + 33), load32(p + 34));
    return {bits64(_mm256_cmpeq_epi8(c0, zero), _mm256_cmpeq_epi8(c1, zero)), bits64(e0, e1),
            bits64(_mm256_and_si256(e0, next_e0), _mm256_and_si256(e1, next_e1)),
            bits64(in_range_bytes(c0), in_range_bytes(c1))};
}

QUORZAN_AVX2 uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) {
    // A block of 64 positions per step, settled with the next block's facts,
    // which the step after reuses. Both read below l.
    if (a + 64 <= v && a + TWO_FACTS_READ_BYTES <= l) {
        ByteFacts facts = byte_facts(in + a);
        do {
            _mm_prefetch(reinterpret_cast<const char*>(in + a) + SCAN_PREFETCH_BYTES, _MM_HINT_T0);
            const ByteFacts next = byte_facts(in + a + 64);
            const uint64_t at = first_signal_in_block(in + a, facts, next);
            if (at < 64) return a + at;
            facts = next;
            a += 64;
        } while (a + 64 <= v && a + TWO_FACTS_READ_BYTES <= l);
    }
    return scalar::first_possible_signal(in, a, v, l);
}

// ---- The walk over binary data (binary_walk.hpp) ---------------------------

struct WalkSteps {
    QUORZAN_AVX2 ByteFacts facts(const uint8_t* p) const { return byte_facts(p); }
    QUORZAN_AVX2 uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) const {
        return kernels::first_possible_signal(in, a, v, l);
    }
    QUORZAN_AVX2 bool write_groups(const uint8_t* s, uint64_t groups, char* out) const {
        return write_data_groups(s, groups, out);
    }
    // A run of fewer than eight groups, the usual one, is written here: the
    // vector step does eight at once and hands shorter runs to the scalar
    // writer, two calls that cost more than the groups. The pair table
    // holds members only.
    QUORZAN_AVX2 bool write_run_and_signal(const uint8_t* s, unsigned groups, uint64_t value, char* out) const {
        bool members = true;
        if (groups < 8)
            groups_to_chars(s, groups, out);
        else
            members = write_data_groups(s, groups, out);
        value_to_chars(value, out + 5 * groups);
        return members;
    }
};

QUORZAN_AVX2 BinaryWalk walk_binary(const uint8_t* in, uint64_t l, uint64_t v, uint64_t p, uint64_t r, char* out,
                                    const char* out_end) {
    return walk_binary_with(WalkSteps{}, in, l, v, p, r, out, out_end);
}

// Membership of 32 bytes in the set given by its rows (see tables.hpp): two
// sixteen-entry shuffles, one by each nibble; a member has a nonzero AND.
QUORZAN_AVX2 inline __m256i non_members(__m256i c, __m256i rows, __m256i high_bit) {
    const __m256i low = _mm256_and_si256(c, _mm256_set1_epi8(0x0F));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), _mm256_set1_epi8(0x0F));
    const __m256i hit = _mm256_and_si256(_mm256_shuffle_epi8(rows, low), _mm256_shuffle_epi8(high_bit, high));
    return _mm256_cmpeq_epi8(hit, _mm256_setzero_si256());
}

// The rows in a register. Each is read on its own: the planner has just
// stored them as two words, and one 16-byte load across both would wait
// for the stores to drain instead of taking their values.
QUORZAN_AVX2 inline __m256i known_rows(const KnownClasses& known) {
    const __m128i lo = _mm_cvtsi64_si128(static_cast<long long>(known.row_lo));
    return _mm256_broadcastsi128_si256(_mm_insert_epi64(lo, static_cast<long long>(known.row_hi), 1));
}

QUORZAN_AVX2 KnownBlockStops take_known_blocks(const uint8_t* s, uint64_t blocks, KnownClasses& known) {
    __m256i rows = known_rows(known);
    const __m256i high_bit = both_lanes(tables::HIGH_NIBBLE_BIT.data());
    for (uint64_t i = 0; i < blocks; ++i, s += KNOWN_BLOCK_BYTES) {
        _mm_prefetch(reinterpret_cast<const char*>(s) + PREFETCH_BYTES, _MM_HINT_T0);
        const __m256i c0 = load32(s), c1 = load32(s + 32);
        const uint64_t equal =
            bits(_mm256_cmpeq_epi8(c0, load32(s + 1))) | uint64_t{bits(_mm256_cmpeq_epi8(c1, load32(s + 33)))} << 32;
        const uint64_t unknown =
            bits(non_members(c0, rows, high_bit)) | uint64_t{bits(non_members(c1, rows, high_bit))} << 32;
        KnownBlockStops stops = block_stops(equal, unknown);
        if ((stops.unknown | stops.runs) == 0) continue;
        stops.passed = i;
        // The unknown bytes are few (the first of each class in a segment),
        // so their classes are taken one byte at a time.
        const uint64_t taken = stops.unknown & ((stops.runs & (0 - stops.runs)) - 1);
        if (taken != 0) {
            const KnownClasses picked = detail::classes_of_bytes(s, taken);
            const uint64_t grown = known.seen | picked.seen;
            if (grown != known.seen) {
                if (detail::carrying_profiles(grown) == 0) {
                    stops.unknown = taken;
                    return stops;
                }
                known = {grown, known.row_lo | picked.row_lo, known.row_hi | picked.row_hi};
                rows = known_rows(known);
            }
        }
        if (stops.runs != 0) {
            stops.unknown = 0;
            return stops;
        }
    }
    return {blocks, 0, 0};
}

// DP segment writing: the map differs from the identity only at the
// reserved bytes of the mask (at most 13), so each becomes one compare and
// blend.
QUORZAN_AVX2 void map_segment_bytes(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, char* out) {
    const SubstitutionList list = build_substitutions(profile, mask);
    const unsigned count = list.count;
    __m256i from[R_SET_SIZE], to[R_SET_SIZE];
    for (unsigned k = 0; k < count; ++k) {
        from[k] = _mm256_set1_epi8(static_cast<char>(list.pairs[k].reserved));
        to[k] = _mm256_set1_epi8(static_cast<char>(list.pairs[k].substitute));
    }
    uint64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i c = load32(s + i);
        __m256i r = c;
        for (unsigned k = 0; k < count; ++k) r = _mm256_blendv_epi8(r, to[k], _mm256_cmpeq_epi8(c, from[k]));
        store32(out + i, r);
    }
    scalar::map_segment_bytes(s + i, n - i, profile, mask, out + i);
}

QUORZAN_AVX2 bool all_alphabet_n(const char* s, size_t n) {
    const __m256i rows = both_lanes(tables::ALPHABET_ROWS.data());
    const __m256i high_bit = both_lanes(tables::HIGH_NIBBLE_BIT.data());
    __m256i outside = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) outside = _mm256_or_si256(outside, non_members(load32(s + i), rows, high_bit));
    return _mm256_testz_si256(outside, outside) && scalar::all_alphabet_n(s + i, n - i);
}

// ---------------------------------------------------------------- decoder

inline constexpr size_t SHORT_RUN_GROUPS = 4;

// Character -> digit for 32 characters, 0xFF for one outside Alphabet-N:
// one sixteen-entry shuffle per high nibble 2 to 7, each table holding
// digit + 1 (0 for non-members). The index c ^ (h << 4), saturating-added to
// 0x70, keeps the low nibble and has its top bit clear exactly when the high
// nibble of c is h, so only that table contributes; a byte of no table reads
// 0, which the final - 1 turns into 0xFF.
QUORZAN_AVX2 inline __m256i char_digits(__m256i c) {
    __m256i digit_plus_1 = _mm256_setzero_si256();
    for (int h = 2; h < 8; ++h) {
        const __m256i index =
            _mm256_adds_epu8(_mm256_xor_si256(c, _mm256_set1_epi8(static_cast<char>(h << 4))), _mm256_set1_epi8(0x70));
        digit_plus_1 = _mm256_or_si256(
            digit_plus_1,
            _mm256_shuffle_epi8(both_lanes(tables::DIGIT_PLUS_1_BY_HIGH_NIBBLE[static_cast<size_t>(h)].data()), index));
    }
    return _mm256_sub_epi8(digit_plus_1, _mm256_set1_epi8(1));
}

// The group batch, 6 groups (30 characters, 24 bytes) per step: three
// groups per 128-bit lane (characters 0 to 14 and 15 to 29). Each group's
// first four digits go to one 32-bit lane and its fifth to the low byte of
// the same lane of another register; two multiply-adds give
// w = (85 d0 + d1) * 7225 + 85 d2 + d3 and the value is 85 w + d4. As
// 2^32 - 1 = 85 * 50529027, the value is a data value exactly when
// w < 50529027, or w = 50529027 and d4 = 0.
QUORZAN_AVX2 size_t read_data_groups(const uint8_t* text, size_t groups, uint8_t* out) {
    const __m256i first_four_of = _mm256_setr_epi8(0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1, 0, 1, 2, 3,
                                                   5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1);
    const __m256i fifth_of = _mm256_setr_epi8(4, -1, -1, -1, 9, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1, 4, -1, -1,
                                              -1, 9, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const __m256i pair_weights = _mm256_set1_epi16(0x0155);      // bytes 85, 1
    const __m256i quad_weights = _mm256_set1_epi32(0x00011C39);  // words 7225, 1
    const __m256i w_limit = _mm256_set1_epi32(50529027);
    const __m256i zero = _mm256_setzero_si256();
    // A short run (binary data: signals every few groups) is read by the
    // scalar step, whose loop exits where the run ends without a wasted
    // block; only a run longer than that goes on a block at a time.
    size_t done = scalar::read_data_groups(text, groups < SHORT_RUN_GROUPS ? groups : SHORT_RUN_GROUPS, out);
    if (done < SHORT_RUN_GROUPS) return done;
    text += 5 * done;
    out += 4 * done;
    // Eight groups left, not six: the 32-byte store and the 31 characters
    // read then stay inside the batch.
    for (; done + 8 <= groups; done += 6, text += 30, out += 24) {
        _mm_prefetch(reinterpret_cast<const char*>(text) + PREFETCH_BYTES, _MM_HINT_T0);
        const __m256i c = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(text + 15),
                                              reinterpret_cast<const __m128i*>(text));
        const __m256i d = char_digits(c);
        const __m256i first_four = _mm256_shuffle_epi8(d, first_four_of);
        const __m256i fifth = _mm256_shuffle_epi8(d, fifth_of);
        const __m256i w = _mm256_madd_epi16(_mm256_maddubs_epi16(first_four, pair_weights), quad_weights);
        const __m256i value = _mm256_add_epi32(_mm256_mullo_epi32(w, _mm256_set1_epi32(85)), fifth);
        const __m256i all_digits = _mm256_cmpeq_epi32(
            _mm256_and_si256(_mm256_or_si256(first_four, fifth), _mm256_set1_epi32(static_cast<int>(0x80808080u))),
            zero);
        const __m256i signal = _mm256_or_si256(
            _mm256_cmpgt_epi32(w, w_limit),
            _mm256_andnot_si256(_mm256_cmpeq_epi32(fifth, zero), _mm256_cmpeq_epi32(w, w_limit)));
        // Lanes 3 and 7 hold no group: they read as good.
        const unsigned good = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(all_digits))) &
                              ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(signal)));
        store32(out, _mm256_permutevar8x32_epi32(byte_swap_lanes(value), pack));
        const unsigned stop = ~((good & 7) | (good >> 4 & 7) << 3) & 0x3F;
        if (stop) return done + static_cast<size_t>(__builtin_ctz(stop));
    }
    return done + scalar::read_data_groups(text, groups - done, out);
}

// The bytes of 32 characters of a DP segment through the eight rows of its
// map; their top bits mark the invalid characters.
QUORZAN_AVX2 inline __m256i segment_bytes(__m256i c, const __m256i* rows) {
    __m256i b = _mm256_setzero_si256();
    for (int h = 0; h < 8; ++h) {
        const __m256i index = _mm256_adds_epu8(_mm256_xor_si256(c, _mm256_set1_epi8(static_cast<char>(h << 4))),
                                               _mm256_set1_epi8(0x70));
        b = _mm256_or_si256(b, _mm256_shuffle_epi8(rows[h], index));
    }
    return b;
}

// DP segment reading, 32 characters per step: the segment's map for the
// characters below 0x80 (valid entries below 0x80, invalid ones 0x80) read
// as eight sixteen-entry shuffles, one per high nibble, indexed as in
// char_digits. A character from 0x80 up reads 0 from all eight and brings
// its own top bit. Each row is built in registers: the base row, where the
// profile's substitutes in use (places below the count) read the reserved
// byte of their place, one shuffle of the reserved bytes in place order.
QUORZAN_AVX2 bool read_segment_chars(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, uint8_t* out) {
    const SubstitutionList list = build_substitutions(profile, mask);
    uint64_t first_eight = 0, rest = 0;
    for (unsigned j = 0; j < list.count; ++j) {
        const uint64_t r = list.pairs[j].reserved;
        if (j < 8)
            first_eight |= r << (8 * j);
        else
            rest |= r << (8 * (j - 8));
    }
    const __m128i reserved = _mm_set_epi64x(static_cast<long long>(rest), static_cast<long long>(first_eight));
    const __m128i used = _mm_set1_epi8(static_cast<char>(list.count));
    __m256i rows[8];
    for (int h = 0; h < 8; ++h) {
        const __m128i place = _mm_load_si128(reinterpret_cast<const __m128i*>(&tables::PROFILE_PLACE[profile][16 * h]));
        const __m128i base = _mm_load_si128(reinterpret_cast<const __m128i*>(&tables::SEGMENT_DECODE_BASE[16 * h]));
        rows[h] = _mm256_broadcastsi128_si256(
            _mm_blendv_epi8(base, _mm_shuffle_epi8(reserved, place), _mm_cmpgt_epi8(used, place)));
    }
    uint32_t invalid = 0;
    uint64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i c = load32(s + i);
        const __m256i b = segment_bytes(c, rows);
        invalid |= bits(_mm256_or_si256(b, c));
        store32(out + i, b);
    }
    if (i < n) {
        // The last 1 to 31 characters through the same rows, from a copy:
        // building the scalar step's map for them would cost more.
        const auto left = static_cast<unsigned>(n - i);
        alignas(32) uint8_t tail[32] = {};
        std::memcpy(tail, s + i, left);
        const __m256i c = load32(tail);
        const __m256i b = segment_bytes(c, rows);
        invalid |= bits(_mm256_or_si256(b, c)) & ((1u << left) - 1);
        store32(tail, b);
        std::memcpy(out + i, tail, left);
    }
    return invalid == 0;
}

// The whitespace bytes of 32 as bits: space by a comparison, TAB, LF and
// CR as the bytes that a sixteen-entry shuffle by their low nibble maps to
// themselves (the table holds 9, 10 and 13 at those places and 0xFF
// elsewhere, and a byte from 0x80 up reads 0).
QUORZAN_AVX2 inline uint32_t whitespace_bits(__m256i c) {
    const __m256i controls = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 9, 10, -1, -1, 13, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, 9, 10, -1, -1, 13, -1, -1);
    return bits(_mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(0x20)),
                                _mm256_cmpeq_epi8(_mm256_shuffle_epi8(controls, c), c)));
}

// Whitespace compaction, without a byte compress. A step of 32 bytes
// stores them at the write position and, where they hold no whitespace,
// keeps them all. Where they hold one line end (one whitespace byte, or
// two together: LF, CRLF), the bytes before it are kept and the next step
// starts after it, at the next line's start; once two lines in a row have
// the same width (at least 32) and the same end, the lines are taken whole:
// each line's bytes stored 32 at a time (the last 32 overlapping), checked
// for whitespace on the way, and its end checked to be whitespace, so that
// a wrapped text goes a line per few instructions and a predictable branch
// (a check that fails goes back to the steps, from that line's start).
// Where a step holds two whitespace bytes apart, two more overlapping
// stores put the rest right: the bytes after the first stored from where it
// was, then those after the second one further back; with more, it goes a
// byte at a time, without a branch. The last bytes go by the scalar step.
// Loads stay below text + n and stores below out + n, as the write position
// never passes the read position.
QUORZAN_AVX2 size_t compact_whitespace(const uint8_t* text, size_t n, uint8_t* out) {
    size_t k = 0;
    size_t i = 0;
    size_t width = 0, end = 0;                          // the lines taken whole (width 0: none)
    size_t line_start = 0, last_width = 0, last_end = 0;  // the line the steps met last
    while (i + 65 <= n) {
        if (width != 0 && i + width + end <= n) {
            uint32_t inside = 0;
            size_t o = 0;
            for (; o + 32 < width; o += 32) {
                const __m256i c = load32(text + i + o);
                inside |= whitespace_bits(c);
                store32(out + k + o, c);
            }
            const __m256i c = load32(text + i + width - 32);
            inside |= whitespace_bits(c);
            store32(out + k + width - 32, c);
            if (inside == 0 && is_whitespace(text[i + width]) && (end == 1 || is_whitespace(text[i + width + 1]))) {
                k += width;
                i += width + end;
                continue;
            }
            width = 0;  // not a line like the others: the steps go on from its start
            line_start = i;
            last_width = 0;
        }
        const __m256i c = load32(text + i);
        const uint32_t m = whitespace_bits(c);
        store32(out + k, c);
        if (m == 0) {
            k += 32;
            i += 32;
            continue;
        }
        const auto count = static_cast<unsigned>(__builtin_popcount(m));
        if (count > 2) {
            for (const size_t stop = i + 32; i < stop; ++i) {
                out[k] = text[i];
                k += !is_whitespace(text[i]);
            }
            last_width = 0;
            continue;
        }
        const uint32_t m2 = m & (m - 1);
        const unsigned first = _tzcnt_u32(m);
        const unsigned second = m2 != 0 ? _tzcnt_u32(m2) : first + 1;
        if (second == first + 1) {
            // A line's end: go on from the next line's start.
            const size_t at = i + first;
            const size_t line = at - line_start;
            if (line >= 32 && line == last_width && count == last_end) {
                width = line;
                end = count;
            }
            last_width = line;
            last_end = count;
            k += first;
            i = at + count;
            line_start = i;
            continue;
        }
        store32(out + k + first, load32(text + i + first + 1));
        store32(out + k + second - 1, load32(text + i + second + 1));
        k += 32 - count;
        i += 32;
        last_width = 0;
    }
    return k + scalar::compact_whitespace(text + i, n - i, out + k);
}

// ---- The decoder's walk (item_walk.hpp) ------------------------------------

// The walk's own vector step: six groups (30 characters, three groups per
// 128-bit lane), converted as read_data_groups converts them, their bytes
// stored at out and at copy whether or not they are data (32 bytes each: 24
// and scratch); returns one bit per group, set for a data group made of
// Alphabet-N characters. Reads 31 characters.
QUORZAN_AVX2 inline unsigned six_groups(const uint8_t* text, uint8_t* out, uint8_t* copy) {
    const __m256i first_four_of = _mm256_setr_epi8(0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1, 0, 1, 2, 3,
                                                   5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1);
    const __m256i fifth_of = _mm256_setr_epi8(4, -1, -1, -1, 9, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1, 4, -1, -1,
                                              -1, 9, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const __m256i pair_weights = _mm256_set1_epi16(0x0155);      // bytes 85, 1
    const __m256i quad_weights = _mm256_set1_epi32(0x00011C39);  // words 7225, 1
    const __m256i w_limit = _mm256_set1_epi32(50529027);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i c =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(text + 15), reinterpret_cast<const __m128i*>(text));
    const __m256i d = char_digits(c);
    const __m256i first_four = _mm256_shuffle_epi8(d, first_four_of);
    const __m256i fifth = _mm256_shuffle_epi8(d, fifth_of);
    const __m256i w = _mm256_madd_epi16(_mm256_maddubs_epi16(first_four, pair_weights), quad_weights);
    const __m256i value = _mm256_add_epi32(_mm256_mullo_epi32(w, _mm256_set1_epi32(85)), fifth);
    const __m256i all_digits = _mm256_cmpeq_epi32(
        _mm256_and_si256(_mm256_or_si256(first_four, fifth), _mm256_set1_epi32(static_cast<int>(0x80808080u))), zero);
    const __m256i signal =
        _mm256_or_si256(_mm256_cmpgt_epi32(w, w_limit),
                        _mm256_andnot_si256(_mm256_cmpeq_epi32(fifth, zero), _mm256_cmpeq_epi32(w, w_limit)));
    const __m256i group_bytes = _mm256_permutevar8x32_epi32(byte_swap_lanes(value), pack);
    store32(out, group_bytes);
    store32(copy, group_bytes);
    const unsigned good = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(all_digits))) &
                          ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(signal)));
    return (good & 7) | (good >> 4 & 7) << 3;  // lanes 3 and 7 hold no group
}

// Six groups a step; at the ends of the text and of the room, a run of
// eight data groups in a row goes on in the batch.
struct ItemSteps {
    static constexpr size_t STEP_GROUPS = 6, STEP_READ_CHARS = 31;
    QUORZAN_AVX2 unsigned step(const uint8_t* text, uint8_t* out, uint8_t* copy) const {
        return six_groups(text, out, copy);
    }
    static constexpr size_t SHORT_RUN_GROUPS = 8;
    QUORZAN_AVX2 size_t read_data_groups(const uint8_t* text, size_t groups, uint8_t* out) const {
        return kernels::read_data_groups(text, groups, out);
    }
};

QUORZAN_AVX2 ItemWalk walk_items(const uint8_t* text, size_t length, size_t a, uint8_t* out, size_t p,
                                 size_t room) {
    return walk_items_with(ItemSteps{}, text, length, a, out, p, room);
}

}  // namespace

const Kernels* avx2_kernels() {
    static constexpr Kernels k = {
        "avx2",
        write_data_groups,
        pass_data_candidates,
        first_possible_signal,
        walk_binary,
        take_known_blocks,
        map_segment_bytes,
        all_alphabet_n,
        read_data_groups,
        read_segment_chars,
        compact_whitespace,
        walk_items,
    };
    return &k;
}

}  // namespace quorzan::codec::kernels

#endif  // __x86_64__
