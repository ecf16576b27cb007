// DP planning's byte classes and the profiles that can carry a set of
// them, shared by the planner and by the vector kernels' block step.
//
// Which profiles can carry a stretch depends only on the set of byte classes
// in it: with Y distinct reserved bytes, profile q can carry the stretch
// exactly when none of its first Y characters occurs in it as itself (those
// are the substitute characters in use). So a set of classes is one 64-bit
// word, one bit per class.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "alphabet.hpp"
#include "format.hpp"
#include "kernels/kernels.hpp"

namespace quorzan::codec::detail {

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
// the bits of v: one of them is among profile q's first y characters, the
// substitutes the reserved bytes take. The profiles' answer is then three
// loads, where a test of each profile was a loop of eight on every check.
// Each entry is the one with its lowest bit cleared plus that bit's
// profiles, so the table builds in a few steps per entry.
inline constexpr unsigned PROFILE_CLASSES = 22;
inline constexpr unsigned PROFILE_CLASS_PIECES = 3;
inline constexpr auto BLOCKED = [] {
    std::array<std::array<std::array<uint8_t, 256>, PROFILE_CLASS_PIECES>, R_SET_SIZE + 1> t{};
    for (size_t y = 0; y <= R_SET_SIZE; ++y) {
        std::array<uint8_t, 8 * PROFILE_CLASS_PIECES> by_class{};  // the profiles each class blocks
        for (size_t q = 0; q < NUM_PROFILES; ++q)
            for (size_t i = 0; i < y; ++i)
                by_class[CLASS[static_cast<uint8_t>(PROFILES[q][i])] - FIRST_PROFILE_CLASS] |=
                    static_cast<uint8_t>(1u << q);
        for (unsigned i = 0; i < PROFILE_CLASS_PIECES; ++i)
            for (unsigned v = 1; v < 256; ++v)
                t[y][i][v] = t[y][i][v & (v - 1)] | by_class[8 * i + static_cast<unsigned>(std::countr_zero(v))];
    }
    return t;
}();
static_assert(NUM_PROFILES <= 8 && FIRST_PROFILE_CLASS + PROFILE_CLASSES <= CLASS_NON_TEXT);

// Bit q set when profile q can carry a stretch whose classes are `seen`.
constexpr uint32_t carrying_profiles(uint64_t seen) {
    const uint64_t reserved = (seen & RESERVED_CLASSES) >> 1;  // 13 bits
    const auto& blocked = BLOCKED[BITS_IN_7[reserved & 127] + BITS_IN_7[reserved >> 7]];
    const uint64_t profile_classes = seen >> FIRST_PROFILE_CLASS;
    const uint32_t none = (seen & NON_TEXT_CLASS) ? 0xFF : 0;  // no profile carries a non-text byte
    return ~(blocked[0][profile_classes & 0xFF] | blocked[1][(profile_classes >> 8) & 0xFF] |
             blocked[2][(profile_classes >> 16) & ((1u << (PROFILE_CLASSES - 16)) - 1)] | none) &
           ((1u << NUM_PROFILES) - 1);
}

// The classes of the bytes of a block picked by `taken` (bit i: byte i; at
// least one), and the picked bytes' bits in the known rows, one byte at a
// time.
inline kernels::KnownClasses classes_of_bytes(const uint8_t* block, uint64_t taken) {
    kernels::KnownClasses picked{0, 0, 0};
    // The first four bytes without a branch (a byte is taken again in place
    // of those missing): a loop of the few turns most blocks bring missed
    // its exit about as often as it took it. (Two: 1.0% faster text encode
    // on AVX2; four 1.2% more; six and eight no more than four.)
    uint64_t x = taken;
    uint64_t i = static_cast<uint64_t>(std::countr_zero(x));
#pragma GCC unroll 8
    for (int turn = 0; turn < 4; ++turn) {
        i = x != 0 ? static_cast<uint64_t>(std::countr_zero(x)) : i;
        x &= x - 1;
        const uint8_t b = block[i];
        picked.seen |= CLASS_BIT[b];
        picked.row_lo |= KNOWN_ROW_BIT[0][b];
        picked.row_hi |= KNOWN_ROW_BIT[1][b];
    }
    for (; x; x &= x - 1) {
        const uint8_t b = block[std::countr_zero(x)];
        picked.seen |= CLASS_BIT[b];
        picked.row_lo |= KNOWN_ROW_BIT[0][b];
        picked.row_hi |= KNOWN_ROW_BIT[1][b];
    }
    return picked;
}

}  // namespace quorzan::codec::detail
