// A group's five characters as one little-endian word, for the writers of
// the scalar and AVX2 kernels: two pair-table entries and one alphabet entry,
// looked up from the value's digits without a store per character.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "alphabet.hpp"
#include "encode_internal.hpp"

namespace quorzan::codec::kernels {

// PAIR_TABLE as 16-bit words, first character in the low byte, for the
// little-endian group writer: one load each, indexed without scaling.
inline constexpr std::array<uint16_t, 7225> PAIR_WORDS = [] {
    std::array<uint16_t, 7225> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint16_t>(static_cast<uint8_t>(PAIR_TABLE[2 * i]) |
                                     static_cast<uint8_t>(PAIR_TABLE[2 * i + 1]) << 8);
    return t;
}();

// ALPHABET_N with each character already in bits 16 to 23.
inline constexpr std::array<uint32_t, 85> ALPHABET_AT_16 = [] {
    std::array<uint32_t, 85> t{};
    for (size_t d = 0; d < t.size(); ++d) t[d] = uint32_t{static_cast<uint8_t>(ALPHABET_N[d])} << 16;
    return t;
}();

// The tables hold Alphabet-N characters only, and every index group_word
// forms is in range (exact quotients and remainders; the tests check the
// reciprocal over its whole range), so what it writes needs no check.
constexpr bool all_members_of_alphabet(const char* chars, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (DECODE_TABLE[static_cast<uint8_t>(chars[i])] == NOT_A_DIGIT) return false;
    return true;
}
static_assert(all_members_of_alphabet(PAIR_TABLE.data(), PAIR_TABLE.size()) &&
              all_members_of_alphabet(ALPHABET_N, ALPHABET_SIZE));
static_assert([] {
    for (const uint16_t w : PAIR_WORDS)
        if (DECODE_TABLE[w & 0xFF] == NOT_A_DIGIT || DECODE_TABLE[w >> 8] == NOT_A_DIGIT) return false;
    for (const uint32_t c : ALPHABET_AT_16)
        if ((c & ~0xFF0000u) != 0 || DECODE_TABLE[c >> 16] == NOT_A_DIGIT) return false;
    return true;
}());

// The data value of the four bytes at p (big-endian), in either host order.
inline uint32_t group_value_at(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The five characters of a group value v (below 85^5: a data value or a
// signal) packed little-endian into the low 40 bits of a word. The first
// three digits, v / 7225, are below 85^3, where the reciprocal is exact.
inline uint64_t group_word(uint64_t v) {
    using detail::div85, detail::mod85, detail::RECIPROCAL_85;
    const uint64_t q = v / 7225u;       // first three digits
    const uint64_t lo = v - q * 7225u;  // last two digits
    const uint64_t product = q * RECIPROCAL_85;
    return uint64_t{PAIR_WORDS[div85(product)]} | ALPHABET_AT_16[mod85(product)] | (uint64_t{PAIR_WORDS[lo]} << 24);
}

// A group's characters at out in two stores, four bytes and one, nothing
// past them (value_to_chars on big-endian hosts, where the word's bytes
// would be stored in the other order).
inline void group_chars(uint64_t v, char* out) {
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t w = group_word(v);
        const auto first = static_cast<uint32_t>(w);
        std::memcpy(out, &first, 4);
        out[4] = static_cast<char>(w >> 32);
    } else {
        value_to_chars(v, out);
    }
}

}  // namespace quorzan::codec::kernels
