// Planning a DP segment: one forward pass over at most 2048 bytes that
// extends the segment for as long as one of the eight profiles can still
// carry every byte seen, evaluating all eight profiles at once.
//
// The state is the set of byte classes met (dp_classes.hpp), on which alone
// the profiles that can carry the stretch depend, so the bytes of a block
// can be taken in in any order, as one OR, before the profiles are checked
// once.
//
// A header, so that the encoder's walk, which plans at nearly every item
// start in text, has the planner inlined instead of called.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "alphabet.hpp"
#include "byte_order.hpp"
#include "check.hpp"
#include "dp_classes.hpp"
#include "encode_internal.hpp"
#include "format.hpp"

namespace quorzan::codec::detail {

namespace planning {

// The planning state at one item start, and the steps that extend the
// segment. j is the index (from the item start) of the byte being examined,
// m the segment length once the segment has ended. The segment's profile
// and mask follow from the final set of classes.
struct Planner {
    const uint8_t* s;
    uint64_t W;
    // The classes met so far (known.seen) and their bytes, for the kernels.
    kernels::KnownClasses known{0, KNOWN_ROWS_AT_START[0], KNOWN_ROWS_AT_START[1]};
    uint64_t undo_seen = 0;        // the set before the last new class ...
    uint64_t undo_index = ~0ull;   // ... and the index of the byte that brought it
    uint64_t j = 1;
    uint64_t m;
    // Where the segment met a byte that ends every segment reaching it (a
    // non-text byte, or the first byte of a run of sixteen inside the
    // window), or 0.
    uint64_t hard_stop = 0;

    // The first byte, a text byte, is taken in at the start: every profile
    // can carry one byte.
    Planner(const uint8_t* start, uint64_t window) : s(start), W(window), m(window) {
        known.seen = CLASS_BIT[SOME_PLAIN_BYTE];
        if (CLASS[s[0]] != CLASS_PLAIN) {
            undo_seen = known.seen;
            undo_index = 0;
        }
        known.seen |= CLASS_BIT[s[0]];
        mark_known(s[0]);
    }

    void mark_known(uint8_t b) {
        known.row_lo |= KNOWN_ROW_BIT[0][b];
        known.row_hi |= KNOWN_ROW_BIT[1][b];
    }

    // Takes in the byte at j: a byte of a new class that leaves no profile
    // able to carry the stretch ends the segment before it (false, m = j).
    // Does not move j.
    bool take_byte() {
        const uint8_t b = s[j];
        const uint64_t grown = known.seen | CLASS_BIT[b];
        if (grown == known.seen) return true;
        if (carrying_profiles(grown) == 0) {
            m = j;
            if (grown & NON_TEXT_CLASS) hard_stop = j;
            return false;
        }
        undo_seen = known.seen;
        undo_index = j;
        known.seen = grown;
        mark_known(b);
        return true;
    }

    // The segment ends before a run of sixteen equal bytes starting at
    // run_start; if the run's first byte brought the last new class, the
    // class is taken out again.
    void end_before_run(uint64_t run_start) {
        m = run_start;
        hard_stop = run_start;
        if (undo_index == run_start) known.seen = undo_seen;
    }

    // The byte step at j: a run, a byte of a known class, or a new class.
    // False when the segment ends.
    bool byte_step() {
        if (s[j] == s[j - 1]) {
            // A run: sixteen equal bytes inside the window end the segment
            // before the run, where a fill signal will begin; a shorter run
            // stays in the segment and is passed in one step.
            const uint64_t run_start = j - 1;
            const uint64_t e =
                count_equal(s, run_start, std::min<uint64_t>(MIN_FILL_IN_SEGMENT_BYTES, W - run_start));
            if (e == MIN_FILL_IN_SEGMENT_BYTES) {
                end_before_run(run_start);
                return false;
            }
            j = run_start + e;
            return true;
        }
        if (!take_byte()) return false;
        ++j;
        return true;
    }

    // The kernel's fast path: blocks of KNOWN_BLOCK_BYTES bytes, each naming
    // the bytes not known when it was read (but for those equal to the byte
    // before them, of the same class) and the runs of sixteen that begin in
    // it. The kernel takes in the blocks whose unknown bytes some profile
    // can carry along with the rest: the byte steps would take in each of
    // their bytes without the segment ending (a short run is passed as its
    // first byte was), and the profiles left depend only on the set of
    // classes. It stops at a block with a run, which ends the segment at
    // its first byte, not taken in: nothing to undo. Or it stops at a block
    // whose unknown bytes no profile can carry with the rest: they are
    // taken in one by one here, up to the byte that ends the segment. (A
    // run of sixteen that starts in a block lies in the window and is seen
    // there, so the byte steps after the blocks never end the segment at a
    // byte a block took in.) False when the segment ends.
    bool block_steps(const kernels::Kernels& k) {
        constexpr uint64_t READ = kernels::KNOWN_BLOCK_READ_BYTES;
        if (j + READ > W) return true;
        const uint64_t blocks = (W - READ - j) / kernels::KNOWN_BLOCK_BYTES + 1;
        const kernels::KnownBlockStops stops = k.take_known_blocks(s + j, blocks, known);
        j += stops.passed * kernels::KNOWN_BLOCK_BYTES;
        if (stops.passed == blocks) return true;
        const uint64_t block = j;
        for (uint64_t x = stops.unknown; x; x &= x - 1) {
            j = block + static_cast<uint64_t>(std::countr_zero(x));
            if (!take_byte()) return false;
        }
        // No profile carries the unknown bytes with the rest, so one of them
        // has ended the segment unless there were none: the block has a run.
        QUORZAN_CHECK(stops.runs != 0, "the block step stops at a run or at bytes that end the DP segment");
        m = block + static_cast<uint64_t>(std::countr_zero(stops.runs));
        hard_stop = m;
        return false;
    }

    // Fast path of the scalar kernel, eight bytes per step, over bytes that
    // cannot change the state: every byte is of a known class, and the word
    // is not eight equal bytes. A run of sixteen or more equal bytes fills at
    // least one whole word of any 8-byte stepping that crosses it, so no such
    // run is passed; shorter runs are passed as the byte step would pass them
    // (their bytes equal the run's first byte, whose class is known). Leaves
    // j where the byte step must look.
    void pass_known_words() {
        while (j + 8 <= W) {
            const uint8_t* q = s + j;
            uint64_t classes = 0;
            for (int i = 0; i < 8; ++i) classes |= CLASS_BIT[q[i]];
            if ((classes & ~known.seen) != 0) {
                // Straight to the first byte of a class not met before. The
                // bytes before it hold no run of sixteen (such a run would
                // fill a word passed earlier, or reach the unknown byte, yet
                // its bytes are known) and it differs from the byte before
                // it, which is known: the byte step sees a new class.
                while ((CLASS_BIT[s[j]] & ~known.seen) == 0) ++j;
                return;
            }
            const uint64_t w = load_host64(q);
            if (((w ^ (w >> 8)) << 8) == 0) break;  // eight equal bytes: a run
            j += 8;
        }
        if (j >= W) return;
        // The byte step sees a run at its first repeated byte. A run that
        // began inside the words just passed is taken up at its start; the
        // bytes passed since then changed nothing.
        if (s[j] == s[j - 1]) {
            uint64_t r = j - 1;
            while (r > 0 && s[r - 1] == s[j]) --r;
            j = r + 1;
        }
    }

    DpPlan plan() const {
        const uint32_t h = static_cast<uint32_t>(__builtin_ctz(carrying_profiles(known.seen)));
        const uint32_t mask = static_cast<uint32_t>((known.seen & RESERVED_CLASSES) >> 1);
        return DpPlan{static_cast<uint32_t>(m), h, mask};
    }
};

// dp_plan_word_at (see encode_internal.hpp) where may_begin_dp_segment(in + p)
// is known to hold, as in the walk, which has just tested it.
[[gnu::always_inline]] inline uint64_t plan_word(const uint8_t* in, uint64_t L, uint64_t p, const kernels::Kernels& k) {
    const uint8_t* s = in + p;
    Planner plan(s, std::min<uint64_t>(L - p, MAX_DP_ANALYSIS_BYTES));
    // A run at the item start itself (where a fill signal wins, so the walk
    // never asks) is taken up by the byte step: the blocks see only the runs
    // that begin in them.
    if (s[1] == s[0] && !plan.byte_step()) goto done;
    if (k.take_known_blocks != nullptr) {
        if (!plan.block_steps(k)) goto done;
    } else {
        for (;;) {
            plan.pass_known_words();
            if (plan.j >= plan.W || !plan.byte_step()) goto done;
        }
    }
    while (plan.j < plan.W)
        if (!plan.byte_step()) break;

done:
    const uint64_t stop = plan.hard_stop << DP_PLAN_HARD_STOP_SHIFT;
    if (plan.m < MIN_PASSTHROUGH_BYTES) return stop;
    return pack_dp_plan(plan.plan()) | stop;
}

}  // namespace planning

}  // namespace quorzan::codec::detail
