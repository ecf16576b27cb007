// Constant tables of the kernels, built at compile time from the alphabet.
// Data only: no code here, so nothing compiled for one instruction set can
// be shared with another.
#pragma once

#include <array>
#include <cstdint>

#include "alphabet.hpp"
#include "dp_classes.hpp"
#include "encode_internal.hpp"
#include "format.hpp"

namespace quorzan::codec::kernels::tables {

// DP planning's class of each byte below 0x80 (see dp_classes.hpp).
alignas(64) inline constexpr std::array<uint8_t, 128> DP_CLASS = [] {
    std::array<uint8_t, 128> t{};
    for (size_t b = 0; b < t.size(); ++b) t[b] = detail::CLASS[b];
    return t;
}();

// DP segment reading's map before substitutions: each Alphabet-N character
// reads as itself, every other one as 0x80 (invalid). The vector kernels
// use the entries below 0x80 (a character from 0x80 up brings its own top
// bit), the scalar kernel all 256.
alignas(64) inline constexpr std::array<uint8_t, 256> SEGMENT_DECODE_BASE = [] {
    std::array<uint8_t, 256> t{};
    for (size_t c = 0; c < t.size(); ++c)
        t[c] = BASE_PASSTHROUGH_MAP[c] < 0 ? 0x80 : static_cast<uint8_t>(BASE_PASSTHROUGH_MAP[c]);
    return t;
}();

// PROFILE_PLACE[q][c]: the place of character c (below 0x80) in profile q,
// 0 to 12, or 0x7F when the profile does not hold it.
alignas(64) inline constexpr auto PROFILE_PLACE = [] {
    std::array<std::array<uint8_t, 128>, NUM_PROFILES> t{};
    for (size_t q = 0; q < NUM_PROFILES; ++q) {
        for (auto& e : t[q]) e = 0x7F;
        for (size_t i = 0; i < PROFILE_SIZE; ++i) t[q][static_cast<uint8_t>(PROFILES[q][i])] = static_cast<uint8_t>(i);
    }
    return t;
}();

// R_SET in a register's first lanes.
alignas(64) inline constexpr std::array<uint8_t, 64> R_SET_LANES = [] {
    std::array<uint8_t, 64> t{};
    for (size_t k = 0; k < R_SET_SIZE; ++k) t[k] = R_SET[k];
    return t;
}();

// Digit -> character over 128 entries (a full two-register byte permute).
alignas(64) inline constexpr std::array<uint8_t, 128> DIGIT_CHAR = [] {
    std::array<uint8_t, 128> t{};
    for (size_t d = 0; d < ALPHABET_SIZE; ++d) t[d] = static_cast<uint8_t>(ALPHABET_N[d]);
    return t;
}();

// Byte -> itself over 128 entries.
alignas(64) inline constexpr std::array<uint8_t, 128> IDENTITY_128 = [] {
    std::array<uint8_t, 128> t{};
    for (size_t c = 0; c < 128; ++c) t[c] = static_cast<uint8_t>(c);
    return t;
}();

// Character (low seven bits) -> digit, 0xFF outside Alphabet-N.
alignas(64) inline constexpr std::array<uint8_t, 128> CHAR_DIGIT = [] {
    std::array<uint8_t, 128> t{};
    for (size_t c = 0; c < 128; ++c) t[c] = DECODE_TABLE[c];
    return t;
}();

// Byte (low seven bits) -> 0xFF for a text byte (TAB, LF, CR, 0x20 to 0x7E).
alignas(64) inline constexpr std::array<uint8_t, 128> TEXT_FLAG = [] {
    std::array<uint8_t, 128> t{};
    for (size_t c = 0; c < 128; ++c) t[c] = detail::TEXT_BYTE[c] ? 0xFF : 0;
    return t;
}();

// Set membership by nibbles, for byte shuffles of sixteen entries: byte c
// (below 0x80) is a member when bit c >> 4 of LOW_NIBBLE_ROWS[c & 15] is
// set. HIGH_NIBBLE_BIT[h] is that bit, zero for h >= 8, so that no byte from
// 0x80 up is ever a member.
alignas(16) inline constexpr std::array<uint8_t, 16> HIGH_NIBBLE_BIT = {1, 2, 4, 8, 16, 32, 64, 128,
                                                                         0, 0, 0, 0, 0, 0, 0, 0};
// The text bytes, rows as above.
alignas(16) inline constexpr std::array<uint8_t, 16> TEXT_ROWS = [] {
    std::array<uint8_t, 16> t{};
    for (int c = 0; c < 128; ++c)
        if (detail::TEXT_BYTE[c]) t[c & 15] = static_cast<uint8_t>(t[c & 15] | 1 << (c >> 4));
    return t;
}();
alignas(16) inline constexpr std::array<uint8_t, 16> ALPHABET_ROWS = [] {
    std::array<uint8_t, 16> t{};
    for (size_t d = 0; d < ALPHABET_SIZE; ++d) {
        const auto c = static_cast<uint8_t>(ALPHABET_N[d]);
        t[c & 15] = static_cast<uint8_t>(t[c & 15] | 1 << (c >> 4));
    }
    return t;
}();

// Digits 0 to 84 by ranges, for the AVX2 digit -> character step: 0-9,
// a-z and A-Z are the digit plus an offset, and the step adds the offset of
// A-Z (LETTER_OFFSET) to every digit from 36 up. The 23 punctuation
// characters from digit 62 on then need the difference between the
// character and that sum, from two shuffles of sixteen indexed by d - 62 and
// d - 78. A digit from 78 up reads both (d - 62 indexes by its low nibble),
// so the second table holds its difference XOR the first table's entry, and
// the two shuffles are XOR-ed; a digit below an index's range reads 0.
inline constexpr uint8_t LETTER_OFFSET = 'A' - 36;
inline constexpr uint8_t punct_adjust(size_t d) {
    return static_cast<uint8_t>(static_cast<uint8_t>(ALPHABET_N[d]) - d - LETTER_OFFSET);
}
alignas(16) inline constexpr std::array<uint8_t, 16> PUNCT_ADJUST_FROM_62 = [] {
    std::array<uint8_t, 16> t{};
    for (size_t i = 0; i < 16; ++i) t[i] = punct_adjust(62 + i);
    return t;
}();
alignas(16) inline constexpr std::array<uint8_t, 16> PUNCT_ADJUST_FROM_78 = [] {
    std::array<uint8_t, 16> t{};
    for (size_t i = 0; i + 78 < ALPHABET_SIZE; ++i) t[i] = punct_adjust(78 + i) ^ PUNCT_ADJUST_FROM_62[i];
    return t;
}();
static_assert(ALPHABET_N[0] == '0' && ALPHABET_N[9] == '9' && ALPHABET_N[10] == 'a' && ALPHABET_N[35] == 'z' &&
              ALPHABET_N[36] == 'A' && ALPHABET_N[61] == 'Z');

// Character -> digit XOR 0x80 (0x7F outside Alphabet-N) for the characters
// with high nibble h, for the AVX2 character -> digit step: one shuffle of
// sixteen per high nibble from 2 to 7. No character below 0x20 is a member,
// so rows 0 and 1 need no shuffle; the final XOR with 0x80 turns the zero a
// shuffle reads for a byte from 0x80 up into a byte with its top bit set.
alignas(16) inline constexpr std::array<std::array<uint8_t, 16>, 8> DIGIT_XOR_80_BY_HIGH_NIBBLE = [] {
    std::array<std::array<uint8_t, 16>, 8> t{};
    for (size_t c = 0; c < 128; ++c) t[c >> 4][c & 15] = static_cast<uint8_t>(DECODE_TABLE[c] ^ 0x80);
    return t;
}();
static_assert([] {
    for (size_t c = 0; c < 0x20; ++c)
        if (DECODE_TABLE[c] != NOT_A_DIGIT) return false;
    return true;
}());

// PLACE_VALUE[i][c]: the digit of c times 85^(4 - i), or INVALID_DIGIT for a
// byte outside Alphabet-N. Five invalid entries sum to less than 2^43, so the
// sum never wraps, and any invalid entry keeps the sum at 2^40 or more.
inline constexpr uint64_t INVALID_DIGIT = 1ull << 40;
alignas(64) inline constexpr auto PLACE_VALUE = [] {
    std::array<std::array<uint64_t, 256>, 5> t{};
    const uint64_t place[5] = {52200625, 614125, 7225, 85, 1};
    for (size_t i = 0; i < 5; ++i)
        for (size_t c = 0; c < 256; ++c)
            t[i][c] = DECODE_TABLE[c] == NOT_A_DIGIT ? INVALID_DIGIT : DECODE_TABLE[c] * place[i];
    return t;
}();
static_assert(INVALID_DIGIT > GROUP_VALUE_LIMIT);

}  // namespace quorzan::codec::kernels::tables
