// The encoder's internal steps, shared by its translation units and the tests.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "encode.hpp"
#include "format.hpp"
#include "kernels/kernels.hpp"

namespace quorzan::codec::detail {

// Text bytes: TAB, LF, CR and 0x20 to 0x7E, the bytes a DP segment can carry.
inline constexpr std::array<bool, 256> TEXT_BYTE = [] {
    std::array<bool, 256> t{};
    for (int b = 0x20; b <= 0x7E; ++b) t[b] = true;
    t[0x09] = t[0x0A] = t[0x0D] = true;
    return t;
}();

// True when all eight bytes of the word lie in 0x09 to 0x7E, in whichever
// order it was loaded.
// Per byte, +0x01 sets the top bit for 0x7F to 0xFE and the byte itself has
// it for 0x80 to 0xFF; +0xF7 (0xF6 plus the carry out of the lane below,
// which every in-range byte produces) sets it for 0x00 to 0x08. A lane next to
// an out-of-range one may misreport, but that neighbour already rejects the
// word, so the answer for the word is exact.
inline bool all_in_09_7e(uint64_t w) {
    return (((w + 0x0101010101010101ull) | (w + 0xF6F6F6F6F6F6F6F7ull) | w) & 0x8080808080808080ull) == 0;
}

// DP planning's quick rejection, on the eight bytes from s: a segment of 20
// or more bytes needs them all in 0x09 to 0x7E and the first four to be
// text bytes. Inline, so that binary data, where it nearly always fails,
// does not pay for a call.
inline bool may_begin_dp_segment(const uint8_t* s) {
    uint64_t w8;
    std::memcpy(&w8, s, 8);
    return all_in_09_7e(w8) && TEXT_BYTE[s[0]] && TEXT_BYTE[s[1]] && TEXT_BYTE[s[2]] && TEXT_BYTE[s[3]];
}

// Equal bytes from p on, p included, counted up to limit, where the first
// n (n <= limit) are known to be equal: a word at a time from there.
inline uint64_t count_equal_from(const uint8_t* in, uint64_t p, uint64_t n, uint64_t limit) {
    const uint8_t c = in[p];
    const uint64_t pattern = 0x0101010101010101ull * c;
    while (n + 8 <= limit) {
        uint64_t w;
        std::memcpy(&w, in + p + n, 8);
        const uint64_t diff = w ^ pattern;
        if (diff) {
            // The first differing byte in memory order.
            const int bits = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                         : std::countl_zero(diff);
            return n + static_cast<uint64_t>(bits >> 3);
        }
        n += 8;
    }
    while (n < limit && in[p + n] == c) ++n;
    return n;
}

// Equal bytes from p on, p included, counted up to limit (limit >= 1).
inline uint64_t count_equal(const uint8_t* in, uint64_t p, uint64_t limit) {
    if (limit > 1 && in[p + 1] != in[p]) return 1;  // the usual case in data
    return count_equal_from(in, p, 0, limit);
}

// Gives text n characters, its first ones kept, and has fill(text.data())
// write them; fill returns how many it wrote, which the string keeps. The
// characters are left as the allocator gives them where the library allows
// (resize_and_overwrite, C++23); elsewhere resize fills them first.
template <typename Fill>
void overwrite_string(std::string& text, size_t n, Fill&& fill) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The operation returns fill's count, not its second argument: libstdc++
    // 12 passes the capacity it chose there, which can exceed n.
    text.resize_and_overwrite(n, [&](char* p, size_t) { return static_cast<size_t>(fill(p)); });
#else
    text.resize(n);
    text.resize(static_cast<size_t>(fill(text.data())));
#endif
}

// The characters a text buffer is sized for up front: five per four bytes,
// plus 32.
inline constexpr uint64_t text_room(uint64_t bytes) { return bytes + bytes / 4 + 32; }

struct DpPlan {
    uint32_t length;   // 20 to 2048 (0: none, in an unpacked plan word)
    uint32_t profile;  // lowest profile that carries the segment
    uint32_t mask;     // reserved bytes occurring in the segment
};

enum class ItemKind : uint8_t { data_group, fill, tail, dp_segment };

struct Item {
    ItemKind kind = ItemKind::data_group;
    uint64_t bytes = 0;  // input bytes the item stands for (not set for data groups)
    uint64_t value = 0;  // signal value (fill, tail, dp)
    DpPlan plan{};       // dp_segment only
};

// q / 85 and q % 85 for q below 85^3 from one product, for the group
// writer: q * ceil(2^32 / 85) holds the quotient above bit 32 and, below it,
// the fraction q % 85 / 85 closely enough that 85 times it, shifted down, is
// the remainder. Exact over that range; the tests check every q.
inline constexpr uint64_t RECIPROCAL_85 = 50529028;  // ceil(2^32 / 85)
inline constexpr uint64_t div85(uint64_t product) { return product >> 32; }
inline constexpr uint64_t mod85(uint64_t product) { return ((product & 0xFFFFFFFFu) * 85) >> 32; }

// Over binary input the look-ahead passes at most this many bytes at a time;
// the data groups passed so far are then written while their bytes are still
// in cache, instead of in one pass over the whole run after it ends.
inline constexpr uint64_t LOOKAHEAD_STRETCH_BYTES = 16 * 1024;

// The steps below run their hot loops on the kernel k; every kernel gives
// the same results.
Item choose_item(const uint8_t* input, uint64_t length, uint64_t p,
                 const kernels::Kernels& k = kernels::selected());
// The same, for a walk that goes forward from item start to item start:
// dp_barrier (0 at first) keeps the last hard stop the DP planning met, as
// an input position, and planning is skipped where that stop leaves no room
// for a segment.
Item choose_item(const uint8_t* input, uint64_t length, uint64_t p, const kernels::Kernels& k,
                 uint64_t& dp_barrier);
// The DP plan at p packed into one word (length in bits 0 to 15, 0 for none;
// profile in bits 16 to 23; mask in bits 32 to 44), so that it comes back in
// a register: a record built on the stack field by field and read back in
// words stalls the caller on the fields stored last. Bits 48 to 63 hold the
// hard stop the planning met, or 0: the index (from p) of a byte that ends
// every segment reaching it, a non-text byte or the first byte of a run of
// sixteen equal bytes. No DP segment starts at a later item start q before
// that byte that is closer to it than MIN_PASSTHROUGH_BYTES (its window
// holds the same stop), which spares the walk the planning there.
inline constexpr unsigned DP_PLAN_HARD_STOP_SHIFT = 48;
uint64_t dp_plan_word_at(const uint8_t* input, uint64_t length, uint64_t p, const kernels::Kernels& k);
inline uint64_t pack_dp_plan(const DpPlan& plan) {
    return plan.length | uint64_t{plan.profile} << 16 | uint64_t{plan.mask} << 32;
}
// The plan in a word from dp_plan_word_at (length 0 for none).
inline DpPlan unpack_dp_plan(uint64_t word) {
    return DpPlan{static_cast<uint32_t>(word & 0xFFFF), static_cast<uint32_t>((word >> 16) & 0xFF),
                  static_cast<uint32_t>((word >> 32) & 0x1FFF)};
}
// The DP plan at p, if there is one.
inline std::optional<DpPlan> plan_dp_segment(const uint8_t* input, uint64_t length, uint64_t p,
                                             const kernels::Kernels& k = kernels::selected()) {
    const DpPlan plan = unpack_dp_plan(dp_plan_word_at(input, length, p, k));
    if (plan.length == 0) return std::nullopt;
    return plan;
}
// A tail may begin at b (three zero bytes at b or at b + 2) or a fill (five
// equal bytes). Reads b[0] to b[4].
inline bool tail_or_fill(const uint8_t* b) {
    if (b[2] == 0 && ((b[0] == 0 && b[1] == 0) || (b[3] == 0 && b[4] == 0))) return true;
    return b[0] == b[1] && b[1] == b[2] && b[2] == b[3] && b[3] == b[4];
}

// The tail or the fill that begins at p, as choose_item picks it: the one
// standing for the most bytes, a tail before a fill of as many; bytes 0 when
// neither begins there. Inline, for the walks that call it at every
// candidate.
[[gnu::always_inline]] inline Item tail_or_fill_item(const uint8_t* in, uint64_t L, uint64_t p) {
    const uint64_t rem = L - p;
    const uint8_t c = in[p];
    const uint64_t n = count_equal(in, p, std::min(rem, MAX_FILL_BYTES));

    Item best;
    if (n >= MIN_FILL_BYTES) {
        best.kind = ItemKind::fill;
        best.bytes = n;
        best.value = pack_fill({c, static_cast<uint32_t>(n)});
    }
    if (c == 0 && n >= MIN_TAIL_ZEROS) {
        const uint64_t z = std::min(n, MAX_TAIL_ZEROS);
        if (z + 2 <= rem && z + 2 > best.bytes) {
            best.kind = ItemKind::tail;
            best.bytes = z + 2;
            best.value = pack_tail({false, static_cast<uint32_t>(z), in[p + z], in[p + z + 1]});
        }
    }
    if (rem >= 3 && in[p + 2] == 0) {
        const uint64_t k = count_equal(in, p + 2, std::min(rem - 2, MAX_TAIL_ZEROS));
        if (k >= MIN_TAIL_ZEROS && k + 2 > best.bytes) {
            best.kind = ItemKind::tail;
            best.bytes = k + 2;
            best.value = pack_tail({true, static_cast<uint32_t>(k), in[p], in[p + 1]});
        }
    }
    return best;
}

// The n bytes from s are all text bytes.
inline bool all_text(const uint8_t* s, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (!TEXT_BYTE[s[i]]) return false;
    return true;
}

// A signal item may begin at q: a tail or a fill, or (with hint) a DP
// segment, which needs MIN_PASSTHROUGH_BYTES text bytes. Reads up to 20
// bytes from q, which the caller has.
inline bool may_start_item(const uint8_t* input, uint64_t /*length*/, uint64_t q, bool hint) {
    const uint8_t* b = input + q;
    return tail_or_fill(b) || (hint && all_text(b, MIN_PASSTHROUGH_BYTES));
}
uint64_t scan_ahead(const uint8_t* input, uint64_t length, uint64_t n, uint64_t end,
                    const kernels::Kernels& k = kernels::selected());

// No signal stands for fewer bytes than this (a fill, a tail's zeros with
// its two literal bytes, a DP segment), so a shorter input has no item
// start at which one could begin.
inline constexpr uint64_t SHORTEST_SIGNAL_ITEM = std::min({MIN_FILL_BYTES, MIN_TAIL_ZEROS + 2, MIN_PASSTHROUGH_BYTES});

// Inputs up to this length are first asked whether they are one data run
// (one_data_run), which is then written without the walk: short calls are
// where the walk's set-up costs most beside the groups.
inline constexpr uint64_t ONE_RUN_CHECK_MAX_BYTES = 1024;

// True when the whole input encodes as one data run, its groups and final
// block: it is shorter than SHORTEST_SIGNAL_ITEM, or the look-ahead finds no
// item start from 0 on at which a signal could begin (every test it makes
// is a necessary condition of some signal item, so the walk would write a
// data group at each). Random bytes are such an input but for a few in a
// million. Reads the whole input; meant for short ones.
bool one_data_run(const uint8_t* input, uint64_t length, const kernels::Kernels& k = kernels::selected());

// The longest text a walk from the item start `start` to the first item start
// at or after `end` can write: five characters per four bytes (no item
// takes more), over the range and the last item, which may reach up to
// MAX_ITEM_BYTES past end.
inline constexpr uint64_t MAX_ITEM_BYTES = std::max({MAX_FILL_BYTES, uint64_t{MAX_DP_SEGMENT_CHARS}, MAX_TAIL_ZEROS + 2});
inline constexpr uint64_t range_room(uint64_t start, uint64_t end) { return text_room(end - start + MAX_ITEM_BYTES); }

struct RangeWritten {
    uint64_t chars = 0;                   // written from out
    uint64_t stop = 0;                    // they stand for input [start, stop)
    std::vector<Checkpoint> checkpoints;  // when recording; offsets from out
};

// encode_range(input, length, start, end, {}, record) with its text written at
// out, which has room for `room` characters: range_room(start, end) is
// always enough, and a text that does not fit is an internal error (nothing
// is written past the room, nor past the text). For the parallel encoder,
// which writes a chunk's text into the output itself.
RangeWritten encode_range_at(char* out, uint64_t room, const uint8_t* input, uint64_t length, uint64_t start,
                             uint64_t end, bool record);

// The characters of the data run [from, to) (its data groups and, when it
// ends at L with a short piece, the final block) written at out; returns the
// end of what was written. Writes nothing past that end. For the parallel
// encoder, which knows where a run lies from its any-phase look-ahead and
// writes it straight into the output.
char* write_data_run(const uint8_t* input, uint64_t from, uint64_t to, char* out,
                     const kernels::Kernels& k = kernels::selected());

// encode_range with the data-run look-ahead switched off: every item start goes
// through choose_item. The text must be identical; the tests compare them.
RangeEncoding encode_range_without_lookahead(const uint8_t* input, uint64_t length, uint64_t start,
                                             uint64_t end, std::span<const Checkpoint> sync,
                                             bool record);

// encode_range on the kernel k instead of the selected one: the seam through
// which the tests and the benchmark run every kernel the CPU has.
RangeEncoding encode_range_with(const kernels::Kernels& k, const uint8_t* input, uint64_t length, uint64_t start,
                                uint64_t end, std::span<const Checkpoint> sync, bool record);

// encode_to_block on the kernel k: the same seam for the block a C caller
// receives.
BigBuffer encode_to_block_with(const kernels::Kernels& k, const uint8_t* input, uint64_t length);

}  // namespace quorzan::codec::detail
