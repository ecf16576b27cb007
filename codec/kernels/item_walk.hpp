// The decoder's walk over signal-dense text, shared by every kernel: each
// includes this header after defining QUORZAN_KERNEL_TARGET, its target
// attribute (empty in the scalar kernel), and instantiates walk_items_with
// with its own steps (internal linkage: every kernel file gets its own
// copy, compiled for its own instruction set).
//
// Binary data's text is mostly short runs of data groups, each ended by a
// tail, with a fill now and then. Read by the group batch, every item cost
// a call and a return, the group that stopped the batch read a second time
// and a switch on its kind; here the walk goes from item to item in one
// loop. Each group's value comes from five lookups in tables of place
// values, whose sum is also at least 2^40 when a character is outside
// Alphabet-N, so three comparisons with the range bases tell the data
// groups, tails and fills from everything else, which ends the walk. A tail
// is written with fixed-size stores whatever its zero count; a run that
// grows long goes on in the kernel's group batch.
//
// The kernel's steps (Steps):
//   SHORT_RUN_GROUPS: the data groups in a row read one at a time, after
//     which the rest of the run goes to the batch;
//   size_t read_data_groups(text, groups, out): the kernel's group batch.
#pragma once

#ifndef QUORZAN_KERNEL_TARGET
#error "a kernel file defines its target attribute first"
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format.hpp"
#include "kernels.hpp"
#include "tables.hpp"

namespace quorzan::codec::kernels {
namespace {

// A tail is written as its pair and 32 zero bytes, the most it has, in
// place or after the pair: the room it takes is 34 bytes, whatever its
// zero count.
inline constexpr size_t TAIL_WRITE_BYTES = 2 + MAX_TAIL_ZEROS;
static_assert(MAX_TAIL_ZEROS == 32);

QUORZAN_KERNEL_TARGET inline void store_data_group(uint8_t* out, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(out, &v, 4);  // big-endian: the first byte is the top of the value
}

// The n copies of a fill's byte, sixteen at a time, the last sixteen
// overlapping the ones before: nothing is written past them.
QUORZAN_KERNEL_TARGET inline void write_fill_bytes(uint8_t* out, uint8_t byte, size_t n) {
    if (n < 16) {
        std::memset(out, byte, n);
        return;
    }
    uint8_t pattern[16];
    std::memset(pattern, byte, 16);
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(out + i, pattern, 16);
    std::memcpy(out + n - 16, pattern, 16);
}

// The value of the group of five characters at s, or 2^40 or more when one
// of them is outside Alphabet-N (see tables::PLACE_VALUE).
QUORZAN_KERNEL_TARGET inline uint64_t group_value(const uint8_t* s) {
    using tables::PLACE_VALUE;
    return PLACE_VALUE[0][s[0]] + PLACE_VALUE[1][s[1]] + PLACE_VALUE[2][s[2]] + PLACE_VALUE[3][s[3]] +
           PLACE_VALUE[4][s[4]];
}

// The bytes of the tail or fill signal of value v at out + p, advancing p,
// when they fit below out + room (a tail takes TAIL_WRITE_BYTES); false,
// with nothing written, when they do not. A room below p counts as none.
QUORZAN_KERNEL_TARGET inline bool write_tail_or_fill(uint64_t v, uint8_t* out, size_t& p, size_t room) {
    const size_t free = room > p ? room - p : 0;
    uint8_t* o = out + p;
    if (v >= TAIL_SIGNAL_BASE) {
        if (free < TAIL_WRITE_BYTES) return false;
        // Zeros then the pair: 32 zeros from o, the pair over the ones past
        // the run; the pair then zeros: the pair, 32 zeros after it. Both by
        // masks, not branches: in binary data the order changes from tail
        // to tail (a branch on it cost more than the rest of the tail).
        const size_t after = v >= TAIL_ZEROS_AFTER_BASE;  // 0 or 1
        const size_t zeros = ((v - TAIL_SIGNAL_BASE) >> 16 & 0x1F) + 1;
        std::memset(o + 2 * after, 0, MAX_TAIL_ZEROS);
        const size_t pair = zeros & (after - 1);
        o[pair] = static_cast<uint8_t>(v >> 8);
        o[pair + 1] = static_cast<uint8_t>(v);
        p += zeros + 2;
    } else {
        const FillSignal f = unpack_fill(v);
        if (free < f.length) return false;
        write_fill_bytes(o, f.byte, f.length);
        p += f.length;
    }
    return true;
}

template <typename Steps>
QUORZAN_KERNEL_TARGET inline ItemWalk walk_items_with(const Steps& steps, const uint8_t* text, size_t length,
                                                      size_t a, uint8_t* out, size_t p, size_t room) {
    size_t run = 0;  // data groups since the last signal
    while (length - a >= 5) {
        const uint64_t v = group_value(text + a);
        if (v < DATA_LIMIT) [[likely]] {
            if (room - p < 4) break;
            store_data_group(out + p, static_cast<uint32_t>(v));
            a += 5;
            p += 4;
            if (++run < Steps::SHORT_RUN_GROUPS) continue;
            // A run this long goes on in the batch, which stops at the group
            // that ends it (or where the text or the room runs short), and
            // the walk reads that group as it reads any other.
            const size_t groups = std::min((length - a) / 5, (room - p) / 4);
            const size_t done = steps.read_data_groups(text + a, groups, out + p);
            a += 5 * done;
            p += 4 * done;
            run = 0;
            continue;
        }
        // A character outside Alphabet-N (the sum is 2^40 or more), an
        // undefined value or a DP signal: the caller's.
        if (v >= FUTURE_SIGNAL_BASE || v < FILL_SIGNAL_BASE) break;
        if (!write_tail_or_fill(v, out, p, room)) break;
        a += 5;
        run = 0;
    }
    return {a, p};
}

}  // namespace
}  // namespace quorzan::codec::kernels
