// The data-run look-ahead: after a data group, jump to the next item start at
// which a signal item could begin at all. Every test here is a necessary
// condition of some signal item, so no item start where choose_item would
// pick a signal is ever passed; the text is the same without it.
#include <algorithm>
#include <cstring>

#include "encode_internal.hpp"

namespace quorzan::codec::detail {

namespace {

inline constexpr uint64_t WINDOW = 20;  // a DP segment needs 20 text bytes

// Runs from this length on are scanned at every position first.
inline constexpr uint64_t ANY_PHASE_MIN_BYTES = 256;

// Twelve candidates, a to a + 44: one block of a vector kernel.
inline constexpr uint64_t SHORT_RUN_CANDIDATES_REACH = 45;

}  // namespace

uint64_t scan_ahead(const uint8_t* in, uint64_t L, uint64_t n, uint64_t end, const kernels::Kernels& k) {
    const uint64_t E = std::min(std::max(end, n), L);
    const uint64_t V = std::min(E, L >= WINDOW ? L - WINDOW : 0);
    uint64_t a = n;

    // Most runs between the signals of binary data end within a few dozen
    // bytes: the run's own next twelve candidates go first, one block of
    // the kernel, before the look-ahead for long runs below sets out.
    if (V > a + SHORT_RUN_CANDIDATES_REACH) {
        const uint64_t v = a + SHORT_RUN_CANDIDATES_REACH;
        a = k.pass_data_candidates(in, a, v, L);
        if (a < v) return a;
    }

    // A long run first goes through the any-phase look-ahead, which tests
    // the same conditions at every position and is cheaper per byte than
    // testing this run's own positions: below the first position it stops
    // at, no position of any phase can start an item. Short runs, as in
    // text, skip it: there it would stop at once.
    if (V > a && V - a >= ANY_PHASE_MIN_BYTES) {
        const uint64_t f = k.first_possible_signal(in, a, V, L);
        a += (f - a) & ~uint64_t{3};  // the run's own position at or below f
    }
    // The kernel passes the candidates below V that cannot start an item,
    // many at a time, and stops at the first one that may.
    a = k.pass_data_candidates(in, a, V, L);
    if (a < V) return a;
    // Near the end: fewer than 20 bytes may follow, so each test checks its
    // own reach against L.
    while (a < E) {
        const uint8_t* b = in + a;
        if (a + 5 <= L && tail_or_fill(b)) return a;
        if (a + WINDOW <= L && all_text(b, WINDOW)) return a;
        a += 4;
    }
    return n + 4 * ((E - n) / 4);
}

bool one_data_run(const uint8_t* in, uint64_t L, const kernels::Kernels& k) {
    if (L < SHORTEST_SIGNAL_ITEM) return true;
    // The kernel passes the item starts below the last twenty bytes in one
    // call (scan_ahead's first short step, made for the runs between a
    // walk's signals, would split it in two); the last ones are tested here
    // against the bytes they have (all of them in an input too short for a
    // DP segment).
    uint64_t a = 0;
    if (L >= WINDOW) {
        const uint64_t last = L - WINDOW;
        a = k.pass_data_candidates(in, 0, last, L);
        if (a < last) return false;
    }
    for (; a + 5 <= L; a += 4)
        if (tail_or_fill(in + a) || (a + WINDOW <= L && all_text(in + a, WINDOW))) return false;
    return true;
}

}  // namespace quorzan::codec::detail
