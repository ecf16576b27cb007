// The format core: the character tables, the group arithmetic, the final
// block, the partition of the code space and the substitution rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <string>

#include "alphabet.hpp"
#include "format.hpp"
#include "support.hpp"

namespace quorzan::test {
namespace {

using namespace codec;

// The scan reads R_SET alone, so the table tests can compare its answer with the alphabet and
// DECODE_TABLE as separate sources.
bool in_r_set(uint8_t b) {
    for (uint8_t r : R_SET)
        if (r == b) return true;
    return false;
}

std::string chars_of(uint64_t v) {
    // value_to_chars writes through the pointer, so the five characters must exist before the
    // call.
    std::string s(5, '\0');
    value_to_chars(v, s.data());
    return s;
}

// ---- Tables ----------------------------------------------------------------

TEST(Tables, AlphabetAndReservedSetPartitionTheTextCharacters) {
    // Every byte is exactly one of: an Alphabet-N character, a reserved
    // character, or neither; the first two together are the printable ASCII
    // characters plus TAB, LF and CR.
    std::set<uint8_t> alphabet(ALPHABET_N, ALPHABET_N + ALPHABET_SIZE);
    // A set drops duplicates, so the sizes 85 and 13 show that neither table repeats a character.
    // Together they make 98, which is the 95 printable characters plus three control characters.
    EXPECT_EQ(alphabet.size(), 85u);
    EXPECT_EQ(std::set<uint8_t>(R_SET.begin(), R_SET.end()).size(), 13u);
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<uint8_t>(b);
        const bool text = (b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0D;
        const bool in_alphabet = alphabet.count(byte) != 0;
        // The two checks work as a pair: the first forbids a byte in both sets, the second
        // requires each text byte in one of them and each other byte in neither.
        EXPECT_FALSE(in_alphabet && in_r_set(byte)) << b;
        EXPECT_EQ(in_alphabet || in_r_set(byte), text) << b;
        EXPECT_EQ(DECODE_TABLE[byte] != NOT_A_DIGIT, in_alphabet) << b;
    }
    // The printable characters missing from the alphabet are the first ten
    // members of the reserved set.
    for (size_t k = 0; k < 13; ++k) EXPECT_EQ(R_SET[k] >= 0x20, k < 10) << k;
}

TEST(Tables, DigitsFollowTheAlphabetOrder) {
    for (size_t d = 0; d < ALPHABET_SIZE; ++d)
        EXPECT_EQ(DECODE_TABLE[static_cast<uint8_t>(ALPHABET_N[d])], d);
    // The loop above would hold for any ordering of the alphabet, as it only shows that the two
    // tables are inverse. These fixed points pin the order itself: digits from 0, lower case from
    // 10, upper case from 36, punctuation from 62. A change here would change the encoded text.
    EXPECT_EQ(ALPHABET_N[PAD_DIGIT], '#');
    EXPECT_EQ(DECODE_TABLE['0'], 0);
    EXPECT_EQ(DECODE_TABLE['a'], 10);
    EXPECT_EQ(DECODE_TABLE['A'], 36);
    EXPECT_EQ(DECODE_TABLE['.'], 62);
    for (int b = 0x80; b < 256; ++b) EXPECT_EQ(DECODE_TABLE[static_cast<size_t>(b)], NOT_A_DIGIT);
    EXPECT_EQ(DECODE_TABLE[0x7F], NOT_A_DIGIT);
}

TEST(Tables, WhitespaceIsExactlyTabLineFeedCarriageReturnAndSpace) {
    for (int b = 0; b < 256; ++b) {
        const bool expected = b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20;
        EXPECT_EQ(is_whitespace(static_cast<uint8_t>(b)), expected) << b;
        if (expected) {
            // Being reserved, and so outside the alphabet, means that no whitespace character can
            // be a digit of a group.
            EXPECT_TRUE(in_r_set(static_cast<uint8_t>(b)));
        }
    }
}

TEST(Tables, ProfilesAreDistinctPunctuationWithoutSlash) {
    for (size_t p = 0; p < NUM_PROFILES; ++p) {
        const std::string profile = PROFILES[p];
        ASSERT_EQ(profile.size(), PROFILE_SIZE);
        // A repeated character would give two reserved bytes the same substitute, and the reader
        // could not tell them apart.
        EXPECT_EQ(std::set<char>(profile.begin(), profile.end()).size(), PROFILE_SIZE) << p;
        for (char c : profile) {
            // Digits 62 to 84 are the punctuation part of the alphabet, so letters and decimal
            // digits are never taken as substitutes and always stand for themselves in a segment.
            EXPECT_GE(DECODE_TABLE[static_cast<uint8_t>(c)], 62) << p << c;
            EXPECT_LE(DECODE_TABLE[static_cast<uint8_t>(c)], 84) << p << c;
            EXPECT_NE(c, '/');
        }
    }
}

TEST(Tables, PairTableEntries) {
    // Entry i occupies two characters at offset 2 * i, the digits i / 85 and i % 85, with no
    // terminator between entries; hence the explicit length of 2. Entry 84 is "0#", entry 85
    // carries over to "10", and 7224 = 85 * 85 - 1 is the last.
    EXPECT_EQ(std::string(&PAIR_TABLE[0], 2), "00");
    EXPECT_EQ(std::string(&PAIR_TABLE[2 * 84], 2), "0#");
    EXPECT_EQ(std::string(&PAIR_TABLE[2 * 85], 2), "10");
    EXPECT_EQ(std::string(&PAIR_TABLE[2 * 7224], 2), "##");
}

// ---- Group arithmetic ------------------------------------------------------

TEST(GroupArithmetic, EdgeValuesAndTheirCharacters) {
    // A group is five base-85 digits, most significant first: 84 is the last single digit, and 85
    // is one 85 and no ones, "00010". Many rows are neighbours across a range border, such as
    // 4294967295 and 4294967296, where data ends and signals begin. The largest, 4437053124, is
    // 85^5 - 1.
    const struct {
        uint64_t value;
        const char* chars;
    } cases[] = {
        {0, "00000"},           {84, "0000#"},          {85, "00010"},          {4294967295, "%nSc0"},
        {4294967296, "%nSc1"},  {0x107FFFFFF, "#`f#8"}, {0x108000000, "#`f#9"}, {0x10807FFFF, "#_3Lg"},
        {0x108080000, "#_3Lh"}, {0x10847FFFF, "#{~6}"}, {0x108480000, "#{~6@"}, {4437053124, "#####"},
        {0x108020863, "#`yAx"}, {0x1080A0102, "#_l.m"}, {0x108474142, "#{^rF"}, {0x100000013, "%nSck"},
        {0x10000480B, "%nUW#"}, {0x6162'6364, "vpA.S"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chars_of(c.value), c.chars) << c.value;
        uint64_t back = 0;
        ASSERT_TRUE(chars_to_value(ptr(c.chars), back)) << c.chars;
        EXPECT_EQ(back, c.value) << c.chars;
    }
}

TEST(GroupArithmetic, ValuesRoundTripThroughCharacters) {
    Rng rng(11);
    for (int i = 0; i < 200000; ++i) {
        // The first half draws from the whole group range, signals included; the second stays
        // within 32 bits, where data_to_chars applies as well.
        const uint64_t v = i < 100000 ? uniform(rng, 0, GROUP_VALUE_LIMIT - 1) : uniform(rng, 0, 0xFFFFFFFF);
        const std::string s = chars_of(v);
        // All ones lies above every group value, so a call that returned true without storing a
        // result would fail the comparison.
        uint64_t back = ~0ull;
        ASSERT_TRUE(chars_to_value(ptr(s), back)) << v;
        ASSERT_EQ(back, v);
        // data_to_chars takes a uint32_t. A signal value needs a 33rd bit, which the cast would
        // drop, so only data values are compared.
        if (v < DATA_LIMIT) {
            char fast[5];
            data_to_chars(static_cast<uint32_t>(v), fast);
            ASSERT_EQ(std::string(fast, 5), s) << v;
        }
    }
}

TEST(GroupArithmetic, CharsToValueFailsExactlyOnBytesOutsideTheAlphabet) {
    for (int pos = 0; pos < 5; ++pos) {
        for (int b = 0; b < 256; ++b) {
            // The other four characters are valid digits, so the byte at pos alone decides the
            // outcome. No range failure can interfere, because any five digits stay below 85^5.
            uint8_t group[5] = {'a', 'b', 'c', 'd', 'e'};
            group[pos] = static_cast<uint8_t>(b);
            uint64_t v = 0;
            const bool in_alphabet = std::memchr(ALPHABET_N, b, ALPHABET_SIZE) != nullptr && b != 0;
            EXPECT_EQ(chars_to_value(group, v), in_alphabet) << pos << " " << b;
        }
    }
}

// ---- Final block -------------------------------------------------------------

// Encodes k bytes, reads the k + 1 characters back, and checks the identity
// and the canonical check.
::testing::AssertionResult final_block_round_trip(const uint8_t* bytes, unsigned k) {
    // The buffers fit the largest final block, three bytes and four characters, so k must be 1 to
    // 3.
    char chars[4] = {};
    encode_final_block(bytes, k, chars);
    uint8_t back[3] = {};
    const auto* c = reinterpret_cast<const uint8_t*>(chars);
    if (!read_final_block(c, k + 1, back)) return ::testing::AssertionFailure() << "read failed";
    if (std::memcmp(back, bytes, k) != 0) return ::testing::AssertionFailure() << "read other bytes";
    // The canonical check takes the bytes that were read, so it can only follow a successful read.
    // It tells the one spelling the encoder writes from others that read as the same bytes.
    if (!is_canonical_final_block(c, k + 1, back)) return ::testing::AssertionFailure() << "not canonical";
    return ::testing::AssertionSuccess();
}

TEST(FinalBlock, EveryOneAndTwoByteStringReadsBack) {
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t b[1] = {static_cast<uint8_t>(x)};
        ASSERT_TRUE(final_block_round_trip(b, 1)) << x;
    }
    // The high byte is split off first, so x counts through all 65536 strings in order.
    for (unsigned x = 0; x < 65536; ++x) {
        const uint8_t b[2] = {static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
        ASSERT_TRUE(final_block_round_trip(b, 2)) << x;
    }
}

TEST(FinalBlock, ThreeByteStringsReadBack) {
    // Every string whose first two bytes are edge values, and a random sample.
    const uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
    // Six edge values in each of the first two places and every third byte give 6 * 6 * 256 = 9216
    // strings.
    for (uint8_t a : edges)
        for (uint8_t b : edges)
            for (unsigned c = 0; c < 256; ++c) {
                const uint8_t s[3] = {a, b, static_cast<uint8_t>(c)};
                ASSERT_TRUE(final_block_round_trip(s, 3)) << show(Bytes(s, s + 3));
            }
    Rng rng(3);
    for (int i = 0; i < 300000; ++i) {
        const uint64_t x = uniform(rng, 0, 0xFFFFFF);
        const uint8_t s[3] = {static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
        ASSERT_TRUE(final_block_round_trip(s, 3)) << show(Bytes(s, s + 3));
    }
}

TEST(FinalBlock, TwoCharacterStringsSplitIntoEncodingsNonCanonicalAndOverflow) {
    unsigned encodings = 0, non_canonical = 0, overflow = 0;
    // All 85 * 85 = 7225 pairs are sorted into three classes, and 256 + 6737 + 232 accounts for
    // each of them. The 256 encodings are one per byte value.
    for (size_t i = 0; i < ALPHABET_SIZE; ++i)
        for (size_t j = 0; j < ALPHABET_SIZE; ++j) {
            const uint8_t chars[2] = {static_cast<uint8_t>(ALPHABET_N[i]), static_cast<uint8_t>(ALPHABET_N[j])};
            uint8_t byte = 0;
            // The read has to come first, since it fills the byte that the canonical check is
            // given.
            if (!read_final_block(chars, 2, &byte))
                ++overflow;
            else if (is_canonical_final_block(chars, 2, &byte))
                ++encodings;
            else
                ++non_canonical;
        }
    EXPECT_EQ(encodings, 256u);
    EXPECT_EQ(non_canonical, 6737u);
    // The largest 32-bit value is "%nSc0", with leading digits 82 and 23. Completed with the top
    // digit, "%n###" exceeds it, so overflow starts at "%n": 62 pairs begin with digit 82, and 85
    // each with 83 and 84, which makes 232.
    EXPECT_EQ(overflow, 232u);
}

// The one-step read with its canonical check against reading and encoding
// the bytes again, over every string of two and three characters drawn from
// Alphabet-N and a non-member, and over four-character strings: every one
// whose first digit is at an edge of the code space, a random sample, and a
// non-member at each place.
TEST(FinalBlock, OneStepReadAgreesWithReadAndEncodeAgain) {
    std::string chars(ALPHABET_N, ALPHABET_SIZE);
    chars += '"';
    const auto agree = [](const uint8_t* c, unsigned n) -> ::testing::AssertionResult {
        uint8_t two_step[3] = {}, one_step[3] = {};
        const bool expected = read_final_block(c, n, two_step) && is_canonical_final_block(c, n, two_step);
        if (read_canonical_final_block(c, n, one_step) != expected)
            return ::testing::AssertionFailure() << std::string(reinterpret_cast<const char*>(c), n);
        if (expected && std::memcmp(one_step, two_step, n - 1) != 0)
            return ::testing::AssertionFailure() << "bytes of " << std::string(reinterpret_cast<const char*>(c), n);
        return ::testing::AssertionSuccess();
    };
    unsigned canonical = 0;
    for (char x : chars)
        for (char y : chars) {
            const uint8_t c2[2] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y)};
            ASSERT_TRUE(agree(c2, 2));
            for (char z : chars) {
                const uint8_t c3[3] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(z)};
                ASSERT_TRUE(agree(c3, 3));
                uint8_t bytes[2];
                canonical += read_canonical_final_block(c3, 3, bytes);
            }
        }
    EXPECT_EQ(canonical, 65536u);
    const size_t edge_digits[] = {0, 1, 42, 81, 82, 83, 84};
    for (size_t d0 : edge_digits)
        for (size_t d1 = 0; d1 < ALPHABET_SIZE; ++d1)
            for (size_t d2 = 0; d2 < ALPHABET_SIZE; ++d2)
                for (size_t d3 = 0; d3 < ALPHABET_SIZE; ++d3) {
                    const uint8_t c4[4] = {static_cast<uint8_t>(ALPHABET_N[d0]), static_cast<uint8_t>(ALPHABET_N[d1]),
                                           static_cast<uint8_t>(ALPHABET_N[d2]), static_cast<uint8_t>(ALPHABET_N[d3])};
                    ASSERT_TRUE(agree(c4, 4));
                }
    Rng rng(21);
    for (int i = 0; i < 200000; ++i) {
        uint8_t c4[4];
        for (auto& c : c4) c = static_cast<uint8_t>(ALPHABET_N[uniform(rng, 0, ALPHABET_SIZE - 1)]);
        ASSERT_TRUE(agree(c4, 4));
        c4[uniform(rng, 0, 3)] = static_cast<uint8_t>(uniform(rng, 0, 255));
        ASSERT_TRUE(agree(c4, 4));
    }
}

TEST(FinalBlock, Examples) {
    // The length is given apart from the string because "\x00" would count as empty by its
    // terminator. For three FF bytes the group FF FF FF 00 is 255 = 3 * 85 below "%nSc0", so its
    // fourth digit drops from c to 9: "%nS90", of which k + 1 = 4 characters are kept.
    const struct {
        const char* bytes;
        unsigned k;
        const char* chars;
    } encoded[] = {
        {"\x00", 1, "00"},       {"\xFF", 1, "@@"},        {"A", 1, "k("},
        {"AB", 2, "k%+"},        {"ABC", 3, "k%^{"},       {"\xFF\xFF\xFF", 3, "%nS9"},
    };
    for (const auto& c : encoded) {
        char out[4] = {};
        encode_final_block(ptr(c.bytes), c.k, out);
        EXPECT_EQ(std::string(out, c.k + 1), c.chars);
    }
    // Reading alone accepts "01" (byte 00) and "@#" (byte FF); the canonical
    // check rejects both. "%n" overflows; a character outside the alphabet fails.
    const struct {
        const char* chars;
        bool reads;
        uint8_t byte;
        bool canonical;
    } read[] = {
        {"00", true, 0x00, true}, {"01", true, 0x00, false}, {"@@", true, 0xFF, true},
        {"@#", true, 0xFF, false}, {"%n", false, 0, false},  {"0\"", false, 0, false},
    };
    for (const auto& c : read) {
        // 0xAA is not an expected result in the table, so a successful read that left the byte
        // untouched would show up.
        uint8_t byte = 0xAA;
        ASSERT_EQ(read_final_block(ptr(c.chars), 2, &byte), c.reads) << c.chars;
        // After a failed read there is no byte to judge; the byte and canonical columns of those
        // rows are fillers.
        if (!c.reads) continue;
        EXPECT_EQ(byte, c.byte) << c.chars;
        EXPECT_EQ(is_canonical_final_block(ptr(c.chars), 2, &byte), c.canonical) << c.chars;
    }
}

// ---- Code space --------------------------------------------------------------

TEST(CodeSpace, ClassifyAtEveryRangeBoundary) {
    // Apart from the two ends, the rows come in pairs, the last value of one range and the first
    // of the next, so a border moved by one changes a result.
    const struct {
        uint64_t value;
        GroupKind kind;
    } cases[] = {
        {0, GroupKind::data},
        {0xFFFFFFFF, GroupKind::data},
        {0x100000000, GroupKind::dp_signal},
        {0x107FFFFFF, GroupKind::dp_signal},
        {0x108000000, GroupKind::fill_signal},
        {0x10807FFFF, GroupKind::fill_signal},
        {0x108080000, GroupKind::tail_signal},
        {0x10847FFFF, GroupKind::tail_signal},
        {0x108480000, GroupKind::undefined},
        {GROUP_VALUE_LIMIT - 1, GroupKind::undefined},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.value), c.kind) << std::hex << c.value;
}

TEST(CodeSpace, SignalFieldsAtTheEdgesOfEachRange) {
    // First and last value of each signal range, and the documented examples.
    const DpSignal dp_cases[] = {{1, 0, 0}, {2048, 0x1FFF, 7}, {20, 0, 0}, {12, 0x009, 0}, {27, 0x009, 0}, {35, 0x001, 2}};
    // Entry i belongs to dp_cases[i]. Length - 1 takes the low 11 bits, the mask the next 13 and
    // the profile the top 3. For {12, 0x009, 0} that is 9 * 2048 + 11 = 0x480B above the base;
    // profile 2 adds 0x2000000.
    const uint64_t dp_values[] = {0x100000000, 0x107FFFFFF, 0x100000013, 0x10000480B, 0x10000481A, 0x102000822};
    for (size_t i = 0; i < std::size(dp_cases); ++i) {
        const DpSignal& f = dp_cases[i];
        EXPECT_EQ(pack_dp(f), dp_values[i]);
        const DpSignal g = unpack_dp(dp_values[i]);
        EXPECT_EQ(g.length, f.length);
        EXPECT_EQ(g.mask, f.mask);
        EXPECT_EQ(g.profile, f.profile);
        EXPECT_EQ(classify(dp_values[i]), GroupKind::dp_signal);
    }
    const FillSignal fill_cases[] = {{0x00, 1}, {0xFF, 2048}, {0x41, 100}, {0x41, 5}};
    // The byte sits above 11 bits of length - 1: 0x41 with length 100 gives 0x20800 + 0x63 =
    // 0x20863 above the base.
    const uint64_t fill_values[] = {0x108000000, 0x10807FFFF, 0x108020863, 0x108020804};
    for (size_t i = 0; i < std::size(fill_cases); ++i) {
        EXPECT_EQ(pack_fill(fill_cases[i]), fill_values[i]);
        const FillSignal g = unpack_fill(fill_values[i]);
        EXPECT_EQ(g.byte, fill_cases[i].byte);
        EXPECT_EQ(g.length, fill_cases[i].length);
        EXPECT_EQ(classify(fill_values[i]), GroupKind::fill_signal);
    }
    const TailSignal tail_cases[] = {{false, 1, 0, 0}, {true, 32, 0xFF, 0xFF}, {false, 3, 1, 2},
                                     {true, 32, 0x41, 0x42}, {false, 32, 0, 7}, {true, 1, 0, 0}};
    // Above the base lie the order flag in bit 21, zeros - 1 in five bits, then the two bytes. The
    // base has bit 19 set, which overlaps the zero count, so the fields must be added to it and
    // not merged with OR: 32 zeros give 0x080000 + 0x1F0000 = 0x270000, where OR would leave
    // 0x1F0000.
    const uint64_t tail_values[] = {0x108080000, 0x10847FFFF, 0x1080A0102, 0x108474142, 0x108270007, 0x108280000};
    for (size_t i = 0; i < std::size(tail_cases); ++i) {
        EXPECT_EQ(pack_tail(tail_cases[i]), tail_values[i]);
        const TailSignal g = unpack_tail(tail_values[i]);
        EXPECT_EQ(g.zeros_after, tail_cases[i].zeros_after);
        EXPECT_EQ(g.zeros, tail_cases[i].zeros);
        EXPECT_EQ(g.first, tail_cases[i].first);
        EXPECT_EQ(g.second, tail_cases[i].second);
        EXPECT_EQ(classify(tail_values[i]), GroupKind::tail_signal);
    }
    // This is the last zeros-first value. The next one, 0x108280000, is the first with the flag
    // set.
    EXPECT_FALSE(unpack_tail(0x10827FFFF).zeros_after);
}

TEST(CodeSpace, EverySignalValueUnpacksAndPacksBack) {
    // Each signal range is exactly its fields: every value is one packing.
    Rng rng(5);
    for (int i = 0; i < 100000; ++i) {
        const uint64_t dp = uniform(rng, DP_SIGNAL_BASE, FILL_SIGNAL_BASE - 1);
        const DpSignal d = unpack_dp(dp);
        // The limits multiply to the size of the range: 2048 lengths * 8192 masks * 8 profiles =
        // 2^27 values, from 0x100000000 up to the fill base. With the round trip below, this
        // leaves no value without a meaning.
        ASSERT_TRUE(d.length >= 1 && d.length <= 2048 && d.mask <= 0x1FFF && d.profile < 8);
        ASSERT_EQ(pack_dp(d), dp);
        const uint64_t fill = uniform(rng, FILL_SIGNAL_BASE, TAIL_SIGNAL_BASE - 1);
        const FillSignal f = unpack_fill(fill);
        ASSERT_TRUE(f.length >= 1 && f.length <= 2048);
        ASSERT_EQ(pack_fill(f), fill);
        const uint64_t tail = uniform(rng, TAIL_SIGNAL_BASE, FUTURE_SIGNAL_BASE - 1);
        const TailSignal t = unpack_tail(tail);
        ASSERT_TRUE(t.zeros >= 1 && t.zeros <= 32);
        ASSERT_EQ(pack_tail(t), tail);
    }
}

// ---- Substitutions -------------------------------------------------------------

TEST(Substitutions, Examples) {
    // An empty mask selects no reserved byte, so the list is empty and the profile has no effect.
    EXPECT_EQ(build_substitutions(0, 0).count, 0);
    const SubstitutionList all = build_substitutions(0, 0x1FFF);
    ASSERT_EQ(all.count, 13);
    for (size_t k = 0; k < 13; ++k) {
        EXPECT_EQ(all.pairs[k].reserved, R_SET[k]);
        // With every bit set the substitutes are the whole of profile 0, in order.
        EXPECT_EQ(all.pairs[k].substitute, static_cast<uint8_t>("~^?%@+`$#!*.-"[k]));
    }
    // 0x800 is bit 11, the line feed. It still takes the first character of its profile, because
    // substitutes are handed out by rank among the selected bytes and not by bit number.
    const SubstitutionList lf = build_substitutions(3, 0x800);
    ASSERT_EQ(lf.count, 1);
    EXPECT_EQ(lf.pairs[0].reserved, '\n');
    EXPECT_EQ(lf.pairs[0].substitute, '~');
    const SubstitutionList space_comma = build_substitutions(0, 0x009);
    ASSERT_EQ(space_comma.count, 2);
    EXPECT_EQ(space_comma.pairs[0].reserved, ' ');
    EXPECT_EQ(space_comma.pairs[0].substitute, '~');
    // Comma is bit 3 but the second selected byte, so it gets '^' and not the fourth character
    // '%'.
    EXPECT_EQ(space_comma.pairs[1].reserved, ',');
    EXPECT_EQ(space_comma.pairs[1].substitute, '^');
}

TEST(Substitutions, EveryProfileAndMaskFollowsTheRuleAndTheMapsAreInverse) {
    for (unsigned p = 0; p < 8; ++p) {
        for (unsigned mask = 0; mask < 0x2000; ++mask) {
            const SubstitutionList list = build_substitutions(p, mask);
            ASSERT_EQ(list.count, std::popcount(mask));
            // j counts the selected bytes met so far and k the mask bits. The two part at the
            // first clear bit, which is what this loop checks over all 65536 combinations.
            unsigned j = 0;
            for (unsigned k = 0; k < 13; ++k) {
                if (!((mask >> k) & 1)) continue;
                ASSERT_EQ(list.pairs[j].reserved, R_SET[k]);
                ASSERT_EQ(list.pairs[j].substitute, static_cast<uint8_t>(PROFILES[p][j]));
                ++j;
            }
            if (mask % 97 != 0 && mask != 0x1FFF) continue;  // the maps on a sample of masks
            const PassthroughMap in = passthrough_map(list);
            const CharMap out = byte_to_char_map(list);
            std::set<uint8_t> in_use;
            // A character serving as a substitute is read back as the reserved byte, so a segment
            // cannot also carry it as itself.
            for (unsigned i = 0; i < list.count; ++i) in_use.insert(list.pairs[i].substitute);
            for (unsigned b = 0; b < 128; ++b) {
                // Membership is tested first, so the position that find returns is always a real
                // mask bit, 0 to 12.
                const bool selected_reserved = in_r_set(static_cast<uint8_t>(b)) &&
                                               ((mask >> (std::find(R_SET.begin(), R_SET.end(), b) - R_SET.begin())) & 1);
                const bool own_char = DECODE_TABLE[b] != NOT_A_DIGIT && !in_use.count(static_cast<uint8_t>(b));
                if (selected_reserved || own_char) {
                    // A byte the segment can carry comes back as itself.
                    ASSERT_EQ(in[out[b]], static_cast<int16_t>(b)) << p << " " << mask << " " << b;
                } else if (DECODE_TABLE[b] == NOT_A_DIGIT) {
                    // This branch takes unselected reserved bytes and control characters outside
                    // the set. An alphabet character in use as a substitute reaches neither
                    // branch, since it does read as something, only not as itself.
                    ASSERT_LT(in[b], 0) << b;  // never readable as itself
                }
            }
            // Bytes from 128 up must be marked invalid in the reading map too, whatever the
            // profile and mask.
            for (unsigned c = 128; c < 256; ++c) ASSERT_LT(in[c], 0);
        }
    }
}

}  // namespace
}  // namespace quorzan::test
