// Planning a DP segment: one forward pass over at most 2048 bytes that
// extends the segment for as long as one of the eight profiles can still
// carry every byte seen, evaluating all eight profiles at once.
//
// Which profiles can carry a stretch depends only on the set of byte classes
// in it: with Y distinct reserved bytes, profile q can carry the stretch
// exactly when none of its first Y characters occurs in it as itself (those
// are the substitute characters in use). So the state is that set, one bit
// per class, and the bytes of a block can be taken in in any order, as one
// OR, before the profiles are checked once.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "alphabet.hpp"
#include "encode_internal.hpp"
#include "format.hpp"

namespace quorzan::codec::detail {

namespace {

inline constexpr uint8_t CLASS_PLAIN = 0;
inline constexpr uint8_t CLASS_NON_TEXT = 63;
inline constexpr uint8_t FIRST_PROFILE_CLASS = 14;

// Classes: plain 0; reserved byte 1 + its mask bit; profile character 14 to
// 35 in ASCII order; non-text 63. Only distinctness and the two fixed values
// matter to the pass: a class number indexes the 64-bit seen mask.
inline constexpr std::array<uint8_t, 256> CLASS = [] {
    std::array<uint8_t, 256> t{};
    for (auto& e : t) e = CLASS_NON_TEXT;
    for (size_t d = 0; d < ALPHABET_SIZE; ++d) t[static_cast<uint8_t>(ALPHABET_N[d])] = CLASS_PLAIN;
    for (size_t k = 0; k < R_SET_SIZE; ++k) t[R_SET[k]] = static_cast<uint8_t>(1 + k);
    uint8_t next = FIRST_PROFILE_CLASS;
    for (int c = 0; c < 128; ++c) {
        bool in_profile = false;
        for (const auto& profile : PROFILES)
            for (size_t i = 0; i < PROFILE_SIZE; ++i) in_profile |= profile[i] == c;
        if (in_profile) t[c] = next++;
    }
    return t;
}();
static_assert(CLASS['!'] == 14 && CLASS['~'] == 35 && CLASS['/'] == CLASS_PLAIN);

// The vector kernels' bitmap of known bytes: bit (b & 7) * 8 + (b >> 4) of
// row (b >> 3) & 1 is byte b (below 0x80). Plain bytes are known from the
// start.
inline constexpr uint64_t known_row_bit(uint8_t b) { return 1ull << ((b & 7) << 3 | b >> 4); }
inline constexpr std::array<uint64_t, 2> KNOWN_ROWS_AT_START = [] {
    std::array<uint64_t, 2> rows{};
    for (int b = 0; b < 128; ++b)
        if (CLASS[b] == CLASS_PLAIN) rows[(b >> 3) & 1] |= known_row_bit(static_cast<uint8_t>(b));
    return rows;
}();
// Byte b's bit in each row (zero in the other row, and in both from 0x80 up),
// so that marking a byte known is two ORs on registers.
inline constexpr std::array<std::array<uint64_t, 256>, 2> KNOWN_ROW_BIT = [] {
    std::array<std::array<uint64_t, 256>, 2> t{};
    for (int b = 0; b < 128; ++b) t[(b >> 3) & 1][b] = known_row_bit(static_cast<uint8_t>(b));
    return t;
}();

// The one byte of each class other than plain and non-text (zero for those
// two and for unused class numbers).
inline constexpr std::array<uint8_t, 64> CLASS_BYTE = [] {
    std::array<uint8_t, 64> t{};
    for (int b = 0; b < 128; ++b)
        if (CLASS[b] != CLASS_PLAIN && CLASS[b] != CLASS_NON_TEXT) t[CLASS[b]] = static_cast<uint8_t>(b);
    return t;
}();

// A plain byte.
inline constexpr uint8_t SOME_PLAIN_BYTE = 'a';
static_assert(CLASS[SOME_PLAIN_BYTE] == CLASS_PLAIN);

// Bit c of a set of classes is class c; non-text is bit 63.
inline constexpr std::array<uint64_t, 256> CLASS_BIT = [] {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = 1ull << CLASS[b];
    return t;
}();

inline constexpr uint64_t RESERVED_CLASSES = ((1ull << R_SET_SIZE) - 1) << 1;
inline constexpr uint64_t NON_TEXT_CLASS = 1ull << CLASS_NON_TEXT;

// OUT_OF_PROFILE[y][q]: the classes that profile q cannot carry when the
// stretch holds y distinct reserved bytes: its first y characters, taken by
// the reserved bytes as substitutes, and non-text bytes, which no profile
// carries.
inline constexpr auto OUT_OF_PROFILE = [] {
    std::array<std::array<uint64_t, NUM_PROFILES>, R_SET_SIZE + 1> t{};
    for (size_t y = 0; y <= R_SET_SIZE; ++y)
        for (size_t q = 0; q < NUM_PROFILES; ++q) {
            uint64_t classes = NON_TEXT_CLASS;
            for (size_t i = 0; i < y; ++i) classes |= CLASS_BIT[static_cast<uint8_t>(PROFILES[q][i])];
            t[y][q] = classes;
        }
    return t;
}();

// Bits set in each 7-bit value: the reserved classes counted in two table
// lookups (the codec is built for CPUs without a population-count
// instruction, where std::popcount is a library call).
inline constexpr std::array<uint8_t, 128> BITS_IN_7 = [] {
    std::array<uint8_t, 128> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(std::popcount(i));
    return t;
}();

// The profile-character classes, 14 to 35, in three pieces of up to eight:
// BLOCKED[y][i][v] has bit q set when profile q cannot carry a stretch with
// y distinct reserved bytes whose profile-character classes in piece i are
// the bits of v. The profiles' answer is then three loads, where testing
// each profile against OUT_OF_PROFILE was a loop of eight on every check.
inline constexpr unsigned PROFILE_CLASSES = 22;
inline constexpr unsigned PROFILE_CLASS_PIECES = 3;
inline constexpr auto BLOCKED = [] {
    std::array<std::array<std::array<uint8_t, 256>, PROFILE_CLASS_PIECES>, R_SET_SIZE + 1> t{};
    for (size_t y = 0; y <= R_SET_SIZE; ++y)
        for (unsigned i = 0; i < PROFILE_CLASS_PIECES; ++i)
            for (unsigned v = 0; v < 256; ++v) {
                const uint64_t classes = uint64_t{v} << (FIRST_PROFILE_CLASS + 8 * i);
                uint8_t blocked = 0;
                for (size_t q = 0; q < NUM_PROFILES; ++q)
                    if ((classes & OUT_OF_PROFILE[y][q] & ~NON_TEXT_CLASS) != 0) blocked |= static_cast<uint8_t>(1u << q);
                t[y][i][v] = blocked;
            }
    return t;
}();
static_assert(NUM_PROFILES <= 8 && FIRST_PROFILE_CLASS + PROFILE_CLASSES <= CLASS_NON_TEXT);

// Bit q set when profile q can carry a stretch whose classes are `seen`.
inline uint32_t carrying_profiles(uint64_t seen) {
    const uint64_t reserved = (seen & RESERVED_CLASSES) >> 1;  // 13 bits
    const auto& blocked = BLOCKED[BITS_IN_7[reserved & 127] + BITS_IN_7[reserved >> 7]];
    const uint64_t profile_classes = seen >> FIRST_PROFILE_CLASS;
    const uint32_t none = (seen & NON_TEXT_CLASS) ? 0xFF : 0;  // no profile carries a non-text byte
    return ~(blocked[0][profile_classes & 0xFF] | blocked[1][(profile_classes >> 8) & 0xFF] |
             blocked[2][(profile_classes >> 16) & ((1u << (PROFILE_CLASSES - 16)) - 1)] | none) &
           ((1u << NUM_PROFILES) - 1);
}

// The planning state at one item start, and the steps that extend the
// segment. j is the index (from the item start) of the byte being examined,
// m the segment length once the segment has ended. The segment's profile
// and mask follow from the final set of classes.
struct Planner {
    const uint8_t* s;
    uint64_t W;
    uint64_t seen;                 // classes met so far
    uint64_t undo_seen = 0;        // the set before the last new class ...
    uint64_t undo_index = ~0ull;   // ... and the index of the byte that brought it
    uint64_t known_row_lo = KNOWN_ROWS_AT_START[0];  // the bytes of seen, for the kernels
    uint64_t known_row_hi = KNOWN_ROWS_AT_START[1];
    uint64_t j = 1;
    uint64_t m;
    // Where the segment met a byte that ends every segment reaching it (a
    // non-text byte, or the first byte of a run of sixteen inside the
    // window), or 0.
    uint64_t hard_stop = 0;

    // The first byte, a text byte, is taken in at the start: every profile
    // can carry one byte.
    Planner(const uint8_t* start, uint64_t window) : s(start), W(window), m(window) {
        seen = CLASS_BIT[SOME_PLAIN_BYTE];
        if (CLASS[s[0]] != CLASS_PLAIN) {
            undo_seen = seen;
            undo_index = 0;
        }
        seen |= CLASS_BIT[s[0]];
        mark_known(s[0]);
    }

    void mark_known(uint8_t b) {
        known_row_lo |= KNOWN_ROW_BIT[0][b];
        known_row_hi |= KNOWN_ROW_BIT[1][b];
    }

    // Takes in the byte at j: a byte of a new class that leaves no profile
    // able to carry the stretch ends the segment before it (false, m = j).
    // Does not move j.
    bool take_byte() {
        const uint8_t b = s[j];
        const uint64_t grown = seen | CLASS_BIT[b];
        if (grown == seen) return true;
        if (carrying_profiles(grown) == 0) {
            m = j;
            if (grown & NON_TEXT_CLASS) hard_stop = j;
            return false;
        }
        undo_seen = seen;
        undo_index = j;
        seen = grown;
        mark_known(b);
        return true;
    }

    // The segment ends before a run of sixteen equal bytes starting at
    // run_start; if the run's first byte brought the last new class, the
    // class is taken out again.
    void end_before_run(uint64_t run_start) {
        m = run_start;
        hard_stop = run_start;
        if (undo_index == run_start) seen = undo_seen;
    }

    // The byte step at j: a run, a byte of a known class, or a new class.
    // False when the segment ends.
    bool byte_step() {
        if (s[j] == s[j - 1]) {
            // A run: sixteen equal bytes inside the window end the segment
            // before the run, where a fill signal will begin; a shorter run
            // stays in the segment and is passed in one step.
            const uint64_t run_start = j - 1;
            const uint64_t e =
                count_equal(s, run_start, std::min<uint64_t>(MIN_FILL_IN_SEGMENT_BYTES, W - run_start));
            if (e == MIN_FILL_IN_SEGMENT_BYTES) {
                end_before_run(run_start);
                return false;
            }
            j = run_start + e;
            return true;
        }
        if (!take_byte()) return false;
        ++j;
        return true;
    }

    // The kernel's fast path: blocks of KNOWN_BLOCK_BYTES bytes, each naming
    // the bytes not known when it was read (but for those equal to the byte
    // before them, of the same class) and the runs of sixteen that begin in
    // it. A block with neither is passed by the kernel itself: the
    // byte step would pass each of its bytes without a change (a short run
    // is passed as its first byte was). In the first block with a stop, the
    // bytes before its first run are taken in: as one set when some profile
    // can carry them all, else one by one up to the byte that ends the
    // segment. The run then ends the segment, at its first byte, which is
    // not taken in: nothing to undo. (A run of sixteen that starts in a
    // block lies in the window and is seen there, so the byte steps after
    // the blocks never end the segment at a byte a block took in.) False
    // when the segment ends.
    bool block_steps(const kernels::Kernels& k) {
        constexpr uint64_t READ = kernels::KNOWN_BLOCK_READ_BYTES;
        while (j + READ <= W) {
            const uint64_t blocks = (W - READ - j) / kernels::KNOWN_BLOCK_BYTES + 1;
            const kernels::KnownBlockStops stops =
                k.known_block_stops(s + j, blocks, known_row_lo, known_row_hi);
            j += stops.passed * kernels::KNOWN_BLOCK_BYTES;
            if (stops.passed == blocks) return true;
            const uint64_t block = j;
            const uint64_t first_run = stops.runs & (0 - stops.runs);
            const uint64_t taken = stops.unknown & (first_run - 1);
            uint64_t grown = seen;
            for (uint64_t x = taken; x; x &= x - 1)
                grown |= CLASS_BIT[s[block + static_cast<uint64_t>(__builtin_ctzll(x))]];
            if (grown != seen && carrying_profiles(grown) == 0) {
                for (uint64_t x = taken; x; x &= x - 1) {
                    j = block + static_cast<uint64_t>(__builtin_ctzll(x));
                    if (!take_byte()) return false;
                }
            } else {
                for (uint64_t n = grown & ~seen; n; n &= n - 1) mark_known(CLASS_BYTE[__builtin_ctzll(n)]);
                seen = grown;
            }
            if (first_run) {
                m = block + static_cast<uint64_t>(__builtin_ctzll(first_run));
                hard_stop = m;
                return false;
            }
            j = block + kernels::KNOWN_BLOCK_BYTES;
        }
        return true;
    }

    // Fast path of the scalar kernel, eight bytes per step, over bytes that
    // cannot change the state: every byte is of a known class, and the word
    // is not eight equal bytes. A run of sixteen or more equal bytes fills at
    // least one whole word of any 8-byte stepping that crosses it, so no such
    // run is passed; shorter runs are passed as the byte step would pass them
    // (their bytes equal the run's first byte, whose class is known). Leaves
    // j where the byte step must look.
    void pass_known_words() {
        while (j + 8 <= W) {
            const uint8_t* q = s + j;
            uint64_t classes = 0;
            for (int i = 0; i < 8; ++i) classes |= CLASS_BIT[q[i]];
            if ((classes & ~seen) != 0) {
                // Straight to the first byte of a class not met before. The
                // bytes before it hold no run of sixteen (such a run would
                // fill a word passed earlier, or reach the unknown byte, yet
                // its bytes are known) and it differs from the byte before
                // it, which is known: the byte step sees a new class.
                while ((CLASS_BIT[s[j]] & ~seen) == 0) ++j;
                return;
            }
            uint64_t w;
            std::memcpy(&w, q, 8);
            if (((w ^ (w >> 8)) << 8) == 0) break;  // eight equal bytes: a run
            j += 8;
        }
        if (j >= W) return;
        // The byte step sees a run at its first repeated byte. A run that
        // began inside the words just passed is taken up at its start; the
        // bytes passed since then changed nothing.
        if (s[j] == s[j - 1]) {
            uint64_t r = j - 1;
            while (r > 0 && s[r - 1] == s[j]) --r;
            j = r + 1;
        }
    }

    DpPlan plan() const {
        const uint32_t h = static_cast<uint32_t>(__builtin_ctz(carrying_profiles(seen)));
        const uint32_t mask = static_cast<uint32_t>((seen & RESERVED_CLASSES) >> 1);
        return DpPlan{static_cast<uint32_t>(m), h, mask};
    }
};

}  // namespace

uint64_t dp_plan_word_at(const uint8_t* in, uint64_t L, uint64_t p, const kernels::Kernels& k) {
    const uint8_t* s = in + p;

    // Quick rejection. Needed for correctness too: the state starts with the
    // class of the first byte, which must therefore be a text byte.
    if (!may_begin_dp_segment(s)) return 0;

    Planner plan(s, std::min<uint64_t>(L - p, MAX_DP_ANALYSIS_BYTES));
    // A run at the item start itself (where a fill signal wins, so the walk
    // never asks) is taken up by the byte step: the blocks see only the runs
    // that begin in them.
    if (s[1] == s[0] && !plan.byte_step()) goto done;
    if (k.known_block_stops != nullptr) {
        if (!plan.block_steps(k)) goto done;
    } else if constexpr (std::endian::native == std::endian::little) {
        for (;;) {
            plan.pass_known_words();
            if (plan.j >= plan.W || !plan.byte_step()) goto done;
        }
    }
    while (plan.j < plan.W)
        if (!plan.byte_step()) break;

done:
    const uint64_t stop = plan.hard_stop << DP_PLAN_HARD_STOP_SHIFT;
    if (plan.m < MIN_PASSTHROUGH_BYTES) return stop;
    return pack_dp_plan(plan.plan()) | stop;
}

}  // namespace quorzan::codec::detail
