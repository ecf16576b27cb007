// The encoder's walk over binary data with its look-ahead and its writing
// fused, shared by the vector kernels: each includes this header after
// defining QUORZAN_KERNEL_TARGET, its target attribute, and instantiates
// walk_binary_with with its own steps (internal linkage: every kernel file
// gets its own copy, compiled for its own instruction set).
//
// The walk goes through a stretch of up to STRETCH_WORDS blocks of 64
// positions at a time, whose facts and masks are made first, one vector step
// per block: the positions at which a tail or a fill begins and those from
// which twenty text bytes may follow, both of every phase. The walk itself
// then reads them as bit strings: one AND with its phase leaves the next
// item starts of its run that may begin a signal, the first of them a
// trailing-zero count away, and the tail or fill there is chosen from the
// equal and zero bits after it. The groups before it and the signal are
// written in one step where the kernel can. In binary data most runs are a
// few groups long and end at a tail: a look-ahead of its own per run, with
// its setup and its tests, cost more than the groups.
//
// The kernel's steps (Steps):
//   ByteFacts facts(const uint8_t* p): the facts of the 64 bytes from p
//     (reading p[0] to p[65]); may_be_text may hold bytes that are not text;
//   BlockFacts block_facts(const uint8_t* p), optional: the same facts of
//     the 64 bytes from p with the positions among them at which a tail or
//     a fill begins (reading p[0] to p[67]), which a kernel may tell from
//     its vectors more cheaply than the walk from the masks;
//   uint64_t first_possible_signal(in, a, v, l): the kernel's own;
//   bool write_groups(s, groups, out): the group writer, true when every
//     character written is an Alphabet-N character;
//   bool write_run_and_signal(s, groups, value, out): the same for up to 15
//     groups followed by the signal of the given value.
// The steps may hold back what they are given and write it later, each
// piece where the text continues; a kernel's walk_binary has them write
// the rest when the walk stops.
#pragma once

#ifndef QUORZAN_KERNEL_TARGET
#error "a kernel file defines its target attribute first"
#endif

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "alphabet.hpp"
#include "candidates.hpp"
#include "encode_internal.hpp"
#include "format.hpp"
#include "kernels.hpp"

namespace quorzan::codec::kernels {
namespace {

// One phase of a block: every fourth position from the first.
constexpr uint64_t EVERY_FOURTH = 0x1111111111111111ull;

// A long run is written when it has passed this many bytes, while they are
// in cache.
constexpr uint64_t BINARY_WALK_RUN_BYTES = 4096;

// Blocks per stretch, and the input read ahead of the one being made.
constexpr unsigned STRETCH_WORDS = 16;
// The first stretch of a call is one block: in ELF data most calls end a
// few groups in, at a stretch of text for the DP planning, and the next call
// made its blocks again (a first stretch of 16 blocks: 1030 MB/s, 2: 1079,
// 1: 1092; growing from one by doubling: 1076).
constexpr unsigned FIRST_STRETCH_WORDS = 1;
constexpr size_t STRETCH_PREFETCH_BYTES = 1024;
constexpr size_t WALK_WRITE_PREFETCH_BYTES = 4096;

// Bit i of word j is a fact about position base + 64 j + i. The walk reads
// them as bit strings, 57 bits from any position at once (see window); the
// words past the stretch's blocks serve the windows that reach past them,
// and the last word, all ones in the runs' masks, the loads that reach past
// those. The runs' masks are kept inverted, so that a run's length is one
// trailing-zero count: the walk's next item start waits on it.
struct Stretch {
    uint64_t base;
    uint64_t span;                          // positions walked from base: 64 per block
    uint64_t may_start[STRETCH_WORDS + 2];  // a tail or a fill, or twenty text bytes, may begin
    uint64_t unequal[STRETCH_WORDS + 3];  // byte i differs from byte i + 1
    uint64_t nonzero[STRETCH_WORDS + 3];
};

// Bits o to o + 56 of a bit string (the words w, little-endian) as bits 0
// to 56: one load from the byte that holds bit o and one shift, where a
// 128-bit shift by a variable count took three instructions and a
// conditional move. Bits 57 to 63 are not to be read.
constexpr unsigned WINDOW_BITS = 57;
constexpr uint64_t WINDOW_MASK = (uint64_t{1} << WINDOW_BITS) - 1;
inline uint64_t window(const uint64_t* w, uint64_t o) {
    uint64_t bits;
    std::memcpy(&bits, reinterpret_cast<const uint8_t*>(w) + o / 8, 8);
    return bits >> (o % 8);
}

// A block's facts for a stretch: those the walk reads, and the positions of
// the block at which a tail or a fill begins.
struct BlockFacts {
    uint64_t tail_or_fill;
    uint64_t equal;
    uint64_t zero;
    uint64_t may_be_text;
};

// The stretch from the position base (below v): its blocks up to the one
// holding v - 1, at most max_blocks (up to STRETCH_WORDS), masked below v.
// Reads below base + 64 (STRETCH_WORDS + 1) + FACTS_READ_BYTES and below
// v + BINARY_WALK_READ_BYTES. The steps are taken by value, as by every call
// out of line that the walk makes: steps given by address to such a call
// are held in memory throughout the walk.
template <typename Steps>
QUORZAN_KERNEL_TARGET inline void make_stretch(Stretch& st, const Steps steps, const uint8_t* in, uint64_t base,
                                               uint64_t v, uint64_t max_blocks = STRETCH_WORDS) {
    const uint64_t blocks = std::min<uint64_t>(max_blocks, (v - base + 63) / 64);
    st.base = base;
    st.span = 64 * blocks;
    const uint64_t ahead = v - base;  // positions below v
    // Block j's text windows read the next block's may_be_text; the block
    // past the stretch's, whose tails and fills are not walked, gives only
    // its masks (and reads no further than their 66 bytes).
    const auto settle = [&st](uint64_t j, const BlockFacts& f, uint64_t next_may_be_text) {
        const uint64_t text = text_window_may_begin(f.may_be_text, next_may_be_text)
                                  ? text_window_starts(f.may_be_text, next_may_be_text)
                                  : 0;
        st.may_start[j] = f.tail_or_fill | text;
        st.unequal[j] = ~f.equal;
        st.nonzero[j] = ~f.zero;
    };
    ByteFacts last;
    if constexpr (requires { steps.block_facts(in); }) {
        BlockFacts f = steps.block_facts(in + base);
        for (uint64_t j = 0; j < blocks; ++j) {
            const uint8_t* at = in + base + 64 * j;
            _mm_prefetch(reinterpret_cast<const char*>(at) + STRETCH_PREFETCH_BYTES, _MM_HINT_T0);
            const BlockFacts next = steps.block_facts(at + 64);
            settle(j, f, next.may_be_text);
            f = next;
        }
        last = steps.facts(in + base + 64 * (blocks + 1));
        settle(blocks, f, last.may_be_text);
    } else {
        ByteFacts facts = steps.facts(in + base);
        for (uint64_t j = 0; j <= blocks; ++j) {
            const uint8_t* at = in + base + 64 * j;
            _mm_prefetch(reinterpret_cast<const char*>(at) + STRETCH_PREFETCH_BYTES, _MM_HINT_T0);
            const ByteFacts next = steps.facts(at + 64);
            settle(j, {tail_or_fill_starts(facts, next), facts.equal, facts.zero, facts.may_be_text},
                   next.may_be_text);
            facts = next;
        }
        last = facts;
    }
    // Masked below v afterwards, in the one or two blocks that reach it.
    for (uint64_t j = ahead / 64; j <= blocks; ++j) {
        const uint64_t below_v =
            ahead <= 64 * j ? 0 : _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(ahead - 64 * j));
        st.may_start[j] &= below_v;
    }
    st.may_start[blocks + 1] = 0;
    st.unequal[blocks + 1] = ~last.equal;
    st.nonzero[blocks + 1] = ~last.zero;
    st.unequal[blocks + 2] = st.nonzero[blocks + 2] = ~uint64_t{0};
}

struct TailOrFill {
    uint64_t bytes;
    uint64_t value;
};

// The longest run of equal bytes the windows measure; a longer one (a long
// fill) is counted by the walk's own step.
constexpr uint64_t WINDOW_RUN_BYTES = 48;

// The item at q where a tail or a fill begins, chosen as the walk chooses
// it, from the bits of unequal and nonzero bytes from q on, so that the
// runs' lengths are bit counts; none (no bytes) where neither begins. The
// windows hold facts in their first `facts` bits (at most 64) and zeros
// above: a run that reaches that far is counted by the walk's own step.
inline TailOrFill tail_or_fill_at(const uint8_t* in, uint64_t l, uint64_t q, uint64_t unequal, uint64_t nonzero,
                                  uint64_t facts) {
    const auto n = static_cast<uint64_t>(std::countr_zero(unequal)) + 1;  // equal bytes from q
    const auto zeros_after_pair = static_cast<uint64_t>(std::countr_zero(nonzero >> 2));
    if (n > std::min(WINDOW_RUN_BYTES, facts) || zeros_after_pair + 2 >= facts) [[unlikely]] {
        const detail::Item item = detail::tail_or_fill_item(in, l, q);
        return {item.bytes, item.value};
    }
    // A fill of n bytes, a tail of the zeros from q and the pair after them,
    // or of the pair at q and the zeros after it: the most bytes wins, the
    // earlier of equals. Only the one chosen is packed: the choice follows
    // the data's own patterns, which the branches predict, and packing all
    // three to pick one without branching ran 6% slower.
    const uint64_t z = std::min<uint64_t>(n, MAX_TAIL_ZEROS);
    const uint64_t k = std::min<uint64_t>(zeros_after_pair, MAX_TAIL_ZEROS);
    enum class Kind { fill, zeros_first, zeros_after } kind = Kind::fill;
    uint64_t bytes = n >= MIN_FILL_BYTES ? n : 0;
    if ((nonzero & 1) == 0 && n >= MIN_TAIL_ZEROS && z + 2 > bytes) {
        bytes = z + 2;
        kind = Kind::zeros_first;
    }
    if (k >= MIN_TAIL_ZEROS && k + 2 > bytes) {
        bytes = k + 2;
        kind = Kind::zeros_after;
    }
    switch (kind) {
        case Kind::zeros_first:
            return {bytes, pack_tail({false, static_cast<uint32_t>(z), in[q + z], in[q + z + 1]})};
        case Kind::zeros_after:
            return {bytes, pack_tail({true, static_cast<uint32_t>(k), in[q], in[q + 1]})};
        default:
            return {bytes, pack_fill({in[q], static_cast<uint32_t>(n)})};
    }
}

// Writes the run's groups so far, r to p: false when they do not fit. Not a
// lambda: a lambda does not take the kernel's target, so the steps it
// calls were not inlined into it, and the steps, given to a call, kept
// what they hold in memory throughout the walk.
template <typename Steps>
QUORZAN_KERNEL_TARGET inline bool write_run_so_far(const Steps& steps, const uint8_t* in, uint64_t p, uint64_t& r,
                                                   char*& out, const char* out_end, bool& members) {
    const uint64_t groups = (p - r) / 4;
    if (5 * groups > static_cast<uint64_t>(out_end - out)) return false;
    members &= steps.write_groups(in + r, groups, out);
    out += 5 * groups;
    r = p;
    return true;
}

// The kernel's walk_binary, on its steps.
template <typename Steps>
QUORZAN_KERNEL_TARGET inline BinaryWalk walk_binary_with(const Steps& steps, const uint8_t* in, uint64_t l, uint64_t v,
                                                         uint64_t p, uint64_t r, char* out, const char* out_end) {
    if (p >= v) return {p, r, out, true};
    // The run's item starts a window holds: every fourth of its bits.
    constexpr uint64_t WINDOW_STARTS = EVERY_FOURTH & WINDOW_MASK;
    constexpr uint64_t WINDOW_STEP = 4 * static_cast<uint64_t>(std::popcount(WINDOW_STARTS));
    bool members = true;
    Stretch st;
    make_stretch(st, steps, in, p, v, FIRST_STRETCH_WORDS);
    for (;;) {
        const uint64_t o = p - st.base;
        if (o >= st.span) {
            if (p < v && p - r >= 64) {
                // A long run, as in random or compressed data: the blocks in
                // which no signal of any phase may begin are passed on the
                // any-phase look-ahead's cheaper tests, up to a stretch of
                // it, whose groups are written while still in cache.
                const uint64_t f =
                    steps.first_possible_signal(in, p, std::min(v, r + detail::LOOKAHEAD_STRETCH_BYTES), l);
                p += (f - p) & ~uint64_t{3};
                if (p - r >= BINARY_WALK_RUN_BYTES && !write_run_so_far(steps, in, p, r, out, out_end, members)) break;
            }
            if (p >= v) {
                // The first item start at or past v; the run's ones before
                // it are data groups.
                if (r < p) p = v + ((p - v) & 3);
                break;
            }
            make_stretch(st, steps, in, p, v);
            continue;
        }
        // The run's next item starts, p first.
        const uint64_t hits = window(st.may_start, o) & WINDOW_STARTS;
        if (hits == 0) {
            p += WINDOW_STEP;
            if (p - r >= BINARY_WALK_RUN_BYTES && p <= v && !write_run_so_far(steps, in, p, r, out, out_end, members))
                break;
            continue;
        }
        uint64_t q = p + static_cast<uint64_t>(__builtin_ctzll(hits));
        // From signal to signal while the windows still hold the next: the
        // next item start's candidates are its bits past the signal, and
        // its runs' bits those of the windows read at the item start
        // before, shifted on, so that the walk waits on no load from one
        // item to the next (a chain's first item reads its own).
        // The common path (a tail or fill, a short run before it, the next
        // within the window) is marked likely: laid out straight, the walk
        // ran 2% faster in cache.
        uint64_t oq = q - st.base;
        // Cut to the window's bits, so that the next item start lies within
        // the windows read here.
        uint64_t candidates = window(st.may_start, oq) & WINDOW_MASK;
        uint64_t unequal = window(st.unequal, oq), nonzero = window(st.nonzero, oq);
        uint64_t facts = 64 - oq % 8;  // bits of the windows that hold facts
        // Each item writes at most five characters per four of its bytes,
        // so that the text has room for every item of the chain that begins
        // up to here, which the chain tests in place of the room itself.
        const uint64_t room = static_cast<uint64_t>(out_end - out);
        const uint64_t roomy_below = room >= 5 ? r + 4 * ((room - 5) / 5) : 0;
        for (;;) {
            const TailOrFill item = tail_or_fill_at(in, l, q, unequal, nonzero, facts);
            if (item.bytes == 0) [[unlikely]] {
                // Twenty bytes from q may be text. Where they are, a DP
                // segment may begin: the caller plans it; else q is a data
                // group.
                if (detail::all_text(in + q, MIN_PASSTHROUGH_BYTES)) return {q, r, out, members};
                p = q + 4;
                break;
            }
            const uint64_t groups = (q - r) / 4;
            if (q > roomy_below && 5 * groups + 5 > static_cast<uint64_t>(out_end - out)) [[unlikely]]
                return {q, r, out, members};
            // The text ahead is asked for: without it each new line of it
            // is fetched when a store first reaches it (16 MiB out of
            // cache: 4% slower).
            __builtin_prefetch(out + WALK_WRITE_PREFETCH_BYTES, 1);
            if (groups < 16) [[likely]] {
                members &= steps.write_run_and_signal(in + r, static_cast<unsigned>(groups), item.value, out);
            } else {
                // The signal by the run's step too, after the groups: a
                // kernel's steps may hold back what they were given.
                members &= steps.write_groups(in + r, groups, out);
                members &= steps.write_run_and_signal(in + q, 0, item.value, out + 5 * groups);
            }
            out += 5 * groups + 5;
            p = r = q + item.bytes;
            if (item.bytes >= WINDOW_BITS) [[unlikely]] {
                if (p >= v) return {p, r, out, members};
                break;
            }
            // No candidate lies at or past v: the walk ends there when the
            // item reaches it.
            const uint64_t next = (candidates >> item.bytes) & EVERY_FOURTH;
            if (next == 0) {
                if (p >= v) [[unlikely]]
                    return {p, r, out, members};
                break;
            }
            // Below WINDOW_BITS: the windows read at q hold the next item's
            // facts.
            const uint64_t d = item.bytes + static_cast<uint64_t>(__builtin_ctzll(next));
            candidates = (window(st.may_start, oq) & WINDOW_MASK) >> d;
            unequal = window(st.unequal, oq) >> d;
            nonzero = window(st.nonzero, oq) >> d;
            facts = 64 - oq % 8 - d;
            q += d;
            oq += d;
        }
    }
    return {p, r, out, members};
}

}  // namespace
}  // namespace quorzan::codec::kernels
