// The scalar kernel: portable C++, the reference for every other kernel.
#include "scalar.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "alphabet.hpp"
#include "byte_order.hpp"
#include "format.hpp"
#include "encode_internal.hpp"
#include "group_word.hpp"
#include "kernels.hpp"
#include "tables.hpp"

#define QUORZAN_KERNEL_TARGET
#include "compact_lines.hpp"
#include "item_walk.hpp"

namespace quorzan::codec::kernels {

namespace {

// n bytes (below 0x80) through a 128-entry map. Eight bytes are looked up
// per step and their characters stored as one word.
[[gnu::noinline]] void map_through(const uint8_t* s, uint64_t n, const uint8_t* map, char* out) {
    uint64_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            const uint8_t* q = s + i;
            const uint64_t chars = uint64_t{map[q[0]]} | uint64_t{map[q[1]]} << 8 | uint64_t{map[q[2]]} << 16 |
                                   uint64_t{map[q[3]]} << 24 | uint64_t{map[q[4]]} << 32 |
                                   uint64_t{map[q[5]]} << 40 | uint64_t{map[q[6]]} << 48 |
                                   uint64_t{map[q[7]]} << 56;
            std::memcpy(out + i, &chars, 8);
        }
    }
    for (; i < n; ++i) out[i] = static_cast<char>(map[s[i]]);
}

inline constexpr uint64_t WINDOW = 20;  // a DP segment needs 20 text bytes

using detail::all_text;
using detail::tail_or_fill;

// The bytes of the candidates w and w + 4 of the eight bytes of w (little
// endian) that a cheap necessary condition looks at, in lanes 0, 2, 4 and 6:
// a tail at a candidate needs a zero two bytes on (lanes 2 and 6 hold those
// bytes), a fill two equal bytes at its start (lanes 0 and 4 hold the XOR of
// the two leading bytes). The other lanes are zero.
inline uint64_t tail_or_fill_lanes(uint64_t w) {
    return ((w ^ (w >> 8)) & 0x000000FF000000FFull) | (w & 0x00FF000000FF0000ull);
}

// True when some byte of x is zero (exactly: borrows only run upward from a
// zero byte, so a set bit means a zero byte at or below it).
inline bool has_zero_byte(uint64_t x) {
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

// The top bit of each byte of x (little-endian) that may be below 0x21,
// zero when none is; the lowest bit set is exact (see compact_whitespace).
inline uint64_t bytes_below_21(uint64_t x) {
    return (x - 0x2121212121212121ull) & ~x & 0x8080808080808080ull;
}

// Copies the 16 bytes at s to out; nonzero when one of them is at or below
// 0x20 (exact for "one of them", in either byte order).
inline uint64_t copy_16_testing(const uint8_t* s, uint8_t* out) {
    uint64_t w0, w1;
    std::memcpy(&w0, s, 8);
    std::memcpy(&w1, s + 8, 8);
    std::memcpy(out, &w0, 8);
    std::memcpy(out + 8, &w1, 8);
    return bytes_below_21(w0) | bytes_below_21(w1);
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

}  // namespace

namespace scalar {

// Random bytes are encoded almost wholly in two loops, the group writer's and
// the any-phase look-ahead's. Where the compiler happened to place them in
// the 64-byte blocks the processor fetches made the same code 6% slower in
// one build than in another (Zen 3), so both functions start at such a
// block.
[[gnu::aligned(64)]] bool write_data_groups(const uint8_t* s, uint64_t groups, char* out) {
    uint64_t g = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four groups per pass, 16 bytes to 20 characters: the conversions
        // are independent, and each group leaves in one 8-byte store whose
        // last three bytes the next store overwrites. The last pass stops
        // three characters short of the end, so nothing past the groups is
        // written.
        for (; g + 4 < groups; g += 4, s += 16, out += 20) {
            // Two groups per 8-byte load: big-endian, the first is on top.
            const uint64_t v01 = load_be64(s), v23 = load_be64(s + 8);
            const uint64_t g0 = group_word(v01 >> 32), g1 = group_word(v01 & 0xFFFFFFFFu),
                           g2 = group_word(v23 >> 32), g3 = group_word(v23 & 0xFFFFFFFFu);
            std::memcpy(out, &g0, 8);
            std::memcpy(out + 5, &g1, 8);
            std::memcpy(out + 10, &g2, 8);
            std::memcpy(out + 15, &g3, 8);
        }
    }
    groups_to_chars(s, groups - g, out);
    return true;  // members only, by construction (see the tables above)
}

uint64_t pass_data_candidates(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l) {
    // Four candidates per pass, a to a + 12. The eight bytes a + 12 ..
    // a + 19 lie in the 20-byte windows of all four, so one range test on
    // them excludes a DP segment at every one; the fill and tail conditions
    // of all four are tested on the sixteen bytes from a, two words at once.
    // Only when one of these may hold is each candidate tested in full.
    while (a + 12 < v) {
        const uint64_t w0 = load_le64(in + a), w1 = load_le64(in + a + 8), wh = load_host64(in + a + 12);
        const bool hint = detail::all_in_09_7e(wh);
        // The eight tested bytes of both words, interleaved into one word.
        const uint64_t lanes = tail_or_fill_lanes(w0) | (tail_or_fill_lanes(w1) << 8);
        if (has_zero_byte(lanes) | hint) {
            for (uint64_t c = a; c < a + 16; c += 4)
                if (detail::may_start_item(in, l, c, hint)) return c;
        }
        a += 16;
    }
    // The last candidates below v, one at a time.
    for (; a < v; a += 4)
        if (detail::may_start_item(in, l, a, true)) return a;
    return a;
}

[[gnu::aligned(64)]] uint64_t first_possible_signal(const uint8_t* in, uint64_t a, uint64_t v, uint64_t /*l*/) {
    // Eight positions per pass, a to a + 7, with lane k of the words w1, w2,
    // w3 holding the bytes a + k + 1, a + k + 2, a + k + 3. A tail at a + k
    // needs byte a + k + 2 zero and byte a + k + 1 or a + k + 3 zero too, so
    // a zero lane in w2 | (w1 & w3); a fill needs bytes a + k + 1 to
    // a + k + 3 equal, a zero lane in (w1 ^ w2) | (w2 ^ w3); twenty text
    // bytes from a + k need the bytes a + 12 .. a + 19, which every such
    // window holds, in 0x09..0x7E. Only when one of these may hold (rarely,
    // in binary data) is each position tested in full. Reads stay below
    // a + 20 <= v + 12 < l.
    for (; a + 8 <= v; a += 8) {
        uint64_t w1, w2, w3, wt;
        std::memcpy(&w1, in + a + 1, 8);
        std::memcpy(&w2, in + a + 2, 8);
        std::memcpy(&w3, in + a + 3, 8);
        std::memcpy(&wt, in + a + 12, 8);
        if (has_zero_byte(w2 | (w1 & w3)) || has_zero_byte((w1 ^ w2) | (w2 ^ w3)) || detail::all_in_09_7e(wt)) {
            // A byte that is not a text byte rules out the windows up to it.
            for (uint64_t q = a, text_from = a; q < a + 8; ++q) {
                if (tail_or_fill(in + q)) return q;
                if (q < text_from) continue;
                uint64_t n = 0;
                while (n < WINDOW && detail::TEXT_BYTE[in[q + n]]) ++n;
                if (n == WINDOW) return q;
                text_from = q + n + 1;
            }
        }
    }
    for (; a < v; ++a)
        if (tail_or_fill(in + a) || all_text(in + a, WINDOW)) return a;
    return v;
}

void map_segment_bytes(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, char* out) {
    const CharMap map = byte_to_char_map(build_substitutions(profile, mask));
    map_through(s, n, map.data(), out);
}

bool all_alphabet_n(const char* s, size_t n) {
    // DECODE_TABLE has the top bit set exactly for the bytes outside
    // Alphabet-N; OR-ed over the text it is clear when every byte is inside.
    // Eight characters at a time, each looked up by its byte of one word
    // read whole, and the last few one at a time with a way out: a loop that
    // reads a character at a time and only ORs, GCC at -O3 makes into
    // 16-byte loads whose lanes it stores and reads back one byte at a time
    // for the lookups, several times slower on the few groups a short call
    // checks. Neither loop here gives it lanes to make.
    uint8_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        acc |= static_cast<uint8_t>(DECODE_TABLE[w & 0xFF] | DECODE_TABLE[(w >> 8) & 0xFF] |
                                    DECODE_TABLE[(w >> 16) & 0xFF] | DECODE_TABLE[(w >> 24) & 0xFF] |
                                    DECODE_TABLE[(w >> 32) & 0xFF] | DECODE_TABLE[(w >> 40) & 0xFF] |
                                    DECODE_TABLE[(w >> 48) & 0xFF] | DECODE_TABLE[w >> 56]);
    }
    for (; i < n; ++i)
        if (DECODE_TABLE[static_cast<uint8_t>(s[i])] & 0x80) return false;
    return (acc & 0x80) == 0;
}

namespace {

// PAIR_DIGITS.of[a | b << 8]: the two digits of the characters a, b as one
// number, 85 * digit(a) + digit(b), or PAIR_INVALID when either is outside
// Alphabet-N; DIGIT_OR_INVALID[c] the same for one character. 128 KiB, of
// which the batch and the run loop read the rows of the 85 characters that
// may come second, three cache lines each: about 16 KiB.
// Built from plain arrays in one statement per entry: compilers bound the
// steps of a constant evaluation (clang's default, about a million, is
// short of a loop over std::array's members for 65536 entries).
inline constexpr uint16_t PAIR_INVALID = 0x8000;
struct PairDigits {
    uint16_t of[65536];
};
alignas(64) constexpr PairDigits PAIR_DIGITS = [] {
    uint8_t d[256] = {};
    for (unsigned c = 0; c < 256; ++c) d[c] = DECODE_TABLE[c];
    static_assert((NOT_A_DIGIT & 0x80) != 0 && ALPHABET_SIZE <= 0x80);
    PairDigits t{};
    for (unsigned i = 0; i < 65536; ++i)
        t.of[i] = (d[i & 0xFF] | d[i >> 8]) & 0x80 ? PAIR_INVALID : static_cast<uint16_t>(d[i & 0xFF] * 85 + d[i >> 8]);
    return t;
}();
alignas(64) constexpr auto DIGIT_OR_INVALID = [] {
    std::array<uint16_t, 256> t{};
    for (size_t c = 0; c < t.size(); ++c) t[c] = DECODE_TABLE[c] == NOT_A_DIGIT ? PAIR_INVALID : DECODE_TABLE[c];
    return t;
}();

}  // namespace

// The group batch's loop, for read_data_groups and, inlined, for the
// reader over lines (whose call per line cost 4% of a wrapped text's
// decoding).
inline size_t data_groups_at(const uint8_t* s, size_t groups, uint8_t* o) {
    // A group's digits in three lookups, two of them a pair of characters
    // each (85 * d0 + d1 and 85 * d2 + d3), its value by two multiplies:
    // the loop was bound by its loads (ten a group, with the five lookups
    // of a place value per character: random bytes' text decoded at 2820
    // MB/s against 3065 so, ELF text's long runs alike). The invalid
    // marker of all three is OR-ed and tested once; the value is below 2^32
    // exactly when the group is a data group.
    size_t done = 0;
    for (; done < groups; ++done, s += 5, o += 4) {
        const uint32_t high = PAIR_DIGITS.of[s[0] | s[1] << 8], mid = PAIR_DIGITS.of[s[2] | s[3] << 8],
                       low = DIGIT_OR_INVALID[s[4]];
        if (((high | mid | low) & PAIR_INVALID) != 0) break;
        const uint64_t v = uint64_t{high} * (85 * 85 * 85) + mid * 85 + low;
        if (v >= DATA_LIMIT) break;
        store_be32(o, static_cast<uint32_t>(v));
    }
    return done;
}

// Kept out of the walk that calls it: inlined there, the loop ran a tenth
// slower on random bytes' text in one build and not in another.
[[gnu::noinline]] size_t read_data_groups(const uint8_t* s, size_t groups, uint8_t* o) {
    return data_groups_at(s, groups, o);
}

bool read_segment_chars(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, uint8_t* o) {
    // The segment's map, one byte per character: the base map with each
    // substitute reading as its reserved byte. Valid entries are below 0x80,
    // invalid ones 0x80, so OR-ing the looked-up entries detects any invalid
    // one. Four characters per step: one load, four lookups, one store.
    // The substitutions without a branch per mask bit (the substitution
    // list's loop mispredicted on them, a few times per segment): each
    // reserved byte is written at the profile's next character, which moves
    // on only for a bit that is set; for a bit that is clear, that
    // character keeps its own entry.
    std::array<uint8_t, 256> map = tables::SEGMENT_DECODE_BASE;
    const char* substitutes = PROFILES[profile];
    unsigned count = 0;
    for (unsigned k = 0; k < R_SET_SIZE; ++k) {
        const unsigned bit = mask >> k & 1;
        const auto c = static_cast<uint8_t>(substitutes[count]);
        map[c] = bit ? R_SET[k] : tables::SEGMENT_DECODE_BASE[c];
        count += bit;
    }
    uint32_t acc = 0;
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t c = uint32_t{s[i]} | uint32_t{s[i + 1]} << 8 | uint32_t{s[i + 2]} << 16 | uint32_t{s[i + 3]} << 24;
        const uint32_t e = uint32_t{map[c & 0xFF]} | uint32_t{map[(c >> 8) & 0xFF]} << 8 |
                           uint32_t{map[(c >> 16) & 0xFF]} << 16 | uint32_t{map[c >> 24]} << 24;
        acc |= e;
        o[i] = static_cast<uint8_t>(e);
        o[i + 1] = static_cast<uint8_t>(e >> 8);
        o[i + 2] = static_cast<uint8_t>(e >> 16);
        o[i + 3] = static_cast<uint8_t>(e >> 24);
    }
    for (; i < n; ++i) {
        const uint8_t e = map[s[i]];
        acc |= e;
        o[i] = e;
    }
    return (acc & 0x80808080u) == 0;
}

// Taken whole (compact_lines.hpp), a line goes 16 bytes at a time, any
// byte at or below 0x20 sending it back to the steps.
struct LineChunks {
    static constexpr size_t CHUNK = 16;
    uint64_t copy_testing(const uint8_t* s, uint8_t* out) const { return copy_16_testing(s, out); }
};

size_t compact_whitespace(const uint8_t* text, size_t n, uint8_t* out) {
    // Sixteen bytes at a time, stored whole at the write position (which
    // never passes the read position, so stores stay below out + n). A
    // stretch with no byte at or below 0x20 (every whitespace byte is one;
    // no Alphabet-N character is) is kept whole. Otherwise the first such
    // byte ends the bytes kept: the lowest byte the test marks is exact, as
    // a borrow only runs upward from a byte that is below 0x21 itself. The
    // next step starts after it (and after a second whitespace byte right
    // behind it: CRLF), at the next line's start, and lines like the ones
    // before are taken whole (compact_lines.hpp). Where more such bytes may
    // lie in a stretch (the test may mark bytes above a marked one; spaces
    // between words), it goes a byte at a time instead: every byte is stored
    // and the position advanced only past the kept ones, with no branch.
    size_t k = 0;
    size_t i = 0;
    LineMode lines;
    while (i + 16 <= n) {
        if (take_line(LineChunks{}, lines, text, n, i, out, k)) continue;
        uint64_t w0, w1;
        std::memcpy(&w0, text + i, 8);
        std::memcpy(&w1, text + i + 8, 8);
        std::memcpy(out + k, &w0, 8);
        std::memcpy(out + k + 8, &w1, 8);
        const uint64_t m0 = bytes_below_21(load_le64(text + i));
        const uint64_t m1 = bytes_below_21(load_le64(text + i + 8));
        if ((m0 | m1) == 0) {
            i += 16;
            k += 16;
        } else if (std::popcount(m0) + std::popcount(m1) <= 2) {
            const size_t j = m0 != 0 ? std::countr_zero(m0) / 8 : 8 + std::countr_zero(m1) / 8;
            if (!is_whitespace(text[i + j])) {  // a control character, kept
                k += j + 1;
                i += j + 1;
                lines.other();
                continue;
            }
            const size_t at = i + j;
            const size_t e = at + 1 < n && is_whitespace(text[at + 1]) ? 2 : 1;
            lines.line_end(at, e, 16);
            k += j;
            i = at + e;
        } else {
            for (const size_t stop = i + 16; i < stop; ++i) {
                out[k] = text[i];
                k += !is_whitespace(text[i]);
            }
            lines.other();
        }
    }
    for (; i < n; ++i) {
        out[k] = text[i];
        k += !is_whitespace(text[i]);
    }
    return k;
}

namespace {

// A run of four data groups in a row goes on in the batch, whose loop has
// no room check per group (the walk reading every run itself ran slower:
// ELF text 1718 against 1630 MB/s, random bytes' text 2780 against 2113).
struct ItemSteps {
    static constexpr size_t SHORT_RUN_GROUPS = 16;
    size_t read_data_groups(const uint8_t* text, size_t groups, uint8_t* out) const {
        return scalar::read_data_groups(text, groups, out);
    }
    bool read_segment(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, uint8_t* out) const {
        return scalar::read_segment_chars(s, n, profile, mask, out);
    }
};

}  // namespace

namespace {

// The data groups and tails from text + a up to text + a + 5 * groups, the
// room for every one of them as a tail made sure of by the caller: no test
// of the text's or the room's end per group, only the text's position
// against the last group's (ELF text 1665 against 1777 MB/s). Stops at the
// first group that is neither, or after the last one. Kept out of the walk
// that calls it: inlined, the loop's speed moved with the code around it
// from build to build (ELF text 1760 to 1800 MB/s, Python text 2130 to
// 2200).
// Tails, whose values are above 84 * 85^4, all begin with the character of
// digit 84, and no data group does. The run loop branches on the first
// character alone, one load, not the chain of ten loads that gives the
// group's value: the run ends are mispredicted, and the branch resolves
// sooner. A group that begins with any other character is a data group, a
// DP signal or holds a character outside Alphabet-N, told apart by its
// value on that path.
//
// The value: the first two characters by one lookup of their pair, the
// other three by their place values (ELF text 2015 against 1960 MB/s; the
// second pair's lookup as well, with its test of the invalid marker, ran
// slower, the loop bound by its arithmetic then). A pair's invalid marker
// times 85^3 is above every signal, as a place value's is.
inline constexpr uint8_t TAIL_LEAD = '#';
static_assert(DECODE_TABLE[TAIL_LEAD] == 84 && TAIL_SIGNAL_BASE >= 84 * 52200625ull &&
              DATA_LIMIT <= 84 * 52200625ull);
static_assert(uint64_t{PAIR_INVALID} * (85 * 85 * 85) >= FUTURE_SIGNAL_BASE);

[[gnu::noinline, gnu::aligned(64)]] ItemWalk walk_data_and_tails(const uint8_t* text, size_t a, size_t groups,
                                                                 uint8_t* out, size_t p) {
    const uint8_t* s = text + a;
    uint8_t* o = out + p;
    const uint8_t* const end = s + 5 * groups;
    size_t run = 0;  // data groups since the last tail
    while (s != end) {
        using tables::PLACE_VALUE;
        const uint32_t lead = s[0] | s[1] << 8;
        const uint64_t v = uint64_t{PAIR_DIGITS.of[lead]} * (85 * 85 * 85) + PLACE_VALUE[2][s[2]] +
                           PLACE_VALUE[3][s[3]] + PLACE_VALUE[4][s[4]];
        if (static_cast<uint8_t>(lead) != TAIL_LEAD) [[likely]] {
            if (v >= DATA_LIMIT) break;  // a DP signal, or a character outside Alphabet-N
            store_be32(o, static_cast<uint32_t>(v));
            s += 5;
            o += 4;
            if (++run < ItemSteps::SHORT_RUN_GROUPS) continue;
            // A run this long goes on in the batch, up to the last group.
            const size_t done = read_data_groups(s, static_cast<size_t>(end - s) / 5, o);
            s += 5 * done;
            o += 4 * done;
            run = 0;
            continue;
        }
        const uint64_t t = v - TAIL_SIGNAL_BASE;
        if (t >= TAIL_VALUES) break;
        // As write_tail_or_fill writes it.
        const size_t after = t >= TAIL_ZEROS_AFTER_BASE - TAIL_SIGNAL_BASE;  // 0 or 1
        const size_t zeros = (t >> 16 & 0x1F) + 1;
        std::memset(o + 2 * after, 0, MAX_TAIL_ZEROS);
        const uint8_t pair[2] = {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
        std::memcpy(o + (zeros & (after - 1)), pair, 2);  // one store
        o += zeros + 2;
        s += 5;
        run = 0;
    }
    return {static_cast<size_t>(s - text), static_cast<size_t>(o - out)};
}

}  // namespace

ItemWalk walk_items(const uint8_t* text, size_t length, size_t a, uint8_t* out, size_t p, size_t room) {
    // Where the text and the room hold fewer groups than this, the walk
    // that checks each group's room takes the rest.
    constexpr size_t LEAST_GROUPS = 8;
    for (;;) {
        const size_t groups = std::min((length - a) / 5, (room - p) / TAIL_WRITE_BYTES);
        if (groups < LEAST_GROUPS) break;
        const ItemWalk w = walk_data_and_tails(text, a, groups, out, p);
        a = w.a;
        p = w.p;
        // Fills, DP segments (in text, mostly one after another), or the
        // caller's, up to the next data group or tail (or the last group's
        // successor, read again by the next pass).
        for (;;) {
            if (length - a < 5) return walk_groups_with(ItemSteps{}, text, length, a, out, p, room);
            const uint64_t v = group_value(text + a);
            if (v < DATA_LIMIT || v - TAIL_SIGNAL_BASE < TAIL_VALUES) break;
            if (!read_signal(ItemSteps{}, v, text, length, a, out, p, room)) return {a, p};
        }
    }
    return walk_groups_with(ItemSteps{}, text, length, a, out, p, room);
}

// The group batch over text in lines, a line at a time: the groups before
// the line end read from the text by the batch, the one across it from its
// five characters put together, the line end checked by its bytes.
ItemWalk read_line_groups(const uint8_t* text, size_t length, size_t a, size_t b, size_t width, size_t end,
                          uint32_t end_bytes, uint8_t* out, size_t p, size_t room) {
    // The groups wholly before the line end, and the characters left of
    // the one across it: divided out in the first line, and from there on
    // moved on a line at a time (each next line holds width - 5 + left
    // characters before its end), not divided again: the division was in
    // the chain from a line's start to the next one's.
    size_t t = b - a;
    size_t before = t / 5;
    size_t left = t - 5 * before;
    const size_t line_groups = (width - 5) / 5, line_left = (width - 5) % 5;
    // The lines that the text and the room hold for certain, each of at most
    // width / 5 + 1 groups, are read without the two tests of each line.
    const size_t most = 4 * (width / 5 + 1);
    const size_t sure_text = length - b >= end + 8 ? (length - b - end - 8) / (width + end) + 1 : 0;
    const size_t sure_room = (room - p) / most > 0 ? (room - p) / most - 1 : 0;
    size_t sure = std::min(sure_text, sure_room);
    for (;;) {
        if (sure > 0) {
            --sure;
        } else if (length - a < t + end + 8 || room - p < 4 * before + 4) {
            // The text or the room ends in this line: its groups that are
            // there.
            const size_t n = std::min({before, (room - p) / 4, (length - a) / 5});
            const size_t done = read_data_groups(text + a, n, out + p);
            return {a + 5 * done, p + 4 * done};
        }
        const size_t done = data_groups_at(text + a, before, out + p);
        a += 5 * done;
        p += 4 * done;
        const uint32_t at_end = end == 1 ? text[b] : text[b] | uint32_t{text[b + 1]} << 8;
        if (done < before || at_end != end_bytes) return {a, p};
        const uint8_t* next = text + b + end;
        // Its characters in a word, those before the line end from one
        // load and those after it from another: no call, no loop, no bytes
        // stored and loaded back (which stalled).
        const uint64_t here = load_le64(text + a) & ((uint64_t{1} << (8 * left)) - 1);
        const uint64_t chars = here | load_le64(next) << (8 * left);
        const uint32_t high = PAIR_DIGITS.of[chars & 0xFFFF], mid = PAIR_DIGITS.of[chars >> 16 & 0xFFFF],
                       low = DIGIT_OR_INVALID[chars >> 32 & 0xFF];
        if (((high | mid | low) & PAIR_INVALID) != 0) return {a, p};
        const uint64_t v = uint64_t{high} * (85 * 85 * 85) + mid * 85 + low;
        if (v >= DATA_LIMIT) return {a, p};
        store_be32(out + p, static_cast<uint32_t>(v));
        p += 4;
        a = b + end + 5 - left;
        b += end + width;
        t = width - 5 + left;
        const size_t more = line_left + left >= 5;  // 0 or 1
        before = line_groups + more;
        left = line_left + left - 5 * more;
    }
}

}  // namespace scalar

const Kernels SCALAR = {
    "scalar",
    scalar::write_data_groups,
    scalar::pass_data_candidates,
    scalar::first_possible_signal,
    nullptr,  // the look-ahead and the group writer
    nullptr,  // the planner's own word loop
    scalar::map_segment_bytes,
    scalar::all_alphabet_n,
    scalar::read_data_groups,
    scalar::read_segment_chars,
    scalar::compact_whitespace,
    scalar::walk_items,
    scalar::read_line_groups,
};

}  // namespace quorzan::codec::kernels
