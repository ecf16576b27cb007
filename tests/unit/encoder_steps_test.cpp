// The encoder's steps on the cases that decide them: the choice at an item
// start, the DP planning, and the data-run look-ahead.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "encode_internal.hpp"
#include "format.hpp"
#include "kernels/group_word.hpp"
#include "support.hpp"

namespace quorzan::test {
namespace {

using namespace codec;
using detail::ItemKind;

// The initializer list lets a case mix helper results with braced literals, as in cat({run(0, 33),
// {7}}). Parts are joined in order and an empty part adds nothing, so the offset of each part is
// the sum of the lengths before it.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes run(uint8_t b, size_t n) { return Bytes(n, b); }
Bytes letters(size_t n) {  // a to w over and over: no two neighbours equal, no x
    Bytes out;
    // The cycle stops at w, so a run of x or z placed beside these letters begins and ends exactly
    // at the seam, and the expected lengths can be read off the arguments.
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>('a' + i % 23));
    return out;
}
// Bytes outside the text range with no two neighbours equal and no zero.
Bytes binary(size_t n) {
    Bytes out;
    // 37 and 127 have no common factor, so neighbours differ and the values run through 0x80 to
    // 0xFE before repeating after 127 bytes. 0xFF does not occur.
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(0x80 + (i * 37) % 127));
    return out;
}

// One multiplication has to serve both quotient and remainder. The loop covers all 614125
// quotients, and each q is itself reduced by 85 as a three-digit number in base 85.
TEST(GroupWriter, DivisionBy85FromOneProductIsExactForEveryQuotientOfThreeDigits) {
    for (uint64_t q = 0; q < 85 * 85 * 85; ++q) {
        const uint64_t product = q * detail::RECIPROCAL_85;
        ASSERT_EQ(detail::div85(product), q / 85) << q;
        ASSERT_EQ(detail::mod85(product), q % 85) << q;
    }
}

// The kernels' word writer (group_word, group_chars) stands for
// value_to_chars on data values and on signals alike: the edges of each
// range, and values spread over the whole code space.
TEST(GroupWriter, WordWriterGivesTheCharactersOfEveryGroupValue) {
    std::vector<uint64_t> values = {0,
                                    1,
                                    84,
                                    85,
                                    7224,
                                    7225,
                                    614124,
                                    614125,
                                    52200624,
                                    52200625,
                                    0xFFFFFFFFull,
                                    DP_SIGNAL_BASE,
                                    FILL_SIGNAL_BASE - 1,
                                    FILL_SIGNAL_BASE,
                                    TAIL_SIGNAL_BASE - 1,
                                    TAIL_SIGNAL_BASE,
                                    FUTURE_SIGNAL_BASE - 1,
                                    FUTURE_SIGNAL_BASE,
                                    GROUP_VALUE_LIMIT - 1};
    for (uint64_t v = 0; v < GROUP_VALUE_LIMIT; v += 4437053 + (v % 977)) values.push_back(v);
    for (const uint64_t v : values) {
        char want[5];
        value_to_chars(v, want);
        char got[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
        kernels::group_chars(v, got);
        ASSERT_EQ(std::string(got, 8), std::string(want, 5) + "xxx") << v;
        if constexpr (std::endian::native == std::endian::little) {
            const uint64_t w = kernels::group_word(v);
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(&w), 5), std::string(want, 5)) << v;
            ASSERT_EQ(w >> 40, 0u) << v;
        }
    }
    const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(kernels::group_value_at(bytes), 0x12345678u);
}

TEST(ChooseItem, FillTailOrDataGroupByLengthAndTieBreak) {
    // A fill value is 0x108000000 plus byte * 2048 plus length - 1: five 0x41 give 0x20800 + 4. A
    // fill needs five equal bytes and a tail three zeros plus a pair. The longer of the two wins
    // and a tie goes to the fill: 34 zeros fit a fill of 34 or a tail of 32 + 2, so the fill is
    // taken, while 33 zeros and 07 give a fill of 33 against a tail of 34.
    const struct {
        const char* name;
        Bytes input;
        uint64_t p;
        ItemKind kind;
        uint64_t bytes;
        uint64_t value;
    } cases[] = {
        {"four equal bytes", run(0x41, 4), 0, ItemKind::data_group, 0, 0},
        {"five equal bytes", run(0x41, 5), 0, ItemKind::fill, 5, 0x108020804},
        {"2049 equal bytes", run(0x41, 2049), 0, ItemKind::fill, 2048, 0x108020FFF},
        {"three zeros alone", run(0, 3), 0, ItemKind::data_group, 0, 0},
        {"five zeros", run(0, 5), 0, ItemKind::fill, 5, 0x108000004},
        {"34 zeros: fill wins the tie", run(0, 34), 0, ItemKind::fill, 34, 0x108000021},
        {"33 zeros then 07", cat({run(0, 33), {7}}), 0, ItemKind::tail, 34, 0x108270007},
        {"zeros-first tail over a fill", {0, 0, 0, 0, 0, 1, 2}, 0, ItemKind::tail, 7, 0x1080C0102},
        {"pair-first tail", {0x41, 0x42, 0, 0, 0}, 0, ItemKind::tail, 5, 0x1082A4142},
        {"pair-first tail, zero in the pair", {0x78, 0, 0, 0, 0}, 0, ItemKind::tail, 5, 0x1082A7800},
        {"fill beats pair-first tail of equal length", cat({{'A', 'B', 'C'}, run(0, 8)}), 4, ItemKind::fill, 7,
         0x108000006},
        {"pair-first tail after a group", cat({{'A', 'B', 'C', 'D', 'E'}, run(0, 10)}), 4, ItemKind::tail, 11,
         0x108304500},
        {"fill beats a long segment", cat({run('z', 5), letters(40)}), 0, ItemKind::fill, 5, 0x10803D004},
        {"two zeros do not make a tail", {0x41, 0x42, 0, 0, 0x43}, 0, ItemKind::data_group, 0, 0},
    };
    for (const auto& c : cases) {
        const detail::Item item = detail::choose_item(c.input.data(), c.input.size(), c.p);
        EXPECT_EQ(item.kind, c.kind) << c.name;
        // For a data group the table's bytes and value are only fillers, so the kind alone is
        // compared.
        if (c.kind == ItemKind::data_group) continue;
        EXPECT_EQ(item.bytes, c.bytes) << c.name;
        EXPECT_EQ(item.value, c.value) << c.name;
    }
}

TEST(ChooseItem, TextGivesASegmentFromTwentyBytesOn) {
    const Bytes twenty = to_bytes("abcdefghijklmnopqrst");
    const detail::Item item = detail::choose_item(twenty.data(), twenty.size(), 0);
    ASSERT_EQ(item.kind, ItemKind::dp_segment);
    EXPECT_EQ(item.bytes, 20u);
    // The signal holds length - 1 in its low bits, so 20 becomes 0x13. Profile and mask stay zero
    // because the letters include no reserved byte.
    EXPECT_EQ(item.value, 0x100000013u);
    const Bytes nineteen = to_bytes("abcdefghijklmnopqrs");
    EXPECT_EQ(detail::choose_item(nineteen.data(), nineteen.size(), 0).kind, ItemKind::data_group);
}

TEST(PlanDpSegment, LengthProfileAndMask) {
    const std::string az = "abcdefghijklmnopqrstuvwxyz";
    // Mask bits follow the order of the reserved set: space is bit 0 and comma bit 3, hence 0x009.
    // A run of sixteen equal bytes inside the 2048-byte window ends the segment before the run,
    // and a mask bit or profile change that only the run called for must vanish with it. With 2032
    // letters the sixteen x end exactly at 2048 and cut the segment; with 2040 only eight lie
    // inside the window, so the length is 2048. A plan shorter than 20 bytes is nullopt.
    const struct {
        const char* name;
        Bytes input;
        uint64_t p;
        std::optional<detail::DpPlan> plan;
    } cases[] = {
        {"space and comma", to_bytes("Hello, World, this is text."), 0, detail::DpPlan{27, 0, 0x009}},
        {"literal ~ moves the space to profile 2", to_bytes("It is ~ tilde text with spaces here"), 0,
         detail::DpPlan{35, 2, 0x001}},
        {"twenty letters", to_bytes("abcdefghijklmnopqrst"), 0, detail::DpPlan{20, 0, 0}},
        {"~^ first: no profile carries a reserved byte",
         to_bytes("~^abcdefghijklmnopqrstuvwxyz0123456789 tail"), 0, detail::DpPlan{38, 0, 0}},
        {"16 hyphens end the segment below 20", to_bytes("some text here, ---------------- more text here"), 0,
         std::nullopt},
        {"15 hyphens stay in the segment", to_bytes("some text here, --------------- more text here"), 0,
         detail::DpPlan{46, 0, 0x009}},
        {"run of spaces: mask bit undone", cat({to_bytes(az), run(' ', 16), to_bytes("xyz")}), 0,
         detail::DpPlan{26, 0, 0}},
        {"run of ~: profile undone", cat({to_bytes("a b"), letters(19), run('~', 16), to_bytes("xyz")}), 0,
         detail::DpPlan{22, 0, 0x001}},
        {"run of a byte met before: nothing undone", cat({to_bytes("a b"), letters(20), run(' ', 16), to_bytes("xyz")}),
         0, detail::DpPlan{23, 0, 0x001}},
        {"paths and tags", to_bytes("C:\\path\\to\\file.txt <tag> & more"), 0, detail::DpPlan{32, 0, 0x3A1}},
        {"CR LF TAB ; |", to_bytes("line one\r\nline two\r\n\tindented; done|x"), 0, detail::DpPlan{37, 0, 0x1C51}},
        {"zero byte ends it", cat({to_bytes(az), {0}, to_bytes("ABC")}), 0, detail::DpPlan{26, 0, 0}},
        {"non-text byte ends it", cat({letters(25), {0x80}, to_bytes("abc")}), 0, detail::DpPlan{25, 0, 0}},
        {"non-text in the first eight bytes", cat({letters(7), {0x80}, letters(30)}), 0, std::nullopt},
        {"run crossing the window end stays", cat({letters(2040), run('x', 16), to_bytes("abc")}), 0,
         detail::DpPlan{2048, 0, 0}},
        {"run inside the window ends it", cat({letters(2032), run('x', 16), to_bytes("abc")}), 0,
         detail::DpPlan{2032, 0, 0}},
        {"run cut by the end of the input stays", cat({letters(25), run('x', 15)}), 0, detail::DpPlan{40, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto plan = detail::plan_dp_segment(c.input.data(), c.input.size(), c.p);
        // Presence is asserted before anything is dereferenced. After it, an empty plan means that
        // none was expected either, and the fields are skipped.
        ASSERT_EQ(plan.has_value(), c.plan.has_value()) << c.name;
        if (!plan) continue;
        EXPECT_EQ(plan->length, c.plan->length) << c.name;
        EXPECT_EQ(plan->profile, c.plan->profile) << c.name;
        EXPECT_EQ(plan->mask, c.plan->mask) << c.name;
    }
}

TEST(PlanDpSegment, LongTextTakesTheLongestSegmentThenTheRest) {
    Bytes x;
    // 375 pieces of eight bytes make 3000. The first segment takes the limit of 2048, which is 256
    // whole pieces, so the second starts on a piece and has 952 bytes left.
    for (int i = 0; i < 375; ++i) {
        const Bytes piece = to_bytes("abc def ");
        x.insert(x.end(), piece.begin(), piece.end());
    }
    const auto first = detail::plan_dp_segment(x.data(), x.size(), 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 2048u);
    const auto second = detail::plan_dp_segment(x.data(), x.size(), 2048);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->length, 952u);
    EXPECT_EQ(second->mask, 0x001u);
}

TEST(ScanAhead, StopsAtTheFirstCandidateWhereASignalCouldBegin) {
    // Candidates lie four bytes apart from n. Text from 402 on is therefore found at 404, because
    // the window at 400 still starts with two binary bytes. Three zeros at 86 stop the scan at 84,
    // since the bytes at 84 and 85 can be the pair of a pair-first tail. Five equal bytes at 53
    // match no candidate, so the scan runs to 156, the last multiple of four within the 158 bytes.
    const struct {
        const char* name;
        Bytes input;
        uint64_t n;
        uint64_t end;  // 0: the input length
        uint64_t want;
    } cases[] = {
        {"binary then text: first 20 text bytes", cat({binary(402), letters(60)}), 4, 0, 404},
        {"binary then text on a boundary", cat({binary(400), letters(60)}), 4, 0, 400},
        {"three zeros two bytes after a candidate (first of a pair)",
         cat({binary(86), run(0, 3), binary(100)}), 4, 0, 84},
        {"three zeros two bytes after a candidate (second of a pair)",
         cat({binary(90), run(0, 3), binary(100)}), 4, 0, 88},
        {"zeros-first tail at a candidate", cat({binary(100), run(0, 3), binary(100)}), 4, 0, 100},
        {"five equal bytes at a candidate", cat({binary(52), run(0x99, 5), binary(100)}), 4, 0, 52},
        {"five equal bytes off the candidates", cat({binary(53), run(0x99, 5), binary(100)}), 4, 0, 156},
        {"nothing found: last candidate not beyond the end", binary(400), 4, 0, 400},
        {"end inside: stops at the end's group", binary(400), 4, 101, 100},
        {"end inside: text beyond the end is not examined", cat({binary(104), letters(60)}), 4, 101, 100},
        {"short input: near-end tail", cat({binary(8), run(0, 3), binary(4)}), 4, 0, 8},
        {"short input: four bytes left never match", cat({binary(12), run(0, 4)}), 4, 0, 16},
        {"near the end: text needs twenty bytes", cat({binary(300), letters(19)}), 4, 0, 316},
    };
    for (const auto& c : cases) {
        const uint64_t end = c.end == 0 ? c.input.size() : c.end;
        EXPECT_EQ(detail::scan_ahead(c.input.data(), c.input.size(), c.n, end), c.want) << c.name;
    }
}

TEST(ScanAhead, MayStartItemWindowTest) {
    // Each window is exactly twenty bytes, the length the text test needs. The hint switches only
    // that test: twenty letters pass with it and fail without it, while the zero and equal-byte
    // cases pass with the hint off.
    const struct {
        const char* name;
        Bytes window;
        bool hint;
        bool want;
    } cases[] = {
        {"zeros first", cat({run(0, 3), binary(17)}), false, true},
        {"zeros at +2", cat({binary(2), run(0, 3), binary(15)}), false, true},
        {"two zeros at +2", cat({binary(2), run(0, 2), binary(16)}), false, false},
        {"five equal", cat({run(0x90, 5), binary(15)}), false, true},
        {"four equal", cat({run(0x90, 4), binary(16)}), false, false},
        {"twenty text bytes, hint", letters(20), true, true},
        {"twenty text bytes, no hint", letters(20), false, false},
        {"nineteen text bytes", cat({letters(19), {0x80}}), true, false},
        {"binary", binary(20), true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::may_start_item(c.window.data(), c.window.size(), 0, c.hint), c.want) << c.name;
}

}  // namespace
}  // namespace quorzan::test
