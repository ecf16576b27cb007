// Planning a DP segment: one forward pass over at most 2048 bytes that
// extends the segment for as long as one of the eight profiles can still
// carry every byte seen, evaluating all eight profiles at once.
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

inline constexpr std::array<uint8_t, 256> KNOWN_AT_START = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = CLASS[b] == CLASS_PLAIN;
    return t;
}();

// KNOWN_AT_START as a bitmap for the vector kernels: bit h of entry l is
// byte 16 h + l (h below 8; no byte from 0x80 up is ever known).
inline constexpr std::array<uint8_t, 16> KNOWN_BITS_AT_START = [] {
    std::array<uint8_t, 16> t{};
    for (int b = 0; b < 128; ++b)
        if (KNOWN_AT_START[b]) t[b & 15] = static_cast<uint8_t>(t[b & 15] | 1 << (b >> 4));
    return t;
}();

inline constexpr uint64_t LANES_13 = 0x0D0D0D0D0D0D0D0Dull;
inline constexpr uint64_t LANES_01 = 0x0101010101010101ull;
inline constexpr uint64_t LANES_80 = 0x8080808080808080ull;

// Lane q: the position of the byte in PROFILES[q], 13 where absent; all 0xFF
// for non-text bytes. Read only for profile characters.
inline constexpr std::array<uint64_t, 256> POSITION = [] {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        if (CLASS[b] == CLASS_NON_TEXT) {
            t[b] = ~0ull;
            continue;
        }
        uint64_t word = 0;
        for (size_t q = 0; q < NUM_PROFILES; ++q) {
            uint64_t pos = 13;
            for (size_t i = 0; i < PROFILE_SIZE; ++i)
                if (static_cast<uint8_t>(PROFILES[q][i]) == b) pos = i;
            word |= pos << (8 * q);
        }
        t[b] = word;
    }
    return t;
}();

// What a byte of a class not met before does to the planning state: the
// lane positions it brings (13 in every lane unless it is a profile
// character, so that the lane-wise minimum leaves t alone), how far it raises
// Y (1 for a reserved byte; 14 for a non-text byte, which no profile can
// carry), and its reserved-mask bit.
struct ByteStep {
    uint64_t position;
    uint64_t y_step;
    uint32_t mask_bit;
};

inline constexpr uint64_t NON_TEXT_Y_STEP = 14;  // above every lane of t

inline constexpr std::array<ByteStep, 256> BYTE_STEP = [] {
    std::array<ByteStep, 256> t{};
    for (int b = 0; b < 256; ++b) {
        const uint8_t c = CLASS[b];
        ByteStep step{LANES_13, 0, 0};
        if (c == CLASS_NON_TEXT) {
            step.y_step = NON_TEXT_Y_STEP;
        } else if (c >= FIRST_PROFILE_CLASS) {
            step.position = POSITION[b];
        } else if (c != CLASS_PLAIN) {
            step.y_step = 1;
            step.mask_bit = 1u << (c - 1);
        }
        t[b] = step;
    }
    return t;
}();

// Bit 7 of lane q set when t[q] >= y. Lanes of t are at most 13 and y at most
// 13 + 14, so (t | 0x80) - y never borrows from the lane above.
inline uint64_t feasible_lanes(uint64_t t, uint64_t y) { return ((t | LANES_80) - y * LANES_01) & LANES_80; }

inline uint32_t lowest_lane(uint64_t lanes) { return static_cast<uint32_t>(__builtin_ctzll(lanes)) >> 3; }

// Lane-wise minimum of t and x (both lanes at most 13): bit 7 of
// (t | 0x80) - x is set where x <= t; widened to a full-lane mask it selects
// the lanes that take x.
inline uint64_t lane_min(uint64_t t, uint64_t x) {
    const uint64_t take = (((t | LANES_80) - x) & LANES_80) >> 7;
    return t ^ ((x ^ t) & (take * 0xFF));
}

}  // namespace

std::optional<DpPlan> plan_dp_segment(const uint8_t* in, uint64_t L, uint64_t p, const kernels::Kernels& k) {
    const uint8_t* s = in + p;

    // Quick rejection. Needed for correctness too: `seen` starts with the
    // class of the first byte, which must therefore be a text byte.
    uint64_t w8;
    std::memcpy(&w8, s, 8);
    if (!all_in_09_7e(w8) || !TEXT_BYTE[s[0]] || !TEXT_BYTE[s[1]] || !TEXT_BYTE[s[2]] || !TEXT_BYTE[s[3]])
        return std::nullopt;

    const uint64_t W = std::min<uint64_t>(L - p, MAX_DP_ANALYSIS_BYTES);

    // The state starts with the first byte taken in (every profile can carry
    // one byte, so h is 0): a reserved byte sets its mask bit and Y = 1, a
    // profile character sets t to its positions; either is the last change.
    const ByteStep& first = BYTE_STEP[s[0]];
    uint64_t t = first.position;
    uint64_t y = first.y_step;
    uint32_t mask = first.mask_bit;
    uint32_t h = 0;
    uint32_t undo_h = 0, undo_mask = 0;
    uint64_t undo_index = (t != LANES_13 || y != 0) ? 0 : ~0ull;

    // known[b]: the class of b is in seen. Plain bytes always are; every
    // other class holds exactly one byte, so adding a class to seen marks one
    // byte. The byte loop below tests this table instead of the class mask.
    std::array<uint8_t, 256> known = KNOWN_AT_START;
    std::array<uint8_t, 16> known_bits = KNOWN_BITS_AT_START;
    const auto mark_known = [&](uint8_t b) {
        known[b] = 1;
        if (b < 0x80) known_bits[b & 15] = static_cast<uint8_t>(known_bits[b & 15] | 1 << (b >> 4));
    };
    mark_known(s[0]);

    uint64_t j = 1;
    uint64_t m = W;

    // A byte of a class not met before, as one branch-free step: a profile
    // character lowers the lanes of t where it sits early in a profile; a
    // reserved byte raises Y by one and joins the mask; a non-text byte
    // raises Y past every lane. The segment ends before the byte when no
    // profile stays feasible (false); otherwise h becomes the lowest feasible
    // profile, and a step that changed t or Y becomes the change to undo.
    const auto new_class_step = [&]() -> bool {
        const uint8_t b = s[j];
        const ByteStep& step = BYTE_STEP[b];
        const uint64_t t2 = lane_min(t, step.position);
        const uint64_t y2 = y + step.y_step;
        const uint64_t lanes = feasible_lanes(t2, y2);
        if (!lanes) {
            m = j;
            return false;
        }
        const bool changed = (t2 != t) | (step.y_step != 0);
        undo_h = changed ? h : undo_h;
        undo_mask = changed ? mask : undo_mask;
        undo_index = changed ? j : undo_index;
        t = t2;
        y = y2;
        mask |= step.mask_bit;
        h = lowest_lane(lanes);
        mark_known(b);
        ++j;
        return true;
    };

    // The byte step at j: a run, a byte of a known class, or a new class.
    // False when the segment ends.
    const auto byte_step = [&]() -> bool {
        if (s[j] == s[j - 1]) {
            // A run: sixteen equal bytes inside the window end the segment
            // before the run, where a fill signal will begin; a shorter run
            // stays in the segment and is passed in one step.
            const uint64_t run_start = j - 1;
            const uint64_t e =
                count_equal(s, run_start, std::min<uint64_t>(MIN_FILL_IN_SEGMENT_BYTES, W - run_start));
            if (e == MIN_FILL_IN_SEGMENT_BYTES) {
                m = run_start;
                if (undo_index == run_start) {
                    h = undo_h;
                    mask = undo_mask;
                }
                return false;
            }
            j = run_start + e;
            return true;
        }
        if (known[s[j]]) {
            ++j;
            return true;
        }
        return new_class_step();
    };

    while (j < W) {
        // The kernel's fast path, a block of 48 bytes per step: it names the
        // bytes of the block the byte step must see, those of a class not
        // known when the block was read and the second byte of each run of
        // sixteen, and the byte step takes them in order. Every other byte
        // is of a known class and starts no run of sixteen, so the byte step
        // would pass it without a change: a short run that begins there is
        // passed as its first byte was, and a run that began before the
        // block began where the byte step last stopped or is short. A stop
        // met after a new class made it known is passed as known.
        if (k.known_block_stops != nullptr && j + kernels::KNOWN_BLOCK_BYTES + 16 <= W) {
            const uint64_t block = j;
            bool ended = false;
            for (uint64_t stops = k.known_block_stops(s + j, known_bits.data()); stops; stops &= stops - 1) {
                const uint64_t x = block + static_cast<uint64_t>(__builtin_ctzll(stops));
                if (x < j) continue;  // inside a run the byte step passed
                j = x;
                if (!byte_step()) {
                    ended = true;
                    break;
                }
            }
            if (ended) break;
            j = std::max(j, block + kernels::KNOWN_BLOCK_BYTES);
            continue;
        }
        // Fast path, eight bytes per step, over bytes that cannot change the
        // state: every byte is of a known class, and the word is not eight
        // equal bytes. A run of sixteen or more equal bytes fills at least one
        // whole word of any 8-byte stepping that crosses it, so no such run is
        // passed; shorter runs are passed as the byte step would pass them
        // (their bytes equal the run's first byte, whose class is known).
        if constexpr (std::endian::native == std::endian::little) {
            bool new_class = false;
            while (j + 8 <= W) {
                const uint8_t* q = s + j;
                const uint8_t all_known = known[q[0]] & known[q[1]] & known[q[2]] & known[q[3]] &
                                          known[q[4]] & known[q[5]] & known[q[6]] & known[q[7]];
                if (!all_known) {
                    // Go straight to the first byte of a class not met
                    // before. The bytes before it hold no run of sixteen
                    // (such a run would fill a word passed earlier, or reach
                    // the unknown byte, yet its bytes are known) and it
                    // differs from the byte before it, which is known: it
                    // is a new class, not a repeat.
                    const uint32_t flags = known[q[0]] | known[q[1]] << 1 | known[q[2]] << 2 |
                                           known[q[3]] << 3 | known[q[4]] << 4 | known[q[5]] << 5 |
                                           known[q[6]] << 6 | known[q[7]] << 7;
                    j += static_cast<uint64_t>(__builtin_ctz(~flags));
                    new_class = true;
                    break;
                }
                uint64_t w;
                std::memcpy(&w, q, 8);
                if (((w ^ (w >> 8)) << 8) == 0) break;  // eight equal bytes: a run
                j += 8;
            }
            if (new_class) {
                if (!new_class_step()) break;
                continue;
            }
            if (j >= W) break;
            // The byte step sees a run at its first repeated byte. A run that
            // began inside the words just passed is taken up at its start; the
            // bytes passed since then changed nothing.
            if (s[j] == s[j - 1]) {
                uint64_t r = j - 1;
                while (r > 0 && s[r - 1] == s[j]) --r;
                j = r + 1;
            }
        }
        if (!byte_step()) break;
    }

    if (m < MIN_PASSTHROUGH_BYTES) return std::nullopt;
    return DpPlan{static_cast<uint32_t>(m), h, mask};
}

}  // namespace quorzan::codec::detail
