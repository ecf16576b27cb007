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

// The characters of 16 groups (64 bytes from s, big-endian values) in
// character order: the first 64 in chars_0, the last 16 in chars_1; bad has
// a bit set for a digit not below 85, which no exact division gives.
//
// Each value v (below 2^32) gets a 64-bit lane, where the 52-bit
// multiply-adds (IFMA) divide exactly: the high half of v * ceil(2^52 /
// 7225) is v / 7225 for every v below 2^52 / 4404 (the ceiling exceeds 2^52 /
// 7225 by 4404 / 7225), and the low half of q * (2^52 - 7225), added to v,
// is v - 7225 q plus 2^52 (nothing when q = 0), whose low 16 bits are the
// remainder. Two such steps split v into its first digit (below 83) and the
// values of its middle and last two digits (below 7225), which go to 16-bit
// lanes for the last division, by 85 (ceil(2^22 / 85) is exact for 16-bit
// values). Byte permutes then interleave the digits into character order
// and map them to Alphabet-N.
struct GroupChars {
    __m512i chars_0, chars_1;
    uint64_t bad;
};

QUORZAN_AVX512 inline GroupChars group_chars(__m512i bytes) {
    const __m512i recip_7225 = _mm512_set1_epi64(623335588564);  // ceil(2^52 / 7225)
    const __m512i minus_7225 = _mm512_set1_epi64((1ll << 52) - 7225);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i v_0 =
        _mm512_maskz_permutexvar_epi8(LOW_HALF_OF_EACH_QWORD, _mm512_load_si512(GROUP_QWORDS_0.data()), bytes);
    const __m512i v_1 =
        _mm512_maskz_permutexvar_epi8(LOW_HALF_OF_EACH_QWORD, _mm512_load_si512(GROUP_QWORDS_1.data()), bytes);
    const __m512i q_0 = _mm512_madd52hi_epu64(zero, v_0, recip_7225);
    const __m512i q_1 = _mm512_madd52hi_epu64(zero, v_1, recip_7225);
    const __m512i last_0 = _mm512_madd52lo_epu64(v_0, q_0, minus_7225);
    const __m512i last_1 = _mm512_madd52lo_epu64(v_1, q_1, minus_7225);
    const __m512i first_0 = _mm512_madd52hi_epu64(zero, q_0, recip_7225);
    const __m512i first_1 = _mm512_madd52hi_epu64(zero, q_1, recip_7225);
    const __m512i middle_0 = _mm512_madd52lo_epu64(q_0, first_0, minus_7225);
    const __m512i middle_1 = _mm512_madd52lo_epu64(q_1, first_1, minus_7225);
    // Word 2g: the last two digits' value of group g; word 2g + 1: the middle two.
    const __m512i pairs_0 = _mm512_permutex2var_epi8(last_0, _mm512_load_si512(PAIRS_0.data()), middle_0);
    const __m512i pairs_1 = _mm512_permutex2var_epi8(last_1, _mm512_load_si512(PAIRS_1.data()), middle_1);
    const __m512i pairs = _mm512_mask_blend_epi8(0xFFFFFFFF00000000ull, pairs_0, pairs_1);
    const __m512i first = _mm512_permutex2var_epi8(first_0, _mm512_load_si512(FIRST_DIGITS.data()), first_1);
    const __m512i high = _mm512_srli_epi16(_mm512_mulhi_epu16(pairs, _mm512_set1_epi16(static_cast<short>(0xC0C1))), 6);
    const __m512i low = _mm512_sub_epi16(pairs, _mm512_mullo_epi16(high, _mm512_set1_epi16(85)));
    const __m512i digits = _mm512_or_si512(high, _mm512_slli_epi16(low, 8));  // digits 3, 4, 1, 2 of each group
    const __m512i limit = _mm512_set1_epi8(85);
    const uint64_t bad = _mm512_cmpge_epu8_mask(digits, limit) | (_mm512_cmpge_epu8_mask(first, limit) & 0xFFFF);
    const __m512i alphabet_lo = _mm512_load_si512(tables::DIGIT_CHAR.data());
    const __m512i alphabet_hi = _mm512_load_si512(tables::DIGIT_CHAR.data() + 64);
    const __m512i chars = _mm512_permutex2var_epi8(alphabet_lo, digits, alphabet_hi);
    const __m512i first_chars = _mm512_permutex2var_epi8(alphabet_lo, first, alphabet_hi);
    return {_mm512_permutex2var_epi8(chars, _mm512_load_si512(CHARS_0.data()), first_chars),
            _mm512_permutex2var_epi8(chars, _mm512_load_si512(CHARS_1.data()), first_chars), bad};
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
        const unsigned chars = 5 * rest;
        _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, chars < 64 ? chars : 64), c.chars_0);
        if (chars > 64) _mm512_mask_storeu_epi8(out + 64, _bzhi_u64(~0ull, chars - 64), c.chars_1);
        bad |= c.bad;
    }
    return bad;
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

// ---- The walk over binary data -------------------------------------------
//
// The look-ahead and the writing, fused. Each block of 64 positions gets
// the masks of the positions at which a tail or a fill begins and of those
// from which twenty text bytes follow, both exact and of every phase; one
// AND with the walk's phase then leaves the item starts of its run that may
// begin a signal, the first of them a trailing-zero count away. The groups
// before it are written in masked steps of 16, the tail or fill after them.
// In binary data most runs are a few groups long and end at a tail: the
// look-ahead's own call, its setup and its per-run tests cost more than the
// groups.

// One phase of a block: every fourth position from the first.
constexpr uint64_t EVERY_FOURTH = 0x1111111111111111ull;

// A long run is written when it has passed this many bytes, while they are
// in cache.
constexpr uint64_t BINARY_WALK_RUN_BYTES = 4096;

struct SignalStarts {
    uint64_t tail_or_fill;
    uint64_t text;  // twenty text bytes follow (a DP segment may begin)
};

QUORZAN_AVX512 inline SignalStarts signal_starts(const ByteFacts& f, const ByteFacts& next) {
    return {tail_or_fill_starts(f, next), text_window_may_begin(f.may_be_text, next.may_be_text)
                                              ? text_window_starts(f.may_be_text, next.may_be_text)
                                              : 0};
}

// The first item start of p's phase at or past x.
inline uint64_t phase_at_or_past(uint64_t p, uint64_t x) { return x <= p ? p : p + ((x - p + 3) & ~uint64_t{3}); }

QUORZAN_AVX512 BinaryWalk walk_binary(const uint8_t* in, uint64_t l, uint64_t v, uint64_t p, uint64_t r, char* out,
                                      const char* out_end) {
    if (p >= v) return {p, r, out, true};
    const __m512i flags_lo = _mm512_load_si512(tables::TEXT_FLAG.data());
    const __m512i flags_hi = _mm512_load_si512(tables::TEXT_FLAG.data() + 64);
    const auto room = [&] { return static_cast<uint64_t>(out_end - out); };
    uint64_t bad = 0;
    // The block's first position; b < v throughout, which keeps the two
    // blocks' facts below v + BINARY_WALK_READ_BYTES.
    uint64_t b = p;
    ByteFacts facts = byte_facts(in + b, flags_lo, flags_hi);
    ByteFacts next = byte_facts(in + b + 64, flags_lo, flags_hi);
    SignalStarts starts = signal_starts(facts, next);
    for (;;) {
        // p lies in the block; its phase's positions from p on, below v.
        const unsigned at = static_cast<unsigned>(p - b);
        uint64_t phase = (EVERY_FOURTH << (at & 3)) & (~uint64_t{0} << at);
        if (v - b < 64) phase &= _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(v - b));
        const uint64_t hits = (starts.tail_or_fill | starts.text) & phase;
        if (hits == 0) {
            // Every item start of the run in the block is a data group.
            if (v - b <= 64) {
                p = phase_at_or_past(p, v);
                break;
            }
            p = phase_at_or_past(p, b + 64);
            b += 64;
            facts = next;
            next = byte_facts(in + b + 64, flags_lo, flags_hi);
            starts = signal_starts(facts, next);
            if (p - r >= BINARY_WALK_RUN_BYTES) {
                const uint64_t groups = (p - r) / 4;
                if (5 * groups > room()) break;
                bad |= write_groups(in + r, groups, out);
                out += 5 * groups;
                r = p;
            }
            continue;
        }
        const uint64_t q = b + static_cast<uint64_t>(__builtin_ctzll(hits));
        if (((starts.tail_or_fill >> (q - b)) & 1) == 0) {
            p = q;  // a DP segment may begin here: the caller plans it
            break;
        }
        const detail::Item item = detail::tail_or_fill_item(in, l, q);
        const uint64_t groups = (q - r) / 4;
        if (5 * groups + 5 > room()) {
            p = q;
            break;
        }
        if (groups > 0) {
            bad |= write_groups(in + r, groups, out);
            out += 5 * groups;
        }
        value_to_chars(item.value, out);
        out += 5;
        p = r = q + item.bytes;
        if (p >= v) break;
        if (p - b >= 64) {
            if (p - b < 128) {
                b += 64;
                facts = next;
            } else {
                b = p;
                facts = byte_facts(in + b, flags_lo, flags_hi);
            }
            next = byte_facts(in + b + 64, flags_lo, flags_hi);
            starts = signal_starts(facts, next);
        }
    }
    return {p, r, out, bad == 0};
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
    };
    return &k;
}

}  // namespace quorzan::codec::kernels

#endif  // __x86_64__
