// The AVX-512 kernel (F, BW, VL, VBMI, VBMI2, IFMA, BITALG): 64 bytes per
// step. Byte permutes over two registers (VBMI) make every 128-entry table
// one instruction: digit -> character, character -> digit, the DP maps.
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
#include "dp_classes.hpp"
#include "scalar.hpp"
#include "tables.hpp"

#define QUORZAN_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx512ifma,avx512bitalg,bmi,bmi2,popcnt,lzcnt,prfchw")))
#define QUORZAN_KERNEL_TARGET QUORZAN_AVX512
#include "binary_walk.hpp"
#include "item_walk.hpp"

namespace quorzan::codec::kernels {

namespace {

// Byte permutes of the group writer (see group_chars). GROUP_QWORDS_k:
// group 8k + i of 64 input bytes, byte-swapped, into the low four bytes of
// qword i (the high four are masked to zero).
template <unsigned k>
constexpr std::array<uint8_t, 64> group_qwords() {
    std::array<uint8_t, 64> t{};
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned b = 0; b < 4; ++b) t[8 * i + b] = static_cast<uint8_t>(32 * k + 4 * i + 3 - b);
    return t;
}
alignas(64) constexpr std::array<uint8_t, 64> GROUP_QWORDS_0 = group_qwords<0>();
alignas(64) constexpr std::array<uint8_t, 64> GROUP_QWORDS_1 = group_qwords<1>();
constexpr uint64_t LOW_HALF_OF_EACH_QWORD = 0x0F0F0F0F0F0F0F0Full;
// PAIRS_k: the low 16 bits of qword i of two registers (a: the last two
// digits' value, b: the middle two digits' value) as words 2i and 2i + 1,
// for the groups 8k + i, i.e. in the low (k = 0) or high (k = 1) half.
template <unsigned k>
constexpr std::array<uint8_t, 64> pairs() {
    std::array<uint8_t, 64> t{};
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned b = 0; b < 4; ++b)
            t[32 * k + 4 * i + b] = static_cast<uint8_t>((b < 2 ? 0 : 64) + 8 * i + b % 2);
    return t;
}
alignas(64) constexpr std::array<uint8_t, 64> PAIRS_0 = pairs<0>();
alignas(64) constexpr std::array<uint8_t, 64> PAIRS_1 = pairs<1>();
// FIRST_DIGITS: the low byte of qword i of two registers as byte i (first
// register) or 8 + i (second).
alignas(64) constexpr std::array<uint8_t, 64> FIRST_DIGITS = [] {
    std::array<uint8_t, 64> t{};
    for (unsigned i = 0; i < 16; ++i) t[i] = static_cast<uint8_t>(i < 8 ? 8 * i : 64 + 8 * (i - 8));
    return t;
}();
// CHARS_k: output character 64k + o from the digits: group g's digits 3, 4,
// 1, 2 at bytes 4g to 4g + 3 of the first register, digit 0 at byte g of the
// second.
template <unsigned k>
constexpr std::array<uint8_t, 64> chars_order() {
    std::array<uint8_t, 64> t{};
    constexpr unsigned at[5] = {0, 2, 3, 0, 1};
    for (unsigned o = 64 * k; o < 80 && o < 64 * k + 64; ++o) {
        const unsigned g = o / 5, r = o % 5;
        t[o - 64 * k] = static_cast<uint8_t>(r == 0 ? 64 + g : 4 * g + at[r]);
    }
    return t;
}
alignas(64) constexpr std::array<uint8_t, 64> CHARS_0 = chars_order<0>();
alignas(64) constexpr std::array<uint8_t, 64> CHARS_1 = chars_order<1>();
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
// The eight-lane group writer's permutes (see write_few_groups_and_signal).
// EIGHT_GROUP_QWORDS: with zeros as the second source, group i of 32 bytes,
// byte-swapped, into the low four bytes of qword i, zeros above.
alignas(64) constexpr std::array<uint8_t, 64> EIGHT_GROUP_QWORDS = [] {
    std::array<uint8_t, 64> t{};
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned b = 0; b < 8; ++b) t[8 * i + b] = static_cast<uint8_t>(b < 4 ? 4 * i + 3 - b : 64);
    return t;
}();
// WITH_FIRST_DIGITS: the digits' 32 bytes as they are, then the first digit
// of group i (the low byte of qword i of the second source) as byte 32 + i.
alignas(64) constexpr std::array<uint8_t, 64> WITH_FIRST_DIGITS = [] {
    std::array<uint8_t, 64> t{};
    for (unsigned b = 0; b < 64; ++b) t[b] = static_cast<uint8_t>(b < 32 ? b : b < 40 ? 64 + 8 * (b - 32) : 0);
    return t;
}();
// EIGHT_GROUP_CHARS: output character o from those 40 bytes.
alignas(64) constexpr std::array<uint8_t, 64> EIGHT_GROUP_CHARS = [] {
    std::array<uint8_t, 64> t{};
    constexpr unsigned at[5] = {0, 2, 3, 0, 1};
    for (unsigned o = 0; o < 40; ++o) t[o] = static_cast<uint8_t>(o % 5 == 0 ? 32 + o / 5 : 4 * (o / 5) + at[o % 5]);
    return t;
}();

// The long loops over input that the hardware prefetcher follows too late
// (each step's load waits on memory): a software prefetch this far ahead
// keeps the next lines on their way (about +25% at 16 MiB, thread CPU time).
inline constexpr size_t PREFETCH_BYTES = 1024;

// The group writer's stores go to text not yet in cache: asking for the
// lines this far ahead keeps their fetches on their way.
inline constexpr size_t WRITE_PREFETCH_BYTES = 512;
inline constexpr size_t NEXT_INPUT_PREFETCH_BYTES = 16384;
inline constexpr uint64_t STREAMING_RUN_GROUPS = 256;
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

// ---------------------------------------------------------------- encoder

// The characters of 16 group values in character order: the first 64 in
// chars_0, the last 16 in chars_1; bad has a bit set for a digit not below
// 85, which no exact division gives.
//
// Each value v (below 85^5: a data group's or a signal's) has a 64-bit
// lane, group 8k + i in lane i of v_k, where the 52-bit
// multiply-adds (IFMA) divide exactly: the high half of v * ceil(2^52 /
// 7225) is v / 7225 for every v below 2^52 / 4404 (the ceiling exceeds 2^52 /
// 7225 by 4404 / 7225), and the low half of q * (2^52 - 7225), added to v,
// is v - 7225 q plus 2^52 (nothing when q = 0), whose low 16 bits are the
// remainder. Two such steps split v into its first digit (below 85) and the
// values of its middle and last two digits (below 7225), which go to 16-bit
// lanes for the last division, by 85 (ceil(2^22 / 85) is exact for 16-bit
// values). Byte permutes then interleave the digits into character order
// and map them to Alphabet-N.
struct GroupChars {
    __m512i chars_0, chars_1;
    uint64_t bad;
};

// Each lane's value split by the two IFMA steps: its first digit and the
// values of its middle and last two digits.
struct SplitLanes {
    __m512i first, middle, last;
};
QUORZAN_AVX512 inline SplitLanes split_lanes(__m512i v) {
    const __m512i recip_7225 = _mm512_set1_epi64(623335588564);  // ceil(2^52 / 7225)
    const __m512i minus_7225 = _mm512_set1_epi64((1ll << 52) - 7225);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i q = _mm512_madd52hi_epu64(zero, v, recip_7225);
    const __m512i first = _mm512_madd52hi_epu64(zero, q, recip_7225);
    return {first, _mm512_madd52lo_epu64(q, first, minus_7225), _mm512_madd52lo_epu64(v, q, minus_7225)};
}

// The two digits of each 16-bit pair value (below 7225), the last division:
// the high digit in the word's low byte, the low digit in its high byte.
QUORZAN_AVX512 inline __m512i pair_digits(__m512i pairs) {
    const __m512i high = _mm512_srli_epi16(_mm512_mulhi_epu16(pairs, _mm512_set1_epi16(static_cast<short>(0xC0C1))), 6);
    const __m512i low = _mm512_sub_epi16(pairs, _mm512_mullo_epi16(high, _mm512_set1_epi16(85)));
    return _mm512_or_si512(high, _mm512_slli_epi16(low, 8));
}

QUORZAN_AVX512 inline GroupChars lane_chars(__m512i v_0, __m512i v_1) {
    const SplitLanes s_0 = split_lanes(v_0), s_1 = split_lanes(v_1);
    // Word 2g: the last two digits' value of group g; word 2g + 1: the middle two.
    const __m512i pairs_0 = _mm512_permutex2var_epi8(s_0.last, _mm512_load_si512(PAIRS_0.data()), s_0.middle);
    const __m512i pairs_1 = _mm512_permutex2var_epi8(s_1.last, _mm512_load_si512(PAIRS_1.data()), s_1.middle);
    const __m512i pairs = _mm512_mask_blend_epi8(0xFFFFFFFF00000000ull, pairs_0, pairs_1);
    const __m512i first = _mm512_permutex2var_epi8(s_0.first, _mm512_load_si512(FIRST_DIGITS.data()), s_1.first);
    const __m512i digits = pair_digits(pairs);  // digits 3, 4, 1, 2 of each group
    const __m512i limit = _mm512_set1_epi8(85);
    const uint64_t bad = _mm512_cmpge_epu8_mask(digits, limit) | (_mm512_cmpge_epu8_mask(first, limit) & 0xFFFF);
    const __m512i alphabet_lo = _mm512_load_si512(tables::DIGIT_CHAR.data());
    const __m512i alphabet_hi = _mm512_load_si512(tables::DIGIT_CHAR.data() + 64);
    const __m512i chars = _mm512_permutex2var_epi8(alphabet_lo, digits, alphabet_hi);
    const __m512i first_chars = _mm512_permutex2var_epi8(alphabet_lo, first, alphabet_hi);
    return {_mm512_permutex2var_epi8(chars, _mm512_load_si512(CHARS_0.data()), first_chars),
            _mm512_permutex2var_epi8(chars, _mm512_load_si512(CHARS_1.data()), first_chars), bad};
}

// The values of the 16 groups of 64 bytes (big-endian), as lane_chars takes them.
struct GroupLanes {
    __m512i v_0, v_1;
};
QUORZAN_AVX512 inline GroupLanes group_lanes(__m512i bytes) {
    return {_mm512_maskz_permutexvar_epi8(LOW_HALF_OF_EACH_QWORD, _mm512_load_si512(GROUP_QWORDS_0.data()), bytes),
            _mm512_maskz_permutexvar_epi8(LOW_HALF_OF_EACH_QWORD, _mm512_load_si512(GROUP_QWORDS_1.data()), bytes)};
}

// The characters of the 16 groups of 64 bytes from s.
QUORZAN_AVX512 inline GroupChars group_chars(__m512i bytes) {
    const GroupLanes v = group_lanes(bytes);
    return lane_chars(v.v_0, v.v_1);
}

// The first n of the 80 characters (n <= 80) at out, nothing past them:
// masked stores, with no branch on n.
QUORZAN_AVX512 inline void store_first_chars(const GroupChars& c, unsigned n, char* out) {
    _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, n), c.chars_0);
    _mm_mask_storeu_epi8(out + 64, static_cast<__mmask16>(_bzhi_u64(~0ull, n > 64 ? n - 64 : 0)),
                         _mm512_castsi512_si128(c.chars_1));
}

// The data-group writer's steps, 16 groups (64 bytes, 80 characters) each;
// the last 1 to 15 groups through masked loads and stores, which touch
// nothing past them. Returns the digits' bad bits.
QUORZAN_AVX512 inline uint64_t write_groups(const uint8_t* s, uint64_t groups, char* out) {
    uint64_t bad = 0;
    uint64_t g = 0;
    // Only a long run streams: the short runs between the signals of binary
    // data would pay for prefetches they do not use.
    const bool stream = groups >= STREAMING_RUN_GROUPS;
    for (; g + 16 <= groups; g += 16, s += 64, out += 80) {
        if (stream) {
            __builtin_prefetch(out + WRITE_PREFETCH_BYTES, 1);
            _mm_prefetch(reinterpret_cast<const char*>(s) + NEXT_INPUT_PREFETCH_BYTES, _MM_HINT_T1);
        }
        const GroupChars c = group_chars(load64(s));
        _mm512_storeu_si512(out, c.chars_0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64), _mm512_castsi512_si128(c.chars_1));
        bad |= c.bad;
    }
    if (g < groups) {
        // The zero bytes past the groups make digits too, all below 85.
        const unsigned rest = static_cast<unsigned>(groups - g);
        const GroupChars c = group_chars(_mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, 4 * rest), s));
        store_first_chars(c, 5 * rest, out);
        bad |= c.bad;
    }
    return bad;
}

// Up to 7 groups from s and a signal after them: the values in the eight
// lanes of one register, through lane_chars' steps for half the work.
QUORZAN_AVX512 inline uint64_t write_few_groups_and_signal(const uint8_t* s, unsigned groups, uint64_t value,
                                                           char* out) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, 4 * groups), s);
    __m512i v = _mm512_permutex2var_epi8(bytes, _mm512_load_si512(EIGHT_GROUP_QWORDS.data()), _mm512_setzero_si512());
    v = _mm512_mask_mov_epi64(v, static_cast<__mmask8>(1u << groups), _mm512_set1_epi64(static_cast<long long>(value)));
    const SplitLanes split = split_lanes(v);
    const __m512i pairs = _mm512_permutex2var_epi8(split.last, _mm512_load_si512(PAIRS_0.data()), split.middle);
    const __m512i digits =
        _mm512_permutex2var_epi8(pair_digits(pairs), _mm512_load_si512(WITH_FIRST_DIGITS.data()), split.first);
    const __m512i chars = _mm512_permutex2var_epi8(_mm512_load_si512(tables::DIGIT_CHAR.data()), digits,
                                                   _mm512_load_si512(tables::DIGIT_CHAR.data() + 64));
    _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, 5 * groups + 5),
                            _mm512_permutexvar_epi8(_mm512_load_si512(EIGHT_GROUP_CHARS.data()), chars));
    return _mm512_cmpge_epu8_mask(digits, _mm512_set1_epi8(85)) & _bzhi_u64(~0ull, 40);
}

// Up to 15 groups from s and a signal after them in one masked step, the
// signal's value in the lane after the groups' (none of the step's
// branches depends on the run's length, zero included).
QUORZAN_AVX512 inline uint64_t write_short_run_and_signal(const uint8_t* s, unsigned groups, uint64_t value,
                                                          char* out) {
    GroupLanes v = group_lanes(_mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, 4 * groups), s));
    const __m512i signal = _mm512_set1_epi64(static_cast<long long>(value));
    v.v_0 = _mm512_mask_mov_epi64(v.v_0, static_cast<__mmask8>(1u << groups), signal);
    v.v_1 = _mm512_mask_mov_epi64(v.v_1, static_cast<__mmask8>((1u << groups) >> 8), signal);
    const GroupChars c = lane_chars(v.v_0, v.v_1);
    store_first_chars(c, 5 * groups + 5, out);
    return c.bad;
}

QUORZAN_AVX512 bool write_data_groups(const uint8_t* s, uint64_t groups, char* out) {
    return write_groups(s, groups, out) == 0;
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

// The facts of the 64 bytes from p (reading p[0] to p[65]) as masks, the
// text bytes exactly: the table's check of a window then always succeeds,
// and bytes in 0x09..0x7E that are not text never cost one. (Against the
// range test: 24 MiB of printable bytes with 0x0B every 19th, 1.4 -> 7.8
// GB/s; random bytes 13.3 -> 12.9 GB/s, thread CPU time, best of runs.)
QUORZAN_AVX512 inline ByteFacts byte_facts(const uint8_t* p, __m512i flags_lo, __m512i flags_hi) {
    const __m512i c = load64(p), c1 = load64(p + 1);
    const __mmask64 equal = _mm512_cmpeq_epi8_mask(c, c1);
    return {_mm512_testn_epi8_mask(c, c), equal, _mm512_mask_cmpeq_epi8_mask(equal, c1, load64(p + 2)),
            text_mask(c, flags_lo, flags_hi)};
}

QUORZAN_AVX512 uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) {
    // A block of 64 positions per step, settled with the next block's facts,
    // which the step after reuses. Both read below l.
    if (a + 64 <= v && a + TWO_FACTS_READ_BYTES <= l) {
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
        } while (a + 64 <= v && a + TWO_FACTS_READ_BYTES <= l);
    }
    return scalar::first_possible_signal(in, a, v, l);
}

// ---- The walk over binary data (binary_walk.hpp) ---------------------------

struct WalkSteps {
    __m512i flags_lo, flags_hi;

    QUORZAN_AVX512 ByteFacts facts(const uint8_t* p) const { return byte_facts(p, flags_lo, flags_hi); }
    QUORZAN_AVX512 uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) const {
        return kernels::first_possible_signal(in, a, v, l);
    }
    QUORZAN_AVX512 bool write_groups(const uint8_t* s, uint64_t groups, char* out) const {
        return kernels::write_groups(s, groups, out) == 0;
    }
    // The run and its signal in one step: eight lanes for up to 7 groups,
    // sixteen for up to 15.
    QUORZAN_AVX512 bool write_run_and_signal(const uint8_t* s, unsigned groups, uint64_t value, char* out) const {
        return (groups < 8 ? write_few_groups_and_signal(s, groups, value, out)
                           : write_short_run_and_signal(s, groups, value, out)) == 0;
    }
};

QUORZAN_AVX512 BinaryWalk walk_binary(const uint8_t* in, uint64_t l, uint64_t v, uint64_t p, uint64_t r, char* out,
                                      const char* out_end) {
    const WalkSteps steps{_mm512_load_si512(tables::TEXT_FLAG.data()), _mm512_load_si512(tables::TEXT_FLAG.data() + 64)};
    return walk_binary_with(steps, in, l, v, p, r, out, out_end);
}

// Membership of 64 bytes in the set given by its rows (see tables.hpp): two
// sixteen-entry shuffles, one by each nibble.
QUORZAN_AVX512 inline uint64_t member_mask(__m512i c, __m512i rows, __m512i high_bit) {
    const __m512i low = _mm512_and_si512(c, _mm512_set1_epi8(0x0F));
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(c, 4), _mm512_set1_epi8(0x0F));
    return _mm512_test_epi8_mask(_mm512_shuffle_epi8(rows, low), _mm512_shuffle_epi8(high_bit, high));
}

// DP planning's class of each of the 64 bytes of c.
QUORZAN_AVX512 inline __m512i byte_classes(__m512i c, __m512i class_lo, __m512i class_hi) {
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(c), _mm512_permutex2var_epi8(class_lo, c, class_hi),
                                  _mm512_set1_epi8(static_cast<char>(detail::CLASS_NON_TEXT)));
}

// The set of the classes picked by `taken`, eight at a time: packed to the
// front (vpcompressb), widened to one per 64-bit lane, each lane's bit set
// by a variable shift, the lanes ORed.
QUORZAN_AVX512 inline uint64_t class_set(__m512i classes, uint64_t taken) {
    __m512i picked = _mm512_maskz_compress_epi8(taken, classes);
    __m512i set = _mm512_setzero_si512();
    for (int n = __builtin_popcountll(taken); n > 0; n -= 8) {
        const auto lanes = static_cast<__mmask8>(n >= 8 ? 0xFFu : (1u << n) - 1);
        set = _mm512_or_si512(set, _mm512_maskz_sllv_epi64(lanes, _mm512_set1_epi64(1),
                                                           _mm512_cvtepu8_epi64(_mm512_castsi512_si128(picked))));
        picked = _mm512_alignr_epi64(_mm512_setzero_si512(), picked, 1);
    }
    return static_cast<uint64_t>(_mm512_reduce_or_epi64(set));
}

// Here a byte is known when its class is in `seen`, which one bit shuffle
// per block tests (vpshufbitqmb: byte i's class picks a bit of the set), so
// the known rows, the byte bitmap other kernels test, are left as they are.
QUORZAN_AVX512 KnownBlockStops take_known_blocks(const uint8_t* s, uint64_t blocks, KnownClasses& known) {
    const __m512i class_lo = _mm512_load_si512(tables::DP_CLASS.data());
    const __m512i class_hi = _mm512_load_si512(tables::DP_CLASS.data() + 64);
    __m512i seen = _mm512_set1_epi64(static_cast<long long>(known.seen));
    for (uint64_t i = 0; i < blocks; ++i, s += KNOWN_BLOCK_BYTES) {
        _mm_prefetch(reinterpret_cast<const char*>(s) + PREFETCH_BYTES, _MM_HINT_T0);
        const __m512i c = load64(s);
        const uint64_t equal = _mm512_cmpeq_epi8_mask(c, load64(s + 1));
        const __m512i classes = byte_classes(c, class_lo, class_hi);
        KnownBlockStops stops = block_stops(equal, ~_mm512_bitshuffle_epi64_mask(seen, classes));
        if ((stops.unknown | stops.runs) == 0) continue;
        stops.passed = i;
        const uint64_t taken = stops.unknown & ((stops.runs & (0 - stops.runs)) - 1);
        if (taken != 0) {
            const uint64_t grown = known.seen | class_set(classes, taken);
            if (grown != known.seen) {
                if (detail::carrying_profiles(grown) == 0) {
                    stops.unknown = taken;
                    return stops;
                }
                known.seen = grown;
                seen = _mm512_set1_epi64(static_cast<long long>(grown));
            }
        }
        if (stops.runs != 0) {
            stops.unknown = 0;
            return stops;
        }
    }
    return {blocks, 0, 0};
}

QUORZAN_AVX512 void map_segment_bytes(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, char* out) {
    // Segment bytes are below 0x80: 128 entries are the whole map, built in
    // two registers from the identity, one masked move per substitution.
    __m512i map_lo = _mm512_load_si512(tables::IDENTITY_128.data());
    __m512i map_hi = _mm512_load_si512(tables::IDENTITY_128.data() + 64);
    const SubstitutionList list = build_substitutions(profile, mask);
    for (unsigned k = 0; k < list.count; ++k) {
        const unsigned r = list.pairs[k].reserved;  // below 0x80
        const __m512i c = _mm512_set1_epi8(static_cast<char>(list.pairs[k].substitute));
        if (r < 64)
            map_lo = _mm512_mask_mov_epi8(map_lo, 1ull << r, c);
        else
            map_hi = _mm512_mask_mov_epi8(map_hi, 1ull << (r - 64), c);
    }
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

// The decoding map of a DP segment as 128 bytes in two registers, built
// without a store: the substitute at place j of the profile reads as the
// j-th reserved byte the mask selects (vpcompressb packs them to the front),
// every other character as in the base map.
QUORZAN_AVX512 bool read_segment_chars(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask,
                                       uint8_t* out) {
    const __m512i reserved = _mm512_maskz_compress_epi8(mask, _mm512_load_si512(tables::R_SET_LANES.data()));
    const __m512i used = _mm512_set1_epi8(static_cast<char>(__builtin_popcount(mask)));
    const uint8_t* place = tables::PROFILE_PLACE[profile].data();
    const __m512i place_lo = _mm512_load_si512(place), place_hi = _mm512_load_si512(place + 64);
    const __m512i map_lo = _mm512_mask_permutexvar_epi8(_mm512_load_si512(tables::SEGMENT_DECODE_BASE.data()),
                                                        _mm512_cmplt_epu8_mask(place_lo, used), place_lo, reserved);
    const __m512i map_hi = _mm512_mask_permutexvar_epi8(_mm512_load_si512(tables::SEGMENT_DECODE_BASE.data() + 64),
                                                        _mm512_cmplt_epu8_mask(place_hi, used), place_hi, reserved);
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

// ---- The decoder's walk (item_walk.hpp) ------------------------------------

// The walk a group at a time (no step of its own yet: its group batch's
// step of sixteen is longer than most runs of binary data); a run of four
// data groups in a row goes on in the batch.
struct ItemSteps {
    static constexpr size_t SHORT_RUN_GROUPS = 4;
    QUORZAN_AVX512 size_t read_data_groups(const uint8_t* text, size_t groups, uint8_t* out) const {
        return kernels::read_data_groups(text, groups, out);
    }
    QUORZAN_AVX512 bool read_segment(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask,
                                     uint8_t* out) const {
        return read_segment_chars(s, n, profile, mask, out);
    }
};

QUORZAN_AVX512 ItemWalk walk_items(const uint8_t* text, size_t length, size_t a, uint8_t* out, size_t p,
                                   size_t room) {
    return walk_groups_with(ItemSteps{}, text, length, a, out, p, room);
}

}  // namespace

const Kernels* avx512_kernels() {
    static constexpr Kernels k = {
        "avx512",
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
        nullptr,  // the compaction
    };
    return &k;
}

}  // namespace quorzan::codec::kernels

#endif  // __x86_64__
