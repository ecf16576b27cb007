// The decoder's walk over signal-dense text, shared by every kernel: each
// includes this header after defining QUORZAN_KERNEL_TARGET, its target
// attribute (empty in the scalar kernel), and instantiates walk_items_with
// with its own steps (internal linkage: every kernel file gets its own
// copy, compiled for its own instruction set).
//
// Binary data's text is mostly short runs of data groups, each ended by a
// tail, with a fill now and then. Read by the group batch, every item cost
// a call and a return, the group that stopped the batch read a second time
// and a switch on its kind; and a branch per group tested costs a
// misprediction at every run's end. Here the walk goes from item to item
// in one loop; in a kernel with a vector step (walk_items_with), as in the
// encoder's walk, a stretch of up to 60 groups is converted first, a step
// of several groups at a time, into the output (where the run they begin
// with belongs) and into a buffer of their bytes, with a bit string of the
// data groups among them; the walk then goes from run to run, each run's
// length a trailing-zero count away and its bytes copied from the buffer
// 32 at a time, and reads the signal after it: its value from the step's
// bytes (a group with a character outside Alphabet-N has the bytes of an
// undefined signal there), its kind from comparisons with the range bases, a tail written with
// fixed-size stores. Where the room holds every group of the stretch as the
// longest tail, a tail is written without a room check, and the next
// signal's value and run's first bytes are read before the tail's stores
// (read after them, they waited for the stores' places, which wait for the
// tail's value). Outside a stretch, a group's value comes from five
// lookups in tables of place values (whose sum is also at least 2^40 when
// a character is outside Alphabet-N). The steps of a
// stretch start at fixed places, so that their loads wait for nothing.
// The groups after a DP signal (its segment's characters are not groups)
// or after a group the walk leaves were converted for nothing: the first
// stretch, and the first after a DP segment, is two steps, each one after
// it twice as long (in text, where a DP segment mostly follows another,
// longer first stretches ran slower than the batch; with the cheaper step,
// two ran faster than one on ELF and Python text alike). DP segments are read
// by the kernel's segment reader, one after another without a return to
// the caller. A stretch of data only hands the run to the kernel's batch. Where the text or the
// room runs short of a stretch, the walk goes on a group at a time and
// stops exactly where the room ends.
//
// The kernel's steps (Steps), the first three for walk_items_with only:
//   STEP_GROUPS, STEP_READ_CHARS: the groups of a step (at most 30) and the
//     characters it reads from text; it also reads the one before text
//     (the walk starts no step at the text's first character);
//   unsigned step(text, out, copy): converts the STEP_GROUPS groups at
//     text, storing their bytes (data or not: a signal's are its value
//     less 2^32, big-endian, and a group with a character outside
//     Alphabet-N has FF FF FF FF, an undefined signal's) at out and at
//     copy, at most 32 bytes each, the four after its groups' zero (read
//     at a stretch's end, they are not a tail's); returns a bit per group,
//     from bit 0, set for a data group made of Alphabet-N characters;
//   load_32(from), store_32(to, bytes), copy_32(to, from), zeros_32(to):
//     32 bytes loaded, stored, copied, or 32 zero bytes stored, each one
//     vector load or store;
//   SHORT_RUN_GROUPS: the data groups in a row that the group-at-a-time
//     walk reads before it hands the run to the batch;
//   size_t read_data_groups(text, groups, out): the kernel's group batch;
//   bool read_segment(s, n, profile, mask, out): the kernel's DP segment
//     reader.
#pragma once

#ifndef QUORZAN_KERNEL_TARGET
#error "a kernel file defines its target attribute first"
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.hpp"
#include "fill.hpp"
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
    const size_t space = room > p ? room - p : 0;
    uint8_t* o = out + p;
    if (v >= TAIL_SIGNAL_BASE) {
        if (space < TAIL_WRITE_BYTES) return false;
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
        if (space < f.length) return false;
        write_fill(o, f.byte, f.length);
        p += f.length;
    }
    return true;
}

// The values of tail signals, from TAIL_SIGNAL_BASE.
inline constexpr uint32_t TAIL_VALUES = static_cast<uint32_t>(FUTURE_SIGNAL_BASE - TAIL_SIGNAL_BASE);

// A tail's shape from the bits above its pair (its zeros' order and
// count): where its pair goes, and the bytes it takes. Lookups in place of
// the arithmetic that finds them: the walk writes a tail every few groups.
// Two tables of bytes, not one of pairs: a pair kept in one word was taken
// apart through the stack, read wider than it was written (ELF text 2290
// against 1460 MB/s).
struct TailShape {
    std::array<uint8_t, 64> pair_at, bytes;
};
inline constexpr TailShape TAIL_SHAPE = [] {
    TailShape shape{};
    for (uint32_t k = 0; k < 64; ++k) {
        const uint32_t zeros = (k & 0x1F) + 1;
        shape.pair_at[k] = static_cast<uint8_t>(k >> 5 ? 0 : zeros);
        shape.bytes[k] = static_cast<uint8_t>(zeros + 2);
    }
    return shape;
}();
static_assert(TAIL_ZEROS_AFTER_BASE - TAIL_SIGNAL_BASE == uint64_t{1} << 21);

// The bytes of the tail signal of value TAIL_SIGNAL_BASE + t at out + p, as
// write_tail_or_fill writes them, advancing p: the caller has made sure of
// the room. The zeros are one 32-byte store of the kernel's, past the
// pair's place when the pair comes first.
template <typename Steps>
QUORZAN_KERNEL_TARGET inline void write_tail_unchecked(const Steps& steps, uint32_t t, uint8_t* out, size_t& p) {
    uint8_t* o = out + p;
    const uint32_t k = t >> 16;
    steps.zeros_32(o + 2 * (k >> 5));
    // The pair in one store, high byte first.
    const auto pair = static_cast<uint16_t>(HOST_LITTLE_ENDIAN ? __builtin_bswap16(static_cast<uint16_t>(t))
                                                                : static_cast<uint16_t>(t));
    std::memcpy(o + TAIL_SHAPE.pair_at[k], &pair, 2);
    p += TAIL_SHAPE.bytes[k];
}

// The bytes of a run of n data groups at from, copied to to 32 at a time,
// the first 32 whether or not there are any: the bytes past the run are
// scratch (a stretch's buffer has 32 past its groups).
template <typename Steps>
QUORZAN_KERNEL_TARGET inline void copy_run(const Steps& steps, uint8_t* to, const uint8_t* from, size_t n) {
    steps.copy_32(to, from);
    for (size_t i = 32; i < 4 * n; i += 32) steps.copy_32(to + i, from + i);
}

// The DP segment of the signal of value v at text + a, at out + p, moving a
// past it and p past its bytes, when its characters lie whole below
// text + length, its bytes fit below out + room and it reads (a character
// that does not, the caller's): false, with a and p as they were, when it
// does not (what it wrote is scratch). A text's segments follow each other
// with nothing between them: read here, each cost a return to the caller,
// the signal's value read again, a room check and a call through the
// kernel's table.
template <typename Steps>
QUORZAN_KERNEL_TARGET inline bool read_dp_segment(const Steps& steps, uint64_t v, const uint8_t* text,
                                                  size_t length, size_t& a, uint8_t* out, size_t& p, size_t room) {
    const DpSignal d = unpack_dp(v);
    if (length - a - 5 < d.length || room - p < d.length) return false;
    if (!steps.read_segment(text + a + 5, d.length, d.profile, d.mask, out + p)) return false;
    a += 5 + d.length;
    p += d.length;
    return true;
}

// The signal of value v at text + a, not a data group's: a tail or a fill
// written, or a DP segment read with its characters, moving a and p past
// it; false, with a and p as they were, when it is the caller's (an
// undefined signal or a character outside Alphabet-N, a segment not whole
// or that does not read, or bytes that do not fit below out + room).
template <typename Steps>
QUORZAN_KERNEL_TARGET inline bool read_signal(const Steps& steps, uint64_t v, const uint8_t* text, size_t length,
                                              size_t& a, uint8_t* out, size_t& p, size_t room) {
    if (v >= FUTURE_SIGNAL_BASE) return false;
    if (v < FILL_SIGNAL_BASE) return read_dp_segment(steps, v, text, length, a, out, p, room);
    if (!write_tail_or_fill(v, out, p, room)) return false;
    a += 5;
    return true;
}

// The walk one group at a time: the scalar kernel's (a step of four groups
// without vector registers ran slower on binary data: ELF text 1699
// against 1411 MB/s, its mispredicted run ends costing less than the
// conversion and copies), and the vector walk's at the ends of the text and
// of the room, exact to the last byte of room.
template <typename Steps>
QUORZAN_KERNEL_TARGET inline ItemWalk walk_groups_with(const Steps& steps, const uint8_t* text, size_t length,
                                                       size_t a, uint8_t* out, size_t p, size_t room) {
    size_t run = 0;  // data groups since the last signal
    while (length - a >= 5) {
        const uint64_t v = group_value(text + a);
        if (v < DATA_LIMIT) [[likely]] {
            if (room - p < 4) break;
            store_be32(out + p, static_cast<uint32_t>(v));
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
        // A character outside Alphabet-N (the sum is 2^40 or more) or an
        // undefined value is the caller's.
        if (!read_signal(steps, v, text, length, a, out, p, room)) break;
        run = 0;
    }
    return {a, p};
}

// The walk a stretch of groups at a time (see the top of this file).
template <typename Steps>
QUORZAN_KERNEL_TARGET inline ItemWalk walk_items_with(const Steps& steps, const uint8_t* text, size_t length,
                                                      size_t a, uint8_t* out, size_t p, size_t room) {
    constexpr size_t STEP = Steps::STEP_GROUPS;
    constexpr size_t MOST_STEPS = 60 / STEP;  // the stretch's bits fit a word, with one to spare
    alignas(32) uint8_t bytes[4 * STEP * MOST_STEPS + 32];
    // Signals before the first data group are read one at a time (in text,
    // mostly DP segments one after another), and a group the walk leaves
    // returns before any step. A DP segment met after a run starts the walk
    // again after it: the stretch's later groups were its characters.
    for (bool after_segment = true; after_segment;) {
        after_segment = false;
        while (length - a >= 5) {
            const uint64_t v = group_value(text + a);
            if (v < DATA_LIMIT) {
                if (a > 0) break;
                // A data group first in the text: a step reads the character
                // before its groups.
                if (room - p < 4) return {a, p};
                store_be32(out + p, static_cast<uint32_t>(v));
                a += 5;
                p += 4;
                continue;
            }
            if (!read_signal(steps, v, text, length, a, out, p, room)) return {a, p};
        }
        size_t stretch = 2;  // the steps the next stretch takes
        for (;;) {
            // Steps whose characters lie in the text, and room for every group
            // of the stretch as data and a copy's scratch after them (a
            // signal's bytes are checked where it is met).
            const size_t left = length - a;
            const size_t taken = std::min(
                stretch, left < Steps::STEP_READ_CHARS ? 0 : (left - Steps::STEP_READ_CHARS) / (5 * STEP) + 1);
            if (taken == 0 || room - p < 4 * STEP * taken + 32) break;
            stretch = std::min(2 * stretch, MOST_STEPS);
            uint64_t data = 0;
            for (size_t j = 0; j < taken; ++j)
                data |= uint64_t{steps.step(text + a + 5 * STEP * j, out + p + 4 * STEP * j, bytes + 4 * STEP * j)}
                        << (STEP * j);
            const size_t groups = STEP * taken;
            const uint64_t end = uint64_t{1} << groups;
            // The first run's bytes are in place already. Within the stretch
            // the text moves five characters a group: a is found from g.
            const size_t start = a;
            auto g = static_cast<size_t>(std::countr_zero(~data | end));
            // With room for every group of the stretch as the longest tail
            // and a copy's scratch, a tail is written without a room check.
            // A fill may take more room than that: after one the test is made
            // again for the groups left.
            // The tails so written are those of values below `unchecked`: all,
            // or none (one comparison a tail, not a flag's and a value's).
            uint32_t unchecked = room - p >= TAIL_WRITE_BYTES * groups + 32 ? TAIL_VALUES : 0;
            p += 4 * g;
            if (g == groups) {
                // A stretch of data groups only: the run goes on in the batch.
                a = start + 5 * g;
                const size_t n = std::min((length - a) / 5, (room - p) / 4);
                const size_t done = steps.read_data_groups(text + a, n, out + p);
                a += 5 * done;
                p += 4 * done;
                continue;
            }
            // The value of the signal at g less TAIL_SIGNAL_BASE (at the
            // stretch's end, scratch). Its value is in the step's bytes already
            // (the five lookups of group_value, a chain of ten loads, cost more
            // than the rest of a tail).
            const auto tail_at = [&bytes](size_t at) {
                return load_be32(bytes + 4 * at) - static_cast<uint32_t>(TAIL_SIGNAL_BASE - DATA_LIMIT);
            };
            uint32_t t = tail_at(g);
            const uint64_t stops = ~data | end;  // the groups that end a run, and the stretch's end
            for (;;) {
                // The group that ends the run (or the stretch's end), a tail
                // mostly.
                if (t < unchecked) [[likely]] {
                    // The next signal's value is read before the tail's and the
                    // run's stores: after them, it waited for their places, which
                    // wait for this signal's value.
                    const size_t next = g + 1;
                    const auto run = static_cast<size_t>(std::countr_zero(stops >> next));
                    const uint32_t next_t = tail_at(next + run);
                    const auto first = steps.load_32(bytes + 4 * next);
                    write_tail_unchecked(steps, t, out, p);
                    steps.store_32(out + p, first);
                    for (size_t i = 32; i < 4 * run; i += 32) steps.copy_32(out + p + i, bytes + 4 * next + i);
                    p += 4 * run;
                    g = next + run;
                    t = next_t;
                    continue;
                }
                // The stretch's end, a tail short of room, a fill, a DP segment,
                // or the caller's (an undefined signal, or a character outside
                // Alphabet-N).
                a = start + 5 * g;
                if (g == groups) break;
                const uint64_t v = DATA_LIMIT + load_be32(bytes + 4 * g);
                if (v >= FUTURE_SIGNAL_BASE) return {a, p};
                if (v < FILL_SIGNAL_BASE) {
                    if (!read_dp_segment(steps, v, text, length, a, out, p, room)) return {a, p};
                    after_segment = true;
                    break;
                }
                // Room for the signal and for the stretch's later groups, copied.
                const size_t later = 4 * (groups - g) + 32;
                if (!write_tail_or_fill(v, out, p, room > later ? room - later : 0)) break;
                ++g;
                if (room - p < TAIL_WRITE_BYTES * (groups - g) + 32) unchecked = 0;
                const auto run = static_cast<size_t>(std::countr_zero(stops >> g));
                copy_run(steps, out + p, bytes + 4 * g, run);
                p += 4 * run;
                g += run;
                t = tail_at(g);
            }
            if (after_segment || g < groups) break;  // g < groups: short of room for a signal, one group at a time
        }
    }
    return walk_groups_with(steps, text, length, a, out, p, room);
}

}  // namespace
}  // namespace quorzan::codec::kernels
