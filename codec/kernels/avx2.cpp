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
#include <bit>
#include <cstring>
#include <numeric>

#include "alphabet.hpp"
#define QUORZAN_BITS_FROM_TWO_SHIFTS  // see bits_from
#include "candidates.hpp"
#include "dp_classes.hpp"
#include "group_word.hpp"
#include "scalar.hpp"
#include "tables.hpp"

#define QUORZAN_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt")))
#define QUORZAN_KERNEL_TARGET QUORZAN_AVX2
#include "binary_walk.hpp"
#include "compact_lines.hpp"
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

// Digits 0 to 84 -> Alphabet-N (see tables.hpp): the digit plus the offset
// of its range, chosen by two comparisons and two blends, plus the
// punctuation's adjustment, zero below digit 62.
QUORZAN_AVX2 inline __m256i digit_chars(__m256i d) {
    const __m256i above_9 = _mm256_cmpgt_epi8(d, _mm256_set1_epi8(9));
    const __m256i above_35 = _mm256_cmpgt_epi8(d, _mm256_set1_epi8(35));
    const __m256i offset = _mm256_blendv_epi8(
        _mm256_blendv_epi8(_mm256_set1_epi8('0'), _mm256_set1_epi8('a' - 10), above_9),
        _mm256_set1_epi8(tables::LETTER_OFFSET), above_35);
    const __m256i adjust = _mm256_xor_si256(
        _mm256_shuffle_epi8(both_lanes(tables::PUNCT_ADJUST_FROM_62.data()), _mm256_sub_epi8(d, _mm256_set1_epi8(62))),
        _mm256_shuffle_epi8(both_lanes(tables::PUNCT_ADJUST_FROM_78.data()), _mm256_sub_epi8(d, _mm256_set1_epi8(78))));
    return _mm256_add_epi8(_mm256_add_epi8(d, offset), adjust);
}

// ---------------------------------------------------------------- encoder

// The five digits of the data values in the 32-bit lanes of v: d0, d1, d3
// and d4 in bytes 0 to 3 of each lane of `four`, d2 in byte 0 of each lane
// of `middle` (its other bytes are not digits).
struct GroupDigits {
    __m256i four, middle;
};

// The value splits as h = v / 7225 (85 d0 + d1 times 85 plus d2) and
// l = v - 7225 h (85 d3 + d4), and h as h / 85 (85 d0 + d1) and d2; the two
// pairs, each below 2^16, are then split together in 16-bit halves.
//
// The steps go through n registers side by side: each register's steps
// form one long chain of latencies, and written one register after another
// they fill the scheduler with steps waiting on the one before.
//
// With h_offset, each lane's h is raised by its offset once l is taken,
// which turns a lane that holds a signal's value less a bias (see
// SIGNAL_UNIT_BIAS) into the signal's digits.
template <unsigned n>
QUORZAN_AVX2 inline void group_digits(const __m256i* v, GroupDigits* out, const __m256i* h_offset = nullptr) {
    // h: the high half of v * ceil(2^44 / 7225), shifted down 12, exact for
    // every 32-bit v (ceil(2^44 / 7225) * 7225 - 2^44 = 1259 <= 2^12). The
    // multiply takes the even lanes; the odd ones are shifted down first,
    // and their quotients land in place.
    const __m256i reciprocal_7225 = _mm256_set1_epi32(static_cast<int>(2434904643u));
    __m256i h[n], l[n], hh[n], pairs[n], firsts[n];
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) {
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(v[i], reciprocal_7225), 44);
        const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v[i], 32), reciprocal_7225), 12);
        h[i] = _mm256_blend_epi32(even, odd, 0xAA);
    }
    // l and d2 are below 2^16: 16-bit arithmetic, which wraps, gets them
    // right in the low half of each lane.
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) l[i] = _mm256_sub_epi16(v[i], _mm256_mullo_epi16(h[i], _mm256_set1_epi32(7225)));
    if (h_offset != nullptr) {
#pragma GCC unroll 8
        for (unsigned i = 0; i < n; ++i) h[i] = _mm256_add_epi32(h[i], h_offset[i]);
    }
    // h / 85 in single precision: h (below 2^20) is exact there, and 1/85
    // rounds up, so the product is never below the quotient and exceeds it
    // by less than 2^-10, while a quotient that is not whole lies at least
    // 1/85 below the next integer: truncation gives the exact floor.
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i)
        hh[i] = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(h[i]), _mm256_set1_ps(1.0f / 85)));
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) out[i].middle = _mm256_sub_epi16(h[i], _mm256_mullo_epi16(hh[i], _mm256_set1_epi32(85)));
    // x / 85 for x below 2^16: the high half of x * ceil(2^22 / 85), shifted
    // down 6 (ceil(2^22 / 85) * 85 - 2^22 = 21 <= 2^6).
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) {
        pairs[i] = _mm256_or_si256(hh[i], _mm256_slli_epi32(l[i], 16));
        firsts[i] = _mm256_srli_epi16(_mm256_mulhi_epu16(pairs[i], _mm256_set1_epi16(static_cast<short>(0xC0C1))), 6);
    }
    // The compiler would turn the multiply by 85 into four shifts and adds;
    // hidden from it, the constant stays one multiply.
    __m256i k85 = _mm256_set1_epi16(85);
    __asm__("" : "+x"(k85));
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) {
        const __m256i seconds = _mm256_sub_epi16(pairs[i], _mm256_mullo_epi16(firsts[i], k85));
        out[i].four = _mm256_or_si256(firsts[i], _mm256_slli_epi16(seconds, 8));
    }
}

// The group writer's output registers: five per 32 groups (160 characters),
// register r holding characters 32 r to 32 r + 31 of the 32 groups. Its
// 128-bit lane i holds the sixteen characters of chunk c = 2 r + i, which
// begin at digit 16 c % 5 of group 16 c / 5 and end in the fourth group from
// there; the lane converts those four groups, so that its characters are put
// in order by one shuffle of its own digits, and every store is whole.
inline constexpr unsigned WRITER_REGISTERS = 5;
inline constexpr unsigned WRITER_GROUPS = 32;
inline constexpr unsigned chunk_first_group(unsigned chunk) { return chunk * 16 / 5; }

// Each register's two shuffles, from `four` and from `middle`.
struct WriterShuffles {
    alignas(32) std::array<uint8_t, 32> four;
    alignas(32) std::array<uint8_t, 32> middle;
};
inline constexpr auto WRITER_SHUFFLES = [] {
    std::array<WriterShuffles, WRITER_REGISTERS> t{};
    for (unsigned r = 0; r < WRITER_REGISTERS; ++r) {
        for (unsigned i = 0; i < 2; ++i) {
            const unsigned first_digit = (2 * r + i) * 16 % 5;
            for (unsigned k = 0; k < 16; ++k) {
                const unsigned group = (first_digit + k) / 5, digit = (first_digit + k) % 5;
                const auto byte = static_cast<uint8_t>(4 * group + (digit < 2 ? digit : digit - 1));
                t[r].four[16 * i + k] = digit == 2 ? 0x80 : byte;
                t[r].middle[16 * i + k] = digit == 2 ? static_cast<uint8_t>(4 * group) : 0x80;
            }
        }
    }
    return t;
}();

// The four 32-bit words from which each 128-bit lane of register r converts
// its chunk, from b.
QUORZAN_AVX2 inline __m256i register_words(const uint8_t* b, unsigned r) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(b + 4 * chunk_first_group(2 * r + 1)),
                               reinterpret_cast<const __m128i*>(b + 4 * chunk_first_group(2 * r)));
}

// The characters of registers r to r + n - 1, from the 32 groups at s, at
// out; `highest` keeps the largest digit met. With kOffsets, each group's h
// is raised by its own word of offsets, laid out as the groups at s (see
// group_digits).
template <unsigned n, bool kOffsets = false>
QUORZAN_AVX2 inline void write_registers(const uint8_t* s, unsigned r, char* out, __m256i& highest,
                                         const uint8_t* offsets = nullptr) {
    __m256i v[n], digits[n], h_offset[n];
    GroupDigits g[n];
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) v[i] = byte_swap_lanes(register_words(s, r + i));
    if constexpr (kOffsets) {
#pragma GCC unroll 8
        for (unsigned i = 0; i < n; ++i) h_offset[i] = register_words(offsets, r + i);
        group_digits<n>(v, g, h_offset);
    } else {
        group_digits<n>(v, g);
    }
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) {
        const WriterShuffles& order = WRITER_SHUFFLES[r + i];
        digits[i] = _mm256_or_si256(
            _mm256_shuffle_epi8(g[i].four, _mm256_load_si256(reinterpret_cast<const __m256i*>(order.four.data()))),
            _mm256_shuffle_epi8(g[i].middle, _mm256_load_si256(reinterpret_cast<const __m256i*>(order.middle.data()))));
        highest = _mm256_max_epu8(highest, digits[i]);
    }
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) store32(out + 32 * (r + i), digit_chars(digits[i]));
}

// The data-group writer, 32 groups (128 bytes, 160 characters) per step in
// five registers; then the registers that fit in the groups left, and the
// groups from the first one they did not write whole on, by the scalar step
// (which writes again the characters of that group already written).
QUORZAN_AVX2 bool write_data_groups(const uint8_t* s, uint64_t groups, char* out) {
    __m256i highest = _mm256_setzero_si256();
    uint64_t g = 0;
    for (; g + WRITER_GROUPS <= groups; g += WRITER_GROUPS, s += 4 * WRITER_GROUPS, out += 5 * WRITER_GROUPS) {
        __builtin_prefetch(out + WRITE_PREFETCH_BYTES, 1);
        __builtin_prefetch(out + WRITE_PREFETCH_BYTES + 64, 1);
        __builtin_prefetch(out + WRITE_PREFETCH_BYTES + 128, 1);
        write_registers<WRITER_REGISTERS>(s, 0, out, highest);
    }
    unsigned r = 0;
    for (; 32 * (r + 1) <= 5 * (groups - g); ++r) write_registers<1>(s, r, out, highest);
    const uint64_t whole = chunk_first_group(2 * r);
    const bool rest_ok = scalar::write_data_groups(s + 4 * whole, groups - g - whole, out + 5 * whole);
    // A digit above 84 is the one way to a character outside Alphabet-N.
    const __m256i max_digit = _mm256_set1_epi8(84);
    return rest_ok && bits(_mm256_cmpeq_epi8(_mm256_max_epu8(highest, max_digit), max_digit)) == 0xFFFFFFFFu;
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

// The binary walk's facts of the 64 positions from p (reading p[0] to
// p[67]), its tail and fill starts among them from the bytes at p to p + 4
// loaded at once, in place of the masks' shifts: a tail at i has bytes i + 2
// and i, i + 1 or i + 3, i + 4 zero, an OR of them, with an unsigned min for
// the either, zero; a fill has the XORs of each of bytes i to i + 3 with
// the next zero, their OR zero. One min of the two and one compare tell
// both.
QUORZAN_AVX2 inline uint32_t tail_or_fill_bits(const uint8_t* p) {
    const __m256i c0 = load32(p), c1 = load32(p + 1), c2 = load32(p + 2), c3 = load32(p + 3), c4 = load32(p + 4);
    const __m256i tail =
        _mm256_or_si256(c2, _mm256_min_epu8(_mm256_or_si256(c0, c1), _mm256_or_si256(c3, c4)));
    const __m256i fill = _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(c0, c1), _mm256_xor_si256(c1, c2)),
                                         _mm256_or_si256(_mm256_xor_si256(c2, c3), _mm256_xor_si256(c3, c4)));
    return bits(_mm256_cmpeq_epi8(_mm256_min_epu8(tail, fill), _mm256_setzero_si256()));
}

QUORZAN_AVX2 inline BlockFacts block_facts(const uint8_t* p) {
    const __m256i c0 = load32(p), c1 = load32(p + 32);
    const __m256i zero = _mm256_setzero_si256();
    return {uint64_t{tail_or_fill_bits(p)} | uint64_t{tail_or_fill_bits(p + 32)} << 32,
            bits64(_mm256_cmpeq_epi8(c0, load32(p + 1)), _mm256_cmpeq_epi8(c1, load32(p + 33))),
            bits64(_mm256_cmpeq_epi8(c0, zero), _mm256_cmpeq_epi8(c1, zero)),
            bits64(in_range_bytes(c0), in_range_bytes(c1))};
}

// Nonzero when a block of 64 bytes from p (reading p[0] to p[65]) may hold,
// in its facts, the start of a signal or what the block before it needs to
// settle its own positions: three equal bytes at one of its positions, or
// one of its eight aligned words all in 0x09..0x7E (the whole bytes of the
// text masks that first_signal_in_block tests). Tested in registers, with
// no masks made: in random data nearly every block passes here.
QUORZAN_AVX2 inline __m256i block_may_matter(const uint8_t* p) {
    const __m256i c0 = load32(p), c1 = load32(p + 32);
    const __m256i n0 = load32(p + 1), n1 = load32(p + 33);
    const __m256i three_equal = _mm256_or_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(c0, n0), _mm256_cmpeq_epi8(n0, load32(p + 2))),
        _mm256_and_si256(_mm256_cmpeq_epi8(c1, n1), _mm256_cmpeq_epi8(n1, load32(p + 34))));
    const __m256i all_ones = _mm256_cmpeq_epi8(c0, c0);
    const __m256i text_words = _mm256_or_si256(_mm256_cmpeq_epi64(in_range_bytes(c0), all_ones),
                                                _mm256_cmpeq_epi64(in_range_bytes(c1), all_ones));
    return _mm256_or_si256(three_equal, text_words);
}

QUORZAN_AVX2 uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) {
    // A block of 64 positions per step, settled with the next block's facts,
    // which the step after reuses. From the second block on, a block is
    // passed at once when neither it nor the next may matter (see
    // block_may_matter, whose test on the next block stands for the facts
    // the block reads from it); the first is settled at once, as the calls
    // that stop soon (text, binary data) need. All read below l.
    const auto more = [&] { return a + 64 <= v && a + TWO_FACTS_READ_BYTES <= l; };
    if (!more()) return scalar::first_possible_signal(in, a, v, l);
    ByteFacts facts = byte_facts(in + a);
    {
        const ByteFacts next = byte_facts(in + a + 64);
        const uint64_t at = first_signal_in_block(in + a, facts, next);
        if (at < 64) return a + at;
        facts = next;
        a += 64;
    }
    if (more()) {
        bool have_facts = true;  // facts are the block at a's
        __m256i matters = block_may_matter(in + a);
        do {
            _mm_prefetch(reinterpret_cast<const char*>(in + a) + SCAN_PREFETCH_BYTES, _MM_HINT_T0);
            const __m256i next_matters = block_may_matter(in + a + 64);
            const __m256i either = _mm256_or_si256(matters, next_matters);
            matters = next_matters;
            if (_mm256_testz_si256(either, either)) {
                have_facts = false;
            } else {
                if (!have_facts) facts = byte_facts(in + a);
                const ByteFacts next = byte_facts(in + a + 64);
                const uint64_t at = first_signal_in_block(in + a, facts, next);
                if (at < 64) return a + at;
                facts = next;
                have_facts = true;
            }
            a += 64;
        } while (more());
    }
    return scalar::first_possible_signal(in, a, v, l);
}

// ---- The walk over binary data (binary_walk.hpp) ---------------------------

// The walk's runs and signals, collected as the group writer's 32-bit lanes
// and written 32 at a time by its vector step: in binary data a run is one
// or two groups and ends at a tail, and written one by one the groups and
// the signals took a sixth of the walk.
//
// A data group's lane holds its four bytes as they lie in the input. A
// signal's value v lies above 2^32, where 2^32 = 594459 * 7225 + 1021: its
// lane holds u = v - 2^32 + 1021 (below 2^28 + 1021), byte-swapped as a
// group's bytes would be, and its offset lane SIGNAL_H_OFFSET, so that
// u / 7225 + 594459 and u % 7225 are v / 7225 and v % 7225 (a signal's
// first three digits are below 85^3, where the writer's steps are exact).
inline constexpr uint64_t SIGNAL_UNIT_BIAS = (uint64_t{1} << 32) - 1021;
inline constexpr uint32_t SIGNAL_H_OFFSET = 594459;
static_assert(uint64_t{SIGNAL_H_OFFSET} * 7225 + 1021 == uint64_t{1} << 32);

struct PendingLanes {
    static constexpr unsigned LANES = 2 * WRITER_GROUPS;  // room for a step's 32 and the 32 a copy may add
    alignas(32) uint32_t value[LANES];
    alignas(32) uint32_t offset[LANES];
};

// The 32 units first in the lanes, written at out; false when a character
// written is not an Alphabet-N character.
QUORZAN_AVX2 inline bool write_lanes(const PendingLanes& u, char* out) {
    __m256i highest = _mm256_setzero_si256();
    write_registers<WRITER_REGISTERS, true>(reinterpret_cast<const uint8_t*>(u.value), 0, out, highest,
                                            reinterpret_cast<const uint8_t*>(u.offset));
    const __m256i max_digit = _mm256_set1_epi8(84);
    return bits(_mm256_cmpeq_epi8(_mm256_max_epu8(highest, max_digit), max_digit)) == 0xFFFFFFFFu;
}

// Up to 32 - n groups join the n units collected in the lanes, 8 at a time.
QUORZAN_AVX2 inline void collect_groups(PendingLanes& lanes, unsigned n, const uint8_t* s, unsigned groups) {
    for (unsigned g = 0; g < groups; g += 8) {
        store32(lanes.value + n + g, load32(s + 4 * g));
        store32(lanes.offset + n + g, _mm256_setzero_si256());
    }
}

struct CollectedRun {
    unsigned n;    // units collected after the run
    bool members;  // every character written is an Alphabet-N character
};

// A longer run's groups after the n units collected, whose text ends at
// out: the first up to the next 32, written with them, then whole steps of
// 32 written straight from the input, then the rest collected (so that no
// run ends in the scalar writer).
[[gnu::noinline]] QUORZAN_AVX2 CollectedRun collect_run(PendingLanes& lanes, unsigned n, const uint8_t* s,
                                                        uint64_t groups, char* out) {
    bool ok = true;
    if (n > 0) {
        const auto take = static_cast<unsigned>(std::min<uint64_t>(groups, WRITER_GROUPS - n));
        collect_groups(lanes, n, s, take);
        if (n + take < WRITER_GROUPS) return {n + take, true};
        ok = write_lanes(lanes, out - 5 * n);
        out += 5 * take;
        s += 4 * take;
        groups -= take;
    }
    const uint64_t whole = groups & ~uint64_t{WRITER_GROUPS - 1};
    if (whole > 0) ok &= write_data_groups(s, whole, out);
    collect_groups(lanes, 0, s + 4 * whole, static_cast<unsigned>(groups - whole));
    return {static_cast<unsigned>(groups - whole), ok};
}

// The walk's steps, with the units collected (n of them, whose characters
// end where the walk's text does) kept here: as a record of their own, the
// count was stored and loaded again around every lane stored.
struct WalkSteps {
    PendingLanes* lanes;
    mutable unsigned n = 0;
    mutable bool members = true;

    // Writes the units collected, whose text ends at out; after it none are.
    QUORZAN_AVX2 void flush(char* out) const {
        if (n == 0) return;
        for (unsigned i = n & ~7u; i < WRITER_GROUPS; i += 8) {
            // The lanes past the units (in the first register past them,
            // those of the units too, kept) become zero groups: they may
            // never have been written, or hold a stale signal's offset that
            // would raise a stale group's digits out of range.
            const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                                                    _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i)),
                                                                     _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
            for (uint32_t* const lane : {lanes->value + i, lanes->offset + i})
                _mm256_store_si256(reinterpret_cast<__m256i*>(lane),
                                   _mm256_maskload_epi32(reinterpret_cast<const int*>(lane), keep));
        }
        // Nothing is written past the units' characters: the walk's text
        // ends there.
        char text[5 * WRITER_GROUPS];
        members &= write_lanes(*lanes, text);
        std::memcpy(out - 5 * n, text, 5 * n);
        n = 0;
    }

    QUORZAN_AVX2 ByteFacts facts(const uint8_t* p) const { return byte_facts(p); }
    QUORZAN_AVX2 BlockFacts block_facts(const uint8_t* p) const { return kernels::block_facts(p); }
    QUORZAN_AVX2 uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) const {
        return kernels::first_possible_signal(in, a, v, l);
    }
    // The groups of a longer run join the units collected too (see
    // collect_run), out of line: the steps' own count is passed and taken
    // back by value, so that the walk keeps it in a register, where a call
    // given the steps themselves kept it in memory.
    [[gnu::always_inline]] QUORZAN_AVX2 bool write_groups(const uint8_t* s, uint64_t groups, char* out) const {
        const CollectedRun run = collect_run(*lanes, n, s, groups, out);
        n = run.n;
        return run.members;
    }
    // Up to 15 groups and the signal join the units collected: their bytes
    // in one or two copies of 32 (read within the input: the walk's reads
    // reach further), the signal's lane after them; every 32 units are
    // written by the vector step.
    QUORZAN_AVX2 bool write_run_and_signal(const uint8_t* s, unsigned groups, uint64_t value, char* out) const {
        uint32_t* const at = lanes->value + n;
        uint32_t* const offsets = lanes->offset + n;
        store32(at, load32(s));
        store32(offsets, _mm256_setzero_si256());
        if (groups >= 8) {
            store32(at + 8, load32(s + 32));
            store32(offsets + 8, _mm256_setzero_si256());
        }
        at[groups] = __builtin_bswap32(static_cast<uint32_t>(value - SIGNAL_UNIT_BIAS));
        offsets[groups] = SIGNAL_H_OFFSET;
        const unsigned was = n;
        n += groups + 1;
        if (n >= WRITER_GROUPS) {
            const bool ok = write_lanes(*lanes, out - 5 * was);
            n -= WRITER_GROUPS;
            for (unsigned i = 0; i < 16; i += 8) {
                store32(lanes->value + i, load32(lanes->value + WRITER_GROUPS + i));
                store32(lanes->offset + i, load32(lanes->offset + WRITER_GROUPS + i));
            }
            return ok;
        }
        return true;
    }
};

QUORZAN_AVX2 BinaryWalk walk_binary(const uint8_t* in, uint64_t l, uint64_t v, uint64_t p, uint64_t r, char* out,
                                    const char* out_end) {
    PendingLanes lanes;  // every lane read is written first (see flush)
    const WalkSteps steps{&lanes};
    BinaryWalk w = walk_binary_with(steps, in, l, v, p, r, out, out_end);
    steps.flush(w.out);
    w.members &= steps.members;
    return w;
}

// Membership of 32 bytes in the set given by its rows (see tables.hpp): two
// sixteen-entry shuffles, one by each nibble; a member has a nonzero AND.
QUORZAN_AVX2 inline __m256i non_members(__m256i c, __m256i rows, __m256i high_bit) {
    const __m256i low = _mm256_and_si256(c, _mm256_set1_epi8(0x0F));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), _mm256_set1_epi8(0x0F));
    const __m256i hit = _mm256_and_si256(_mm256_shuffle_epi8(rows, low), _mm256_shuffle_epi8(high_bit, high));
    return _mm256_cmpeq_epi8(hit, _mm256_setzero_si256());
}

// The same, from the nibbles.
QUORZAN_AVX2 inline __m256i non_members_by_nibbles(__m256i lo, __m256i hi, __m256i rows, __m256i high_bit) {
    const __m256i hit = _mm256_and_si256(_mm256_shuffle_epi8(rows, lo), _mm256_shuffle_epi8(high_bit, hi));
    return _mm256_cmpeq_epi8(hit, _mm256_setzero_si256());
}

// The rows in a register. Each is read on its own: the planner has just
// stored them as two words, and one 16-byte load across both would wait
// for the stores to drain instead of taking their values.
QUORZAN_AVX2 inline __m256i known_rows(const KnownClasses& known) {
    const __m128i lo = _mm_cvtsi64_si128(static_cast<long long>(known.row_lo));
    return _mm256_broadcastsi128_si256(_mm_insert_epi64(lo, static_cast<long long>(known.row_hi), 1));
}

// The bits of v put, lowest first, on the set bits of m, as pdep does. The
// kernel takes that from tables made with this instead of the instruction,
// which some CPUs with AVX2 (AMD's before Zen 3) run in microcode, hundreds
// of cycles a call.
inline constexpr uint64_t deposit_bits(uint64_t v, uint64_t m) {
    uint64_t out = 0;
    for (; m != 0 && v != 0; m &= m - 1, v >>= 1)
        if (v & 1) out |= m & (~m + 1);
    return out;
}

// The sixteen classes that text brings most (source code and prose: the
// space, LF, quotation marks, brackets, the commonest punctuation), which
// the block step takes for known from the start, so that the first byte of
// each does not stop a block on its way through the one-byte-at-a-time
// path: whether each occurs is gathered by nibbles instead (two pieces of
// eight classes, see common_piece), at a few steps per register. Each adds
// to every profile's need the way a segment's bytes do, and some profile
// carries them all with a few more reserved bytes.
inline constexpr char COMMON_BYTES[] = " \n().,_:='\"#[]-\\";
inline constexpr size_t COMMON_COUNT = sizeof COMMON_BYTES - 1;
static_assert(COMMON_COUNT == 16);
// Their classes; common class i (in class order) is bit i & 7 of piece i >> 3.
inline constexpr uint64_t COMMON_CLASSES = [] {
    uint64_t m = 0;
    for (size_t i = 0; i < COMMON_COUNT; ++i) m |= detail::CLASS_BIT[static_cast<uint8_t>(COMMON_BYTES[i])];
    return m;
}();
static_assert(std::popcount(COMMON_CLASSES) == COMMON_COUNT && (COMMON_CLASSES & (1ull | detail::NON_TEXT_CLASS)) == 0);
inline constexpr uint64_t PLAIN = uint64_t{1} << detail::CLASS_PLAIN;
static_assert(detail::carrying_profiles(COMMON_CLASSES | PLAIN) != 0);
struct CommonTables {
    // Both lanes alike, so that each is one load of a register.
    alignas(32) std::array<std::array<uint8_t, 32>, 2> low, high;
    std::array<uint8_t, 64> byte_of_class;  // the byte of each common class
    uint64_t row_lo, row_hi;                // all of them known
    // The classes of the common classes i (bits of v) of each piece.
    std::array<std::array<uint64_t, 256>, 2> classes;
};
inline constexpr CommonTables COMMON = [] {
    CommonTables t{};
    unsigned i = 0;
    for (unsigned c = 0; c < 64; ++c) {
        if (((COMMON_CLASSES >> c) & 1) == 0) continue;
        for (int b = 0; b < 128; ++b) {
            if (detail::CLASS[b] != c) continue;
            for (unsigned lane = 0; lane < 32; lane += 16) {
                auto& low = t.low[i >> 3][lane + (b & 15)];
                auto& high = t.high[i >> 3][lane + (b >> 4)];
                low = static_cast<uint8_t>(low | 1u << (i & 7));
                high = static_cast<uint8_t>(high | 1u << (i & 7));
            }
            t.byte_of_class[c] = static_cast<uint8_t>(b);
            t.row_lo |= detail::KNOWN_ROW_BIT[0][b];
            t.row_hi |= detail::KNOWN_ROW_BIT[1][b];
        }
        ++i;
    }
    for (unsigned piece = 0; piece < 2; ++piece)
        for (uint64_t v = 0; v < 256; ++v) t.classes[piece][v] = deposit_bits(v << (8 * piece), COMMON_CLASSES);
    return t;
}();

// The common classes of a register's bytes, as two pieces: the AND of a
// lookup by each nibble has bit i & 7 of piece i >> 3 set exactly where the
// byte is common byte i (each class being one byte); a lane whose lo has
// its top bit set gives nothing.
QUORZAN_AVX2 inline __m256i common_piece(unsigned g, __m256i lo, __m256i hi) {
    return _mm256_and_si256(_mm256_shuffle_epi8(load32(COMMON.low[g].data()), lo),
                            _mm256_shuffle_epi8(load32(COMMON.high[g].data()), hi));
}

// The common classes the two pieces hold somewhere in their lanes, as
// classes: common class i is the i-th class of COMMON_CLASSES.
QUORZAN_AVX2 inline uint64_t common_classes_in(__m256i p0, __m256i p1) {
    __m256i x = _mm256_or_si256(_mm256_unpacklo_epi8(p0, p1), _mm256_unpackhi_epi8(p0, p1));  // 16-bit pairs
    __m128i y = _mm_or_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    y = _mm_or_si128(y, _mm_unpackhi_epi64(y, y));
    uint64_t v = static_cast<uint64_t>(_mm_cvtsi128_si64(y));
    v |= v >> 32;
    v |= v >> 16;
    return COMMON.classes[0][v & 0xFF] | COMMON.classes[1][(v >> 8) & 0xFF];
}

// The classes and row bits of the common classes in `found` (bits of
// COMMON_CLASSES), joined to `to`.
QUORZAN_AVX2 inline void add_common(uint64_t found, KnownClasses& to) {
    for (uint64_t x = found & COMMON_CLASSES; x; x &= x - 1) {
        const uint8_t b = COMMON.byte_of_class[static_cast<size_t>(std::countr_zero(x))];
        to.row_lo |= detail::KNOWN_ROW_BIT[0][b];
        to.row_hi |= detail::KNOWN_ROW_BIT[1][b];
    }
    to.seen |= found;
}

// 0x80 from byte 64 on: loaded from 64 - k, 0x80 in a register's lanes from
// k on.
alignas(64) inline constexpr std::array<uint8_t, 128> LANES_FROM = [] {
    std::array<uint8_t, 128> t{};
    for (size_t i = 64; i < t.size(); ++i) t[i] = 0x80;
    return t;
}();

// The common classes of a block's bytes before byte `end` (at most
// KNOWN_BLOCK_BYTES), where the segment ends, into met0 and met1.
QUORZAN_AVX2 inline void add_common_before(uint64_t end, __m256i lo0, __m256i hi0, __m256i lo1, __m256i hi1,
                                           __m256i& met0, __m256i& met1) {
    const __m256i before0 = _mm256_or_si256(lo0, load32(LANES_FROM.data() + 64 - end));
    const __m256i before1 = _mm256_or_si256(lo1, load32(LANES_FROM.data() + 96 - end));
    met0 = _mm256_or_si256(met0, _mm256_or_si256(common_piece(0, before0, hi0), common_piece(0, before1, hi1)));
    met1 = _mm256_or_si256(met1, _mm256_or_si256(common_piece(1, before0, hi0), common_piece(1, before1, hi1)));
}

// The block step, with the common classes taken for known (see
// COMMON_BYTES) and found by nibbles: a block stops on its way only for a
// byte of another class not met yet, or a run. The profiles are asked about
// the classes met with every common class added, at the start and at each
// new class (a set that some profile carries, so does every part of it, so
// a common byte never needs asking); when none carries them, the common
// classes really met before the block are made known, with their bytes,
// and the blocks from there are taken one at a time. A non-text byte, which
// no profile carries, ends the segment where it stands when the profiles
// carry the classes before it. At the end the common classes met join the
// set.
QUORZAN_AVX2 KnownBlockStops take_known_blocks(const uint8_t* s, uint64_t blocks, KnownClasses& known) {
    KnownClasses now = known;
    // The common classes taken for known without having been met, and the
    // rows of the bytes known or taken for known.
    uint64_t assumed = COMMON_CLASSES & ~now.seen;
    KnownClasses assumed_rows{0, COMMON.row_lo, COMMON.row_hi};
    // (Some profile carries the common classes with plain bytes alone.)
    if ((now.seen & ~(COMMON_CLASSES | PLAIN)) != 0 && detail::carrying_profiles(now.seen | assumed) == 0)
        assumed = 0, assumed_rows = {0, 0, 0};
    const auto rows_of = [&](const KnownClasses& k) {
        return KnownClasses{0, k.row_lo | assumed_rows.row_lo, k.row_hi | assumed_rows.row_hi};
    };
    __m256i rows = known_rows(rows_of(now));
    const __m256i high_bit = both_lanes(tables::HIGH_NIBBLE_BIT.data());
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // Bytes 48 to 63 of a block's second register belong to the next block.
    const __m256i past_block = _mm256_setr_epi64x(0, 0, static_cast<long long>(0x8080808080808080ull),
                                                  static_cast<long long>(0x8080808080808080ull));
    __m256i met0 = _mm256_setzero_si256(), met1 = _mm256_setzero_si256();
    for (uint64_t i = 0; i < blocks; ++i, s += KNOWN_BLOCK_BYTES) {
        _mm_prefetch(reinterpret_cast<const char*>(s) + PREFETCH_BYTES, _MM_HINT_T0);
        const __m256i c0 = load32(s), c1 = load32(s + 32);
        const uint64_t equal =
            bits(_mm256_cmpeq_epi8(c0, load32(s + 1))) | uint64_t{bits(_mm256_cmpeq_epi8(c1, load32(s + 33)))} << 32;
        // A shuffle reads the low nibble of its index and gives zero for a
        // top bit set, as the lookups by nibbles want from a byte from 0x80
        // up (their rows have no such byte): the bytes serve as their own
        // low nibbles.
        const __m256i lo0 = c0, hi0 = _mm256_and_si256(_mm256_srli_epi16(c0, 4), nibble);
        const __m256i lo1 = c1, hi1 = _mm256_and_si256(_mm256_srli_epi16(c1, 4), nibble);
        const uint64_t unknown = bits(non_members_by_nibbles(lo0, hi0, rows, high_bit)) |
                                 uint64_t{bits(non_members_by_nibbles(lo1, hi1, rows, high_bit))} << 32;
        KnownBlockStops stops = block_stops(equal, unknown);
        const __m256i in_block1 = _mm256_or_si256(lo1, past_block);
        if ((stops.unknown | stops.runs) == 0) {
            met0 = _mm256_or_si256(met0, _mm256_or_si256(common_piece(0, lo0, hi0), common_piece(0, in_block1, hi1)));
            met1 = _mm256_or_si256(met1, _mm256_or_si256(common_piece(1, lo0, hi0), common_piece(1, in_block1, hi1)));
            continue;
        }
        stops.passed = i;
        const uint64_t first_run = stops.runs & (0 - stops.runs);
        // The unknown bytes are few, so their classes are taken one byte at
        // a time. In a block without a run (all but the last one) they are
        // all taken.
        uint64_t taken = stops.runs == 0 ? stops.unknown : stops.unknown & (first_run - 1);
        if (taken != 0) {
            KnownClasses picked = detail::classes_of_bytes(s, taken);
            uint64_t non_text = 0;
            if (picked.seen & detail::NON_TEXT_CLASS) {
                // The first non-text byte, which is unknown, ends the
                // segment unless a byte before it does: only those count.
                non_text = bits(non_members_by_nibbles(lo0, hi0, both_lanes(tables::TEXT_ROWS.data()), high_bit)) |
                           uint64_t{bits(non_members_by_nibbles(lo1, hi1, both_lanes(tables::TEXT_ROWS.data()),
                                                                high_bit))}
                               << 32;
                non_text = taken & non_text & (0 - (taken & non_text));
                taken &= non_text - 1;
                picked = taken != 0 ? detail::classes_of_bytes(s, taken) : KnownClasses{0, 0, 0};
            }
            const uint64_t grown = now.seen | picked.seen;
            if (grown != now.seen) {
                if (detail::carrying_profiles(grown | assumed) == 0) {
                    if (assumed == 0) {
                        // The segment ends at one of these bytes.
                        known = now;
                        stops.unknown = taken | non_text;
                        return stops;
                    }
                    // The common classes met before this block become known,
                    // and those not met stay taken for known only when the
                    // profiles carry them with the rest and fewer are left
                    // (so that this ends); then this block again.
                    add_common(common_classes_in(met0, met1) & assumed, now);
                    const uint64_t before = assumed;
                    assumed &= ~now.seen;
                    if (assumed == before || detail::carrying_profiles(grown | now.seen | assumed) == 0) assumed = 0;
                    assumed_rows = {0, 0, 0};
                    add_common(assumed, assumed_rows);
                    rows = known_rows(rows_of(now));
                    --i;
                    s -= KNOWN_BLOCK_BYTES;
                    continue;
                }
                now = {grown, now.row_lo | picked.row_lo, now.row_hi | picked.row_hi};
                rows = known_rows(rows_of(now));
            }
            if (non_text != 0) {
                add_common_before(static_cast<uint64_t>(std::countr_zero(non_text)), lo0, hi0, in_block1, hi1, met0,
                                  met1);
                now.seen |= common_classes_in(met0, met1);
                known = now;
                stops.unknown = non_text;
                return stops;
            }
        }
        if (stops.runs != 0) {
            add_common_before(static_cast<uint64_t>(std::countr_zero(stops.runs)), lo0, hi0, in_block1, hi1, met0,
                              met1);
            now.seen |= common_classes_in(met0, met1);
            known = now;
            stops.unknown = 0;
            return stops;
        }
        met0 = _mm256_or_si256(met0, _mm256_or_si256(common_piece(0, lo0, hi0), common_piece(0, in_block1, hi1)));
        met1 = _mm256_or_si256(met1, _mm256_or_si256(common_piece(1, lo0, hi0), common_piece(1, in_block1, hi1)));
    }
    now.seen |= common_classes_in(met0, met1);
    known = now;
    return {blocks, 0, 0};
}

// A short stretch of a segment, 1 to 31 bytes: loaded twice, from its
// start and up to its end (overlapping), so that every lane holds one of
// its bytes, and stored back the same way. Nothing outside it is read or
// written.
QUORZAN_AVX2 inline __m256i load_short(const uint8_t* s, uint64_t n) {
    if (n >= 16)
        return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s + n - 16), reinterpret_cast<const __m128i*>(s));
    if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        return _mm256_broadcastsi128_si256(_mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head)));
    }
    if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        return _mm256_set1_epi64x(static_cast<long long>(uint64_t{tail} << 32 | head));
    }
    return _mm256_set1_epi32(
        static_cast<int>(s[0] | uint32_t{s[n / 2]} << 8 | uint32_t{s[n - 1]} << 16 | uint32_t{s[n - 1]} << 24));
}

QUORZAN_AVX2 inline void store_short(uint8_t* out, uint64_t n, __m256i b) {
    const __m128i low = _mm256_castsi256_si128(b);
    if (n >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), _mm256_extracti128_si256(b, 1));
    } else if (n >= 8) {
        const auto head = static_cast<uint64_t>(_mm_cvtsi128_si64(low));
        const auto tail = static_cast<uint64_t>(_mm_extract_epi64(low, 1));
        std::memcpy(out, &head, 8);
        std::memcpy(out + n - 8, &tail, 8);
    } else if (n >= 4) {
        const auto both = static_cast<uint64_t>(_mm_cvtsi128_si64(low));
        const auto head = static_cast<uint32_t>(both), tail = static_cast<uint32_t>(both >> 32);
        std::memcpy(out, &head, 4);
        std::memcpy(out + n - 4, &tail, 4);
    } else {
        const auto bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(low));
        out[0] = static_cast<uint8_t>(bytes);
        out[n / 2] = static_cast<uint8_t>(bytes >> 8);
        out[n - 1] = static_cast<uint8_t>(bytes >> 16);
    }
}

// DP segment writing. The map differs from the identity only at the
// reserved bytes, and each of the thirteen has a slot of its own among
// sixteen: slot(c) = (c + SLOT_SHIFT[c >> 4]) mod 16, one shuffle and an
// add per register. A byte is a reserved one when it equals the reserved
// byte of its slot; it then takes the slot's flip, the XOR that turns it
// into its substitute (zero for a reserved byte the mask leaves out). Every
// segment byte is below 0x80 and so is every sum (a shuffle by it reads its
// low four bits), so a register costs the same few steps whatever the mask.
alignas(16) inline constexpr std::array<uint8_t, 16> SLOT_SHIFT = {0, 0, 0, 3, 0, 7, 0, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t slot_sum(uint8_t c) { return static_cast<uint8_t>(c + SLOT_SHIFT[c >> 4]); }
constexpr unsigned reserved_slot(uint8_t c) { return slot_sum(c) & 15u; }
// The reserved byte of each slot; 0x80, which no segment byte is, in the
// three free ones.
alignas(16) inline constexpr std::array<uint8_t, 16> RESERVED_AT_SLOT = [] {
    std::array<uint8_t, 16> t{};
    for (auto& e : t) e = 0x80;
    for (const uint8_t r : R_SET) t[reserved_slot(r)] = r;
    return t;
}();
static_assert([] {
    unsigned used = 0;
    for (const uint8_t r : R_SET) used |= 1u << reserved_slot(r);
    for (unsigned c = 0; c < 0x80; ++c)
        if (slot_sum(static_cast<uint8_t>(c)) >= 0x80) return false;
    return std::popcount(used) == static_cast<int>(R_SET_SIZE);
}());

QUORZAN_AVX2 inline __m256i substituted(__m256i c, __m256i shift, __m256i reserved_at, __m256i flips) {
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(c, 4), _mm256_set1_epi8(0x0F));
    const __m256i slot = _mm256_add_epi8(c, _mm256_shuffle_epi8(shift, high));
    const __m256i reserved = _mm256_cmpeq_epi8(c, _mm256_shuffle_epi8(reserved_at, slot));
    return _mm256_xor_si256(c, _mm256_and_si256(reserved, _mm256_shuffle_epi8(flips, slot)));
}

// Each profile's characters in sixteen bytes, for a shuffle to pick from.
alignas(16) inline constexpr std::array<std::array<uint8_t, 16>, NUM_PROFILES> PROFILE_CHARS = [] {
    std::array<std::array<uint8_t, 16>, NUM_PROFILES> t{};
    for (size_t q = 0; q < NUM_PROFILES; ++q)
        for (size_t i = 0; i < PROFILE_SIZE; ++i) t[q][i] = static_cast<uint8_t>(PROFILES[q][i]);
    return t;
}();
// For each slot the mask bit of its reserved byte (0x80 for the free slots,
// which a shuffle reads as zero).
alignas(16) inline constexpr std::array<uint8_t, 16> MASK_BIT_AT_SLOT = [] {
    std::array<uint8_t, 16> t{};
    for (auto& e : t) e = 0x80;
    for (size_t k = 0; k < R_SET_SIZE; ++k) t[reserved_slot(R_SET[k])] = static_cast<uint8_t>(k);
    return t;
}();

// Each bit of an 8-bit value spread to the lowest bit of its byte.
inline constexpr auto BIT_TO_BYTE = [] {
    std::array<uint64_t, 256> t{};
    for (uint64_t v = 0; v < 256; ++v) t[v] = deposit_bits(v, 0x0101010101010101ull);
    return t;
}();

// The flips of a profile and mask by slot, without a branch on the mask:
// the reserved byte of mask bit k takes the profile's character at the
// number of mask bits below k. Spread one mask bit to a byte (a table), the
// bits below each byte are a product's bytes (their sums stay below 256),
// and a shuffle of the profile's characters by those counts gives the
// substitutes (none, where the byte's top bit is set).
QUORZAN_AVX2 inline __m256i substitution_flips(uint32_t profile, uint32_t mask) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    const uint64_t bits_lo = BIT_TO_BYTE[mask & 0xFF], bits_hi = BIT_TO_BYTE[(mask >> 8) & 0xFF];
    // Counts of the bits below each byte: the inclusive sums less the byte.
    const uint64_t below_lo = bits_lo * ones - bits_lo;
    const uint64_t below_hi = bits_hi * ones - bits_hi + ones * ((bits_lo * ones) >> 56);
    const __m128i pick = _mm_set_epi64x(static_cast<long long>(below_hi | (~bits_hi & ones) << 7),
                                        static_cast<long long>(below_lo | (~bits_lo & ones) << 7));
    const __m128i taken =
        _mm_set_epi64x(static_cast<long long>(bits_hi * 0xFF), static_cast<long long>(bits_lo * 0xFF));
    const __m128i substitutes =
        _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(PROFILE_CHARS[profile].data())), pick);
    const __m128i by_bit = _mm_and_si128(
        _mm_xor_si128(substitutes, _mm_load_si128(reinterpret_cast<const __m128i*>(tables::R_SET_LANES.data()))), taken);
    return _mm256_broadcastsi128_si256(
        _mm_shuffle_epi8(by_bit, _mm_load_si128(reinterpret_cast<const __m128i*>(MASK_BIT_AT_SLOT.data()))));
}

QUORZAN_AVX2 void map_segment_bytes(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, char* out) {
    // The flips are made in registers, not stored as a table (see
    // map_segment_bytes in kernels.hpp).
    const __m256i flips = substitution_flips(profile, mask);
    const __m256i shift = both_lanes(SLOT_SHIFT.data());
    const __m256i reserved_at = both_lanes(RESERVED_AT_SLOT.data());
    uint64_t i = 0;
    for (; i + 32 <= n; i += 32) store32(out + i, substituted(load32(s + i), shift, reserved_at, flips));
    // The last bytes: a register ending at the segment's end, or the short
    // segment's bytes (see load_short).
    if (i < n) {
        if (n >= 32)
            store32(out + n - 32, substituted(load32(s + n - 32), shift, reserved_at, flips));
        else
            store_short(reinterpret_cast<uint8_t*>(out), n,
                        substituted(load_short(s, n), shift, reserved_at, flips));
    }
}

QUORZAN_AVX2 bool all_alphabet_n(const char* s, size_t n) {
    const __m256i rows = both_lanes(tables::ALPHABET_ROWS.data());
    const __m256i high_bit = both_lanes(tables::HIGH_NIBBLE_BIT.data());
    __m256i outside = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) outside = _mm256_or_si256(outside, non_members(load32(s + i), rows, high_bit));
    // The last bytes: a register ending at the text's end, or the short
    // text's bytes, each lane one of them (see load_short). Short texts are
    // the encoder's checks of a few groups, where a byte-at-a-time loop cost
    // more than the whole call's codec work.
    if (i < n) {
        const __m256i last = n >= 32 ? load32(s + n - 32) : load_short(reinterpret_cast<const uint8_t*>(s), n);
        outside = _mm256_or_si256(outside, non_members(last, rows, high_bit));
    }
    return _mm256_testz_si256(outside, outside);
}

// ---------------------------------------------------------------- decoder

inline constexpr size_t SHORT_RUN_GROUPS = 4;

// _mm256_blendv_epi8 (b where the mask byte's top bit is set, a elsewhere),
// kept from the compiler: it sees the blend as a select on mask < 0 and
// would compare each mask made by doubling with zero first.
QUORZAN_AVX2 inline __m256i blend_by_top_bit(__m256i a, __m256i b, __m256i mask) {
    __m256i r;
    __asm__("vpblendvb %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(mask));
    return r;
}

// Character -> digit for the 32 characters of each of n registers, a byte
// with its top bit set for one outside Alphabet-N: the shuffles of rows 2
// to 7 by c itself (its low nibble) are chosen between by c's bits 4, 5 and
// 6 in turn, three levels of blends, each bit moved to the top by doubling
// c; rows 0 and 1, the control characters, read as outside. The rows hold
// each digit XOR 0x80 and 0x7F for a non-member, and the final XOR gives
// the digit back, 0xFF for a non-member, and 0x80 for a character from 0x80
// up, which every shuffle reads as 0. The registers go side by side (see
// group_digits).
template <unsigned n>
QUORZAN_AVX2 inline void char_digits(const __m256i* c, __m256i* d) {
    const auto& rows = tables::DIGIT_XOR_80_BY_HIGH_NIBBLE;
    const __m256i row_2 = both_lanes(rows[2].data()), row_3 = both_lanes(rows[3].data()),
                  row_4 = both_lanes(rows[4].data()), row_5 = both_lanes(rows[5].data()),
                  row_6 = both_lanes(rows[6].data()), row_7 = both_lanes(rows[7].data());
    const __m256i outside = _mm256_set1_epi8(0x7F);
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) {
        const __m256i bit_6 = _mm256_add_epi8(c[i], c[i]);
        const __m256i bit_5 = _mm256_add_epi8(bit_6, bit_6);
        const __m256i bit_4 = _mm256_add_epi8(bit_5, bit_5);
        const __m256i rows_23 =
            blend_by_top_bit(_mm256_shuffle_epi8(row_2, c[i]), _mm256_shuffle_epi8(row_3, c[i]), bit_4);
        const __m256i rows_45 =
            blend_by_top_bit(_mm256_shuffle_epi8(row_4, c[i]), _mm256_shuffle_epi8(row_5, c[i]), bit_4);
        const __m256i rows_67 =
            blend_by_top_bit(_mm256_shuffle_epi8(row_6, c[i]), _mm256_shuffle_epi8(row_7, c[i]), bit_4);
        const __m256i rows_0123 = blend_by_top_bit(outside, rows_23, bit_5);
        const __m256i rows_4567 = blend_by_top_bit(rows_45, rows_67, bit_5);
        d[i] = _mm256_xor_si256(blend_by_top_bit(rows_0123, rows_4567, bit_6),
                                _mm256_set1_epi8(static_cast<char>(0x80)));
    }
}

// The group batch's step, 6 groups (30 characters, 24 bytes) per register,
// n registers side by side: three groups per 128-bit lane (characters 0 to
// 14 and 15 to 29, of registers that hold characters -1 to 30). Each
// group's first four digits go to one 32-bit lane and its fifth to the low
// byte of the same lane of another register; two multiply-adds give
// w = (85 d0 + d1) * 7225 + 85 d2 + d3 and the value is 85 w + d4.
// Register i's 24 bytes go to bytes[i], twelve in the low bytes of each
// 128-bit lane (see store_lane_groups).
// Returns false when some group may not be a data group of Alphabet-N
// characters: a digit with its top bit set, or w of 50529027 or more (as
// 2^32 - 1 = 85 * 50529027, every signal has one, and so have the 85 data
// values from 2^32 - 85 on): convert_groups gives the top bits of those
// tests, read_groups their verdict. read_groups reads text[-1]: the caller
// has read groups before text.
template <unsigned n>
QUORZAN_AVX2 inline __m256i convert_groups(const __m256i* c, __m256i* bytes) {
    const __m256i first_four_of = _mm256_setr_epi8(1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 3,
                                                   5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1);
    const __m256i fifth_of = _mm256_setr_epi8(5, -1, -1, -1, 10, -1, -1, -1, 15, -1, -1, -1, -1, -1, -1, -1, 4, -1, -1,
                                              -1, 9, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pair_weights = _mm256_set1_epi16(0x0155);      // bytes 85, 1
    const __m256i quad_weights = _mm256_set1_epi32(0x00011C39);  // words 7225, 1
    __m256i d[n];
    char_digits<n>(c, d);
    // Top bits of digits and of large w, together. The characters read with
    // a register that belong to no group of it, the one before and the one
    // after, are characters of the batch: the one before is a data group's,
    // the one past the step's last group can only send a step of data groups
    // to the exact steps. Lanes 3 and 7 hold no group: w is 0 there.
    __m256i digits = d[0], largest = _mm256_setzero_si256();
    // The compiler would turn the multiply by 85 into two shifts and two
    // adds; the shifts share their ports with the step's many shuffles, and
    // the one multiply, hidden from it, runs faster (7.4 -> 8.4 GB/s in
    // cache).
    __m256i k85 = _mm256_set1_epi32(85);
    __asm__("" : "+x"(k85));
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) {
        const __m256i w = _mm256_madd_epi16(
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(d[i], first_four_of), pair_weights), quad_weights);
        if (i > 0) digits = _mm256_or_si256(digits, d[i]);
        largest = _mm256_max_epu32(largest, w);
        const __m256i value =
            _mm256_add_epi32(_mm256_mullo_epi32(w, k85), _mm256_shuffle_epi8(d[i], fifth_of));
        bytes[i] = byte_swap_lanes(value);
    }
    return _mm256_or_si256(digits, _mm256_cmpgt_epi32(largest, _mm256_set1_epi32(50529026)));
}

// The 24 bytes of a register convert_groups made, twelve in the low bytes
// of each 128-bit lane: two 16-byte stores, the second over the first's
// last four (28 bytes written).
QUORZAN_AVX2 inline void store_lane_groups(uint8_t* out, __m256i bytes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(bytes, 1));
}

template <unsigned n>
QUORZAN_AVX2 inline bool read_groups(const uint8_t* text, __m256i* bytes) {
    // One load from the character before the register's: lane 0 holds
    // characters -1 to 14, lane 1 characters 15 to 30.
    __m256i c[n];
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) c[i] = load32(text + 30 * i - 1);
    return _mm256_movemask_epi8(convert_groups<n>(c, bytes)) == 0;
}

// The group batch. A short run (binary data: signals every few groups) is
// read by the scalar step, whose loop exits where the run ends without a
// wasted block; only a run longer than that goes on, `registers` registers
// of six groups a step, and the rest of it one register a step. A step
// whose groups may not all be data groups is read again by the scalar step,
// which finds where they end.
template <unsigned registers>
QUORZAN_AVX2 inline size_t read_steps(const uint8_t* text, size_t groups, uint8_t* out) {
    constexpr unsigned step = 6 * registers;
    size_t done = 0;
    // Two groups more than a step left: the last register's 28 bytes stored
    // and its 31 characters read then stay inside the batch.
    for (; done + step + 2 <= groups; done += step, text += 5 * step, out += 4 * step) {
        _mm_prefetch(reinterpret_cast<const char*>(text) + PREFETCH_BYTES, _MM_HINT_T0);
        __m256i bytes[registers];
        const bool all_data = read_groups<registers>(text, bytes);
        for (unsigned i = 0; i < registers; ++i) store_lane_groups(out + 24 * i, bytes[i]);
        if (!all_data) [[unlikely]] {
            const size_t data = scalar::read_data_groups(text, step, out);
            if (data < step) return done + data;
        }
    }
    return done;
}

// The digits of six groups in a register (char_digits of c, in d), each
// group's first four digits and its fifth in its 32-bit lane as the two
// shuffles place them, and w, the value of the first four digits
// (85^3 d0 + 85^2 d1 + 85 d2 + d3, by the two multiply-adds): the group's
// value is 85 w + its fifth digit.
struct SixGroupParts {
    __m256i d, first_four, fifth, w;
};
QUORZAN_AVX2 inline SixGroupParts six_group_parts(__m256i c, __m256i first_four_of, __m256i fifth_of) {
    SixGroupParts g;
    char_digits<1>(&c, &g.d);
    g.first_four = _mm256_shuffle_epi8(g.d, first_four_of);
    g.fifth = _mm256_shuffle_epi8(g.d, fifth_of);
    g.w = _mm256_madd_epi16(_mm256_maddubs_epi16(g.first_four, _mm256_set1_epi16(0x0155)),
                            _mm256_set1_epi32(0x00011C39));
    return g;
}

// Six groups at text, three per 128-bit lane (characters 0 to 14 and 15 to
// 29, one load each; reads 31 characters), converted as read_groups
// converts them: their 24 bytes in the low bytes of `bytes`, data or not,
// and one bit per group, from bit 0, set for a data group made of
// Alphabet-N characters. The value is a data value exactly when
// w + min(d4, 1) <= 50529027; lanes 3 and 7 hold no group.
QUORZAN_AVX2 inline unsigned six_data_groups(const uint8_t* text, __m256i& bytes) {
    const __m256i first_four_of = _mm256_setr_epi8(0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1, 0, 1, 2, 3,
                                                   5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1);
    const __m256i fifth_of = _mm256_setr_epi8(4, -1, -1, -1, 9, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1, 4, -1, -1,
                                              -1, 9, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const __m256i c =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(text + 15), reinterpret_cast<const __m128i*>(text));
    const auto [d, first_four, fifth, w] = six_group_parts(c, first_four_of, fifth_of);
    const __m256i value = _mm256_add_epi32(_mm256_mullo_epi32(w, _mm256_set1_epi32(85)), fifth);
    bytes = _mm256_permutevar8x32_epi32(byte_swap_lanes(value), pack);
    const __m256i non_members = _mm256_and_si256(_mm256_or_si256(first_four, fifth),
                                                 _mm256_set1_epi32(static_cast<int>(0x80808080u)));
    const __m256i signal = _mm256_cmpgt_epi32(_mm256_add_epi32(w, _mm256_min_epu8(fifth, _mm256_set1_epi32(1))),
                                              _mm256_set1_epi32(50529027));
    const __m256i member = _mm256_cmpeq_epi32(non_members, _mm256_setzero_si256());
    const __m256i good = _mm256_andnot_si256(signal, member);
    const auto lanes = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(good)));
    return (lanes & 7) | (lanes >> 4 & 7) << 3;
}

// One step of six groups that says exactly which are data groups of
// Alphabet-N characters: returns how many lead, having written their bytes
// (32 bytes written), and 6 when all are. For the first steps of a run,
// which in binary data ends soon: read_groups' test, then the scalar step
// over its groups, would cost more there.
QUORZAN_AVX2 inline unsigned read_six_groups_exactly(const uint8_t* text, uint8_t* out) {
    __m256i bytes;
    const unsigned stop = ~six_data_groups(text, bytes) & 0x3F;
    store32(out, bytes);
    return stop ? static_cast<unsigned>(__builtin_ctz(stop)) : 6;
}

inline constexpr unsigned READER_REGISTERS = 4;
// The exact steps a run goes through before the wide ones.
inline constexpr unsigned EXACT_STEPS = 2;

// A long run's groups after its exact steps: kept out of line, so that the
// short runs' calls do not set up the wide steps' registers.
[[gnu::noinline]] QUORZAN_AVX2 size_t read_long_run(const uint8_t* text, size_t groups, uint8_t* out) {
    size_t done = read_steps<READER_REGISTERS>(text, groups, out);
    // With a wide step's groups still left, the wide steps found the end of
    // the data groups.
    if (groups - done >= 6 * READER_REGISTERS + 2) return done;
    while (done + 8 <= groups) {
        const unsigned data = read_six_groups_exactly(text + 5 * done, out + 4 * done);
        done += data;
        if (data < 6) return done;
    }
    return done + scalar::read_data_groups(text + 5 * done, groups - done, out + 4 * done);
}

QUORZAN_AVX2 size_t read_data_groups(const uint8_t* text, size_t groups, uint8_t* out) {
    size_t done = scalar::read_data_groups(text, groups < SHORT_RUN_GROUPS ? groups : SHORT_RUN_GROUPS, out);
    if (done < SHORT_RUN_GROUPS) return done;
    // Eight groups left, not six: the 32-byte store and the 31 characters
    // read then stay inside the batch.
    for (unsigned k = 0; k < EXACT_STEPS && done + 8 <= groups; ++k) {
        const unsigned data = read_six_groups_exactly(text + 5 * done, out + 4 * done);
        done += data;
        if (data < 6) return done;
    }
    return done + read_long_run(text + 5 * done, groups - done, out + 4 * done);
}

// DP segment reading, 32 characters per register, two registers side by
// side: the segment's map for the characters below 0x80 (valid entries
// below 0x80, invalid ones 0x80) read through rows 2 to 7 only: rows 0 and
// 1 (the control characters) hold no Alphabet-N character and read as
// invalid. Row h is shuffled by c - 16 h, whose top bit is clear for every
// h up to c's high nibble (c below 0x80) and set past it, where the shuffle
// reads 0; the rows hold each entry XOR 0x80 as differences of each row and
// the one before, so that XOR-ing what c reads gives its own row's entry,
// and a character that reads no row comes out 0x80. A character from 0x80
// up brings its own top bit. Each row is built in registers: the base row,
// where the profile's substitutes in use (places below the count) read the
// reserved byte of their place, one shuffle of the reserved bytes in place
// order.
struct SegmentRows {
    __m256i step[8];  // rows 2 to 7
};

template <unsigned n>
QUORZAN_AVX2 inline void segment_bytes(const __m256i* c, const SegmentRows& rows, __m256i* b) {
    __m256i x[n];
    for (unsigned i = 0; i < n; ++i) x[i] = _mm256_set1_epi8(static_cast<char>(0x80));
#pragma GCC unroll 6
    for (int h = 2; h < 8; ++h) {
        const __m256i high = _mm256_set1_epi8(static_cast<char>(h << 4));
#pragma GCC unroll 2
        for (unsigned i = 0; i < n; ++i)
            x[i] = _mm256_xor_si256(x[i], _mm256_shuffle_epi8(rows.step[h], _mm256_sub_epi8(c[i], high)));
    }
    for (unsigned i = 0; i < n; ++i) b[i] = x[i];
}

// The places of an 8-bit value's set bits, lowest first, one a byte, and
// zero bytes after them.
inline constexpr auto SET_BIT_PLACES = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
        for (unsigned k = 0, n = 0; k < 8; ++k)
            if ((v >> k & 1) != 0) t[v] |= uint64_t{k} << (8 * n++);
    return t;
}();

// Shuffle indices that move a register's bytes up by k places: the 16 read
// from BYTES_UP_FROM + 16 - k (0x80, read as zero, below k).
alignas(32) inline constexpr std::array<uint8_t, 32> BYTES_UP_FROM = [] {
    std::array<uint8_t, 32> t{};
    for (unsigned i = 0; i < 32; ++i) t[i] = static_cast<uint8_t>(i < 16 ? 0x80 : i - 16);
    return t;
}();

// Kept out of line: inlined in the decoder's walk, its registers cost the
// walk's loop more than the call (ELF text 1719 MB/s against 1867).
[[gnu::noinline]] QUORZAN_AVX2 bool read_segment_chars(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask,
                                                       uint8_t* out) {
    // The reserved bytes of the mask in place order: R_SET shuffled by the
    // places of the mask's set bits, those of its low 8 bits from a table,
    // then those of its high bits moved up past them (the bytes past the
    // count are never read). Stored one at a time into a buffer (as when the
    // list's loop lost its branch per bit), the bytes were read back before
    // the stores could pass them on.
    const unsigned low = mask & 0xFF, high = mask >> 8 & 0x1F;
    const auto count_low = static_cast<unsigned>(std::popcount(low));
    const unsigned count = count_low + static_cast<unsigned>(std::popcount(high));
    const __m128i high_places = _mm_shuffle_epi8(
        _mm_add_epi8(_mm_cvtsi64_si128(static_cast<long long>(SET_BIT_PLACES[high])), _mm_set1_epi8(8)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&BYTES_UP_FROM[16 - count_low])));
    const __m128i reserved =
        _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(tables::R_SET_LANES.data())),
                         _mm_or_si128(_mm_cvtsi64_si128(static_cast<long long>(SET_BIT_PLACES[low])), high_places));
    const __m128i used = _mm_set1_epi8(static_cast<char>(count));
    SegmentRows rows;
    __m128i before = _mm_set1_epi8(static_cast<char>(0x80));
    for (int h = 2; h < 8; ++h) {
        const __m128i place = _mm_load_si128(reinterpret_cast<const __m128i*>(&tables::PROFILE_PLACE[profile][16 * h]));
        const __m128i base = _mm_load_si128(reinterpret_cast<const __m128i*>(&tables::SEGMENT_DECODE_BASE[16 * h]));
        const __m128i row = _mm_blendv_epi8(base, _mm_shuffle_epi8(reserved, place), _mm_cmpgt_epi8(used, place));
        rows.step[h] = _mm256_broadcastsi128_si256(_mm_xor_si128(row, before));
        before = row;
    }
    uint32_t invalid = 0;
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i c[2] = {load32(s + i), load32(s + i + 32)};
        __m256i b[2];
        segment_bytes<2>(c, rows, b);
        invalid |= bits(_mm256_or_si256(_mm256_or_si256(b[0], c[0]), _mm256_or_si256(b[1], c[1])));
        store32(out + i, b[0]);
        store32(out + i + 32, b[1]);
    }
    if (i + 32 <= n) {
        const __m256i c = load32(s + i);
        __m256i b;
        segment_bytes<1>(&c, rows, &b);
        invalid |= bits(_mm256_or_si256(b, c));
        store32(out + i, b);
        i += 32;
    }
    if (i < n) {
        // The last characters: a register ending at the segment's end, or
        // the short segment's characters (see load_short).
        const __m256i c = n >= 32 ? load32(s + n - 32) : load_short(s, n);
        __m256i b;
        segment_bytes<1>(&c, rows, &b);
        invalid |= bits(_mm256_or_si256(b, c));
        if (n >= 32)
            store32(out + n - 32, b);
        else
            store_short(out, n, b);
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

// Taken whole (compact_lines.hpp), a line goes 32 bytes at a time, checked
// for whitespace on the way.
struct LineChunks {
    static constexpr size_t CHUNK = 32;
    QUORZAN_AVX2 uint64_t copy_testing(const uint8_t* s, uint8_t* out) const {
        const __m256i c = load32(s);
        store32(out, c);
        return whitespace_bits(c);
    }
};

// Whitespace compaction, without a byte compress. A step of 32 bytes
// stores them at the write position and, where they hold no whitespace,
// keeps them all. Where they hold one line end (one whitespace byte, or
// two together: LF, CRLF), the bytes before it are kept and the next step
// starts after it, at the next line's start, and lines like the ones
// before are taken whole (compact_lines.hpp). Where a step holds two
// whitespace bytes apart, two more overlapping stores put the rest right:
// the bytes after the first stored from where it was, then those after the
// second one further back; with more, it goes a byte at a time, without a
// branch. The last bytes go by the scalar step. Loads stay below text + n
// and stores below out + n, as the write position never passes the read
// position.
QUORZAN_AVX2 size_t compact_whitespace(const uint8_t* text, size_t n, uint8_t* out) {
    size_t k = 0;
    size_t i = 0;
    LineMode lines;
    while (i + 65 <= n) {
        if (take_line(LineChunks{}, lines, text, n, i, out, k)) continue;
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
            lines.other();
            continue;
        }
        const uint32_t m2 = m & (m - 1);
        const unsigned first = _tzcnt_u32(m);
        const unsigned second = m2 != 0 ? _tzcnt_u32(m2) : first + 1;
        if (second == first + 1) {
            // A line's end: go on from the next line's start.
            const size_t at = i + first;
            lines.line_end(at, count, 32);
            k += first;
            i = at + count;
            continue;
        }
        store32(out + k + first, load32(text + i + first + 1));
        store32(out + k + second - 1, load32(text + i + second + 1));
        k += 32 - count;
        i += 32;
        lines.other();
    }
    return k + scalar::compact_whitespace(text + i, n - i, out + k);
}

// ---- The group reader over text in lines -----------------------------------

// Thirty-two bytes from LINE_END_MASK + 32 - m: zero below m, 0xFF from m on
// (m from 0 to 32).
alignas(32) inline constexpr auto LINE_END_MASK = [] {
    std::array<uint8_t, 64> m{};
    for (size_t i = 32; i < 64; ++i) m[i] = 0xFF;
    return m;
}();

// The batch's step over text in lines: each register holds what
// convert_groups reads, characters -1 to 30 of its six groups, those after
// a line end taken from past it: loaded from the line, and again `end`
// bytes on, and blended by a mask that starts at the line end. Lines of 30
// characters or more put at most one line end among a register's groups,
// so each register's places follow from t, the characters before the next
// line end; that is the one chain from register to register, a comparison
// and two conditional moves. The line end passed must be the bytes
// `end_bytes` (little-endian; whitespace): one 16-bit comparison. The
// characters -1 and 30 belong to no group and may be a line end's: the
// verdict leaves them out. A step takes all its groups or none: true when
// all are data groups and every line end it passed is as expected, with r
// and t moved past them.
template <unsigned n>
QUORZAN_AVX2 inline bool read_line_registers(const uint8_t* text, size_t& r_io, size_t& t_io, size_t width,
                                             size_t end, uint32_t end_bytes, __m256i* bytes) {
    const uint32_t end_mask = end == 1 ? 0xFF : 0xFFFF;
    size_t r = r_io, t = t_io;
    uint32_t wrong = 0;
    __m256i c[n];
#pragma GCC unroll 8
    for (unsigned i = 0; i < n; ++i) {
        const bool crosses = t <= 30;
        const uint8_t* s = text + r - 1;
        // Zero below t + 1 (character t), or everywhere when t is 31 or more.
        const size_t mask_at = 31 - std::min<size_t>(t, 31);
        const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(LINE_END_MASK.data() + mask_at));
        c[i] = _mm256_blendv_epi8(load32(s), load32(s + end), after);
        uint16_t at_end;
        std::memcpy(&at_end, text + r + std::min<size_t>(t, 31), 2);
        wrong |= crosses ? (at_end & end_mask) ^ end_bytes : 0;
        r += crosses ? 30 + end : 30;
        t += crosses ? width - 30 : size_t{0} - 30;
    }
    const __m256i groups_only = _mm256_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
    const __m256i doubtful = _mm256_and_si256(convert_groups<n>(c, bytes), groups_only);
    if ((_mm256_movemask_epi8(doubtful) | wrong) != 0) return false;
    r_io = r;
    t_io = t;
    return true;
}

// The registers' places repeat with the lines: every width / gcd(30,
// width) registers, a period, hold the same characters of the same lines.
// A period of at most MAX_LINE_PERIOD registers is worked out once per call
// from read_line_registers' chain, and the steps take each register's
// places from the table instead of the chain's comparisons and conditional
// moves, and a step over lines of 61 or more tests its two line ends at
// most, not one per register (random bytes' text in lines of 76, the reader
// alone against the group batch: 0.80 -> 0.83 in cache, 0.82 -> 0.85 at
// 16 MiB).
//
// One register's places, from `from` (the character before the period's
// first register): it loads from + load (and again `end` bytes on), blends
// by LINE_END_MASK + mask, and tests the two bytes at from + check against
// the line end under the bits `checked` (none where it passes no line end;
// check is then its own first character's place). t: the characters before
// the next line end from its first one, for read_line_registers to go on.
// step_check and step_checked: the same for the (at most two) line ends of
// the step of four registers that starts with this one.
struct LineRegister {
    uint32_t load, mask, check, checked, t, step_check[2], step_checked;
};

inline constexpr size_t MAX_LINE_PERIOD = 128;

// Four registers a step (by the table of a period where there is one),
// then one, while each is all data groups.
QUORZAN_AVX2 ItemWalk read_line_groups(const uint8_t* text, size_t length, size_t a, size_t b, size_t width,
                                       size_t end, uint32_t end_bytes, uint8_t* out, size_t p, size_t room) {
    // A register from r reads r - 1 to r + 32 + end (its line end at r + 32
    // at most); four go on as far as 3 * (30 + end) from a.
    size_t t = b - a;
    if (a == 0) return {a, p};
    // From a line of at most `width` characters before its end the places
    // repeat from the first register on.
    const size_t period = width / std::gcd(size_t{30}, width);
    if (period <= MAX_LINE_PERIOD && t <= width) {
        LineRegister table[MAX_LINE_PERIOD + 4];
        size_t r = 0, u = t;
        for (size_t i = 0; i < period + 4; ++i) {
            const bool crosses = u <= 30;
            LineRegister& e = table[i];
            e.load = static_cast<uint32_t>(r);
            e.mask = static_cast<uint32_t>(31 - std::min<size_t>(u, 31));
            e.check = static_cast<uint32_t>(crosses ? r + 1 + std::min<size_t>(u, 31) : r);
            e.checked = crosses ? (end == 1 ? 0xFF : 0xFFFF) : 0;
            e.t = static_cast<uint32_t>(u);
            r += crosses ? 30 + end : 30;
            u += crosses ? width - 30 : size_t{0} - 30;
        }
        // Lines of 61 characters or more put at most two line ends among a
        // step's groups (three would be two widths apart within its 121
        // places): the step tests those two alone.
        const bool two_ends = width >= 61;
        for (size_t i = 0; i < period; ++i) {
            LineRegister& e = table[i];
            unsigned found = 0;
            e.step_check[0] = e.step_check[1] = e.check;
            e.step_checked = 0;
            for (size_t j = i; j < i + 4; ++j) {
                if (table[j].checked == 0 || found == 2) continue;
                e.step_check[found++] = table[j].check;
                e.step_checked = table[j].checked;
            }
            if (found == 1) e.step_check[1] = e.step_check[0];
        }
        const size_t period_chars = table[period].load;
        const uint8_t* from = text + a - 1;
        size_t k = 0;
        while (length - a >= 4 * 32 + 40 && room - p >= 4 * 24 + 8) {
            _mm_prefetch(reinterpret_cast<const char*>(text + a) + PREFETCH_BYTES, _MM_HINT_T0);
            const LineRegister* e = table + k;
            __m256i c[4], bytes[4];
            uint32_t wrong = 0;
#pragma GCC unroll 4
            for (unsigned i = 0; i < 4; ++i) {
                const uint8_t* s = from + e[i].load;
                const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(LINE_END_MASK.data() + e[i].mask));
                c[i] = _mm256_blendv_epi8(load32(s), load32(s + end), after);
            }
            if (two_ends) {
                uint16_t e0, e1;
                std::memcpy(&e0, from + e->step_check[0], 2);
                std::memcpy(&e1, from + e->step_check[1], 2);
                wrong |= ((e0 ^ end_bytes) | (e1 ^ end_bytes)) & e->step_checked;
            } else {
                for (unsigned i = 0; i < 4; ++i) {
                    uint16_t at_end;
                    std::memcpy(&at_end, from + e[i].check, 2);
                    wrong |= (at_end ^ end_bytes) & e[i].checked;
                }
            }
            const __m256i groups_only = _mm256_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
            const __m256i doubtful = _mm256_and_si256(convert_groups<4>(c, bytes), groups_only);
            for (unsigned i = 0; i < 4; ++i) store_lane_groups(out + p + 24 * i, bytes[i]);
            if ((_mm256_movemask_epi8(doubtful) | wrong) != 0) break;
            p += 4 * 24;
            k += 4;
            for (; k >= period; k -= period) from += period_chars;
            a = static_cast<size_t>(from - text) + 1 + table[k].load;
        }
        t = table[k].t;
    } else {
        while (length - a >= 4 * 32 + 40 && room - p >= 4 * 24 + 8) {
            _mm_prefetch(reinterpret_cast<const char*>(text + a) + PREFETCH_BYTES, _MM_HINT_T0);
            __m256i bytes[4];
            const bool taken = read_line_registers<4>(text, a, t, width, end, end_bytes, bytes);
            for (unsigned i = 0; i < 4; ++i) store_lane_groups(out + p + 24 * i, bytes[i]);
            if (!taken) break;
            p += 4 * 24;
        }
    }
    while (length - a >= 40 && room - p >= 32) {
        __m256i bytes;
        const bool taken = read_line_registers<1>(text, a, t, width, end, end_bytes, &bytes);
        store_lane_groups(out + p, bytes);
        if (!taken) break;
        p += 24;
    }
    return {a, p};
}

// ---- The decoder's walk (item_walk.hpp) ------------------------------------

// The walk's own vector step: six groups converted as six_data_groups
// converts them, their bytes stored at out and at copy (32 bytes each: 24
// and scratch), with less work for the walk's masks. A group with a
// character outside Alphabet-N has bytes FF FF FF FF (no group's value is
// 2^32 + 0xFFFFFFFF), so that the walk takes it for an undefined signal,
// as it does a member group of that value: no second mask of members.
// The groups sit in lanes 1 to 3 and 4 to 6 (lanes 0 and 7 hold none), so
// that the data mask is the lanes' signs shifted by one, not two pieces
// put together; lane 7, whose digits are all zero, gives the four zero
// bytes after them.
QUORZAN_AVX2 inline unsigned six_groups(const uint8_t* text, uint8_t* out, uint8_t* copy) {
    const __m256i first_four_of = _mm256_setr_epi8(-1, -1, -1, -1, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 0, 1, 2, 3,
                                                   5, 6, 7, 8, 10, 11, 12, 13, -1, -1, -1, -1);
    const __m256i fifth_of = _mm256_setr_epi8(-1, -1, -1, -1, 5, -1, -1, -1, 10, -1, -1, -1, 15, -1, -1, -1, 4, -1, -1,
                                              -1, 9, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pack = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    // One load from the character before the groups: lane 0 holds
    // characters -1 to 14, lane 1 characters 15 to 30.
    const auto [d, first_four, fifth, w] = six_group_parts(load32(text - 1), first_four_of, fifth_of);
    // One multiply by 85, hidden from the compiler (see convert_groups).
    __m256i k85 = _mm256_set1_epi32(85);
    __asm__("" : "+x"(k85));
    const __m256i value = _mm256_add_epi32(_mm256_mullo_epi32(w, k85), fifth);
    const __m256i signal = _mm256_cmpgt_epi32(_mm256_add_epi32(w, _mm256_min_epu8(fifth, _mm256_set1_epi32(1))),
                                              _mm256_set1_epi32(50529027));
    __m256i bytes = _mm256_permutevar8x32_epi32(byte_swap_lanes(value), pack);
    auto stops = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(signal)));
    if (_mm256_movemask_epi8(d) != 0) [[unlikely]] {
        // A character outside Alphabet-N among the 32 read (rare: the walk
        // stops at its group): its group marked.
        const __m256i member = _mm256_cmpeq_epi32(
            _mm256_and_si256(_mm256_or_si256(first_four, fifth), _mm256_set1_epi32(static_cast<int>(0x80808080u))),
            _mm256_setzero_si256());
        bytes = _mm256_permutevar8x32_epi32(byte_swap_lanes(blend_by_top_bit(_mm256_set1_epi32(-1), value, member)),
                                            pack);
        stops |= ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(member)));
    }
    store32(out, bytes);
    store32(copy, bytes);
    return ~stops >> 1 & 0x3F;
}

// Six groups a step; at the ends of the text and of the room, a run of
// eight data groups in a row goes on in the batch.
struct ItemSteps {
    static constexpr size_t STEP_GROUPS = 6, STEP_READ_CHARS = 31;
    QUORZAN_AVX2 unsigned step(const uint8_t* text, uint8_t* out, uint8_t* copy) const {
        return six_groups(text, out, copy);
    }
    QUORZAN_AVX2 __m256i load_32(const uint8_t* from) const { return load32(from); }
    QUORZAN_AVX2 void store_32(uint8_t* to, __m256i bytes) const { store32(to, bytes); }
    QUORZAN_AVX2 void copy_32(uint8_t* to, const uint8_t* from) const { store32(to, load32(from)); }
    QUORZAN_AVX2 void zeros_32(uint8_t* to) const { store32(to, _mm256_setzero_si256()); }
    static constexpr size_t SHORT_RUN_GROUPS = 8;
    QUORZAN_AVX2 size_t read_data_groups(const uint8_t* text, size_t groups, uint8_t* out) const {
        return kernels::read_data_groups(text, groups, out);
    }
    QUORZAN_AVX2 bool read_segment(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask,
                                   uint8_t* out) const {
        return read_segment_chars(s, n, profile, mask, out);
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
        read_line_groups,
    };
    return &k;
}

}  // namespace quorzan::codec::kernels

#endif  // __x86_64__
