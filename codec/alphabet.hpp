// Alphabet-N, the reserved set, the profiles and the group arithmetic.
//
// Every table here is built at compile time and shared read-only by the
// decoder, the encoder and the bindings (which publish several of them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorzan::codec {

// The 85 characters in digit order. Digit 84 ('#') is the pad digit of the
// final block.
inline constexpr char ALPHABET_N[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`_~()[]{}@%$#";
inline constexpr size_t ALPHABET_SIZE = 85;
inline constexpr uint8_t PAD_DIGIT = 84;
static_assert(sizeof(ALPHABET_N) == ALPHABET_SIZE + 1);

// The reserved characters in bit order of a DP signal's reserved mask.
inline constexpr std::array<uint8_t, 13> R_SET = {0x20, 0x22, 0x27, 0x2C, 0x3B, 0x5C, 0x7C,
                                                  0x3C, 0x3E, 0x26, 0x09, 0x0A, 0x0D};
inline constexpr size_t R_SET_SIZE = 13;

// The eight profiles of substitute characters, in profile-index order.
inline constexpr char PROFILES[8][14] = {
    "~^?%@+`$#!*.-", "~^+[]`?@!%#*(", "^~$#?%!`@[]+_", "~+?%@!^[]:`()",
    "~%^`+?!$@(){}", "^~?@!+%*$()_#", "^~@%?$+!#[]=*", "^$~@?!%`[]:}{",
};
inline constexpr size_t PROFILE_SIZE = 13;

// TAB, LF, CR and space, as a bit mask over byte values 0 to 63.
inline constexpr uint64_t WHITESPACE_MASK = 0x100002600ull;
constexpr bool is_whitespace(uint8_t b) { return b <= 0x20 && ((WHITESPACE_MASK >> b) & 1); }

inline constexpr uint8_t NOT_A_DIGIT = 0xFF;

// Byte -> digit, or NOT_A_DIGIT. Five entries can be OR-ed and the top bit
// tested to check a whole group at once.
inline constexpr std::array<uint8_t, 256> DECODE_TABLE = [] {
    std::array<uint8_t, 256> t{};
    for (auto& e : t) e = NOT_A_DIGIT;
    for (size_t d = 0; d < ALPHABET_SIZE; ++d) t[static_cast<uint8_t>(ALPHABET_N[d])] = static_cast<uint8_t>(d);
    return t;
}();

// Entry k is the two characters of digits k / 85 and k % 85.
inline constexpr std::array<char, 2 * 7225> PAIR_TABLE = [] {
    std::array<char, 2 * 7225> t{};
    for (size_t k = 0; k < 7225; ++k) {
        t[2 * k] = ALPHABET_N[k / 85];
        t[2 * k + 1] = ALPHABET_N[k % 85];
    }
    return t;
}();

// Five characters -> group value. False when any byte is outside Alphabet-N.
inline bool chars_to_value(const uint8_t* c, uint64_t& value) {
    const uint8_t d0 = DECODE_TABLE[c[0]], d1 = DECODE_TABLE[c[1]], d2 = DECODE_TABLE[c[2]],
                  d3 = DECODE_TABLE[c[3]], d4 = DECODE_TABLE[c[4]];
    if ((d0 | d1 | d2 | d3 | d4) & 0x80) return false;
    value = d0 * 52200625ull + d1 * 614125ull + d2 * 7225ull + d3 * 85ull + d4;
    return true;
}

// Group value below 85^5 -> five characters: two pair-table lookups and one
// alphabet lookup, i.e. two divisions instead of four.
inline void value_to_chars(uint64_t v, char* out) {
    const uint64_t hi = v / 614125;  // first two digits, below 7225
    const uint64_t lo = v % 7225;    // last two digits
    const uint64_t mid = (v / 7225) % 85;
    out[0] = PAIR_TABLE[2 * hi];
    out[1] = PAIR_TABLE[2 * hi + 1];
    out[2] = ALPHABET_N[mid];
    out[3] = PAIR_TABLE[2 * lo];
    out[4] = PAIR_TABLE[2 * lo + 1];
}

// Same for a 32-bit data value; the compiler turns the constant divisions into
// multiplications.
inline void data_to_chars(uint32_t v, char* out) {
    const uint32_t hi = v / 614125u;
    const uint32_t rest = v - hi * 614125u;
    const uint32_t mid = rest / 7225u;
    const uint32_t lo = rest - mid * 7225u;
    __builtin_memcpy(out, &PAIR_TABLE[2 * hi], 2);
    out[2] = ALPHABET_N[mid];
    __builtin_memcpy(out + 3, &PAIR_TABLE[2 * lo], 2);
}

// The characters of `groups` data groups from s (four bytes each,
// big-endian), five each at out, one group at a time: for the short runs
// between the signals of binary data, which would not repay a vector
// writer's setup.
inline void groups_to_chars(const uint8_t* s, uint64_t groups, char* out) {
    for (uint64_t g = 0; g < groups; ++g, s += 4, out += 5)
        data_to_chars(uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3], out);
}

// Final block, encoding side: k bytes (1 to 3) -> k + 1 characters.
void encode_final_block(const uint8_t* bytes, unsigned k, char* out);

// Final block, reading side: n characters (2 to 4) -> n - 1 bytes by the
// arithmetic alone (pad with digit 84). False when a character is outside
// Alphabet-N or the padded value is 2^32 or more. No canonical check.
bool read_final_block(const uint8_t* chars, unsigned n, uint8_t* out);

// The canonical check of a final block: the n characters are the first n of
// the encoding of the n - 1 bytes they read as.
bool is_canonical_final_block(const uint8_t* chars, unsigned n, const uint8_t* bytes);

// read_final_block and is_canonical_final_block in one, without encoding the
// bytes again: false when either would be. With m = 5 - n pad digits the
// padded value is v = D * 85^m + (85^m - 1) for the n digits D read; the
// bytes' own encoding pads them with zero bits, the value v with its low 8m
// bits cleared, whose first n digits are D exactly when those bits are at
// most 85^m - 1.
inline bool read_canonical_final_block(const uint8_t* chars, unsigned n, uint8_t* out) {
    static constexpr uint32_t PAD_PART[5] = {0, 0, 614124, 7224, 84};          // 85^m - 1
    static constexpr uint32_t LOW_BITS[5] = {0, 0, 0xFFFFFF, 0xFFFF, 0xFF};  // 2^8m - 1
    uint64_t v = 0;
    uint8_t bad = 0;
    for (unsigned i = 0; i < n; ++i) {
        const uint8_t d = DECODE_TABLE[chars[i]];
        bad |= d;
        v = v * 85 + d;
    }
    if (bad & 0x80) return false;
    for (unsigned i = n; i < 5; ++i) v = v * 85 + PAD_DIGIT;
    if (v >= 0x100000000ull || (v & LOW_BITS[n]) > PAD_PART[n]) return false;
    for (unsigned i = 0; i + 1 < n; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return true;
}

struct Substitution {
    uint8_t reserved;    // a member of R_SET
    uint8_t substitute;  // a character of the profile
};

struct SubstitutionList {
    std::array<Substitution, 13> pairs{};
    uint8_t count = 0;
};

// The j-th reserved byte selected by the mask, in R_SET order, takes the j-th
// character of the profile.
constexpr SubstitutionList build_substitutions(unsigned profile, unsigned mask) {
    SubstitutionList list{};
    for (unsigned k = 0; k < R_SET_SIZE; ++k) {
        if ((mask >> k) & 1) {
            list.pairs[list.count] = {R_SET[k], static_cast<uint8_t>(PROFILES[profile][list.count])};
            ++list.count;
        }
    }
    return list;
}

// Decoding direction: character -> byte, negative for invalid.
using PassthroughMap = std::array<int16_t, 256>;

inline constexpr PassthroughMap BASE_PASSTHROUGH_MAP = [] {
    PassthroughMap m{};
    for (size_t i = 0; i < 256; ++i) m[i] = static_cast<int16_t>(0x8000 | i);
    for (size_t d = 0; d < ALPHABET_SIZE; ++d) {
        const auto c = static_cast<uint8_t>(ALPHABET_N[d]);
        m[c] = c;
    }
    return m;
}();

constexpr PassthroughMap passthrough_map(const SubstitutionList& list) {
    PassthroughMap m = BASE_PASSTHROUGH_MAP;
    for (unsigned i = 0; i < list.count; ++i) m[list.pairs[i].substitute] = list.pairs[i].reserved;
    return m;
}

// Encoding direction: byte (low seven bits) -> character.
using CharMap = std::array<uint8_t, 128>;

inline constexpr CharMap IDENTITY_CHAR_MAP = [] {
    CharMap m{};
    for (size_t i = 0; i < 128; ++i) m[i] = static_cast<uint8_t>(i);
    return m;
}();

constexpr CharMap byte_to_char_map(const SubstitutionList& list) {
    CharMap m = IDENTITY_CHAR_MAP;
    for (unsigned i = 0; i < list.count; ++i) m[list.pairs[i].reserved] = list.pairs[i].substitute;
    return m;
}

}  // namespace quorzan::codec
