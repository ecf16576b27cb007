// The any-phase look-ahead of the parallel encoder: the first position at
// which a signal item could begin for a walk of any group phase.
//
// The single-threaded look-ahead tests only the item starts of its own data
// run (every fourth position). A parallel worker does not know the phase at
// which the canonical walk enters its chunk, so it tests every position; over
// a stretch where no position passes, the walk of every phase writes plain
// data groups, and its text there is known for each phase without deciding
// anything.
//
// The conditions are those of the single-threaded look-ahead, each necessary
// for its item: a zeros-first tail needs three zero bytes at q, a pair-first
// tail three at q + 2, a fill five equal bytes at q, a DP segment twenty text
// bytes from q. The kernels test them over the positions that have a full
// twenty-byte window; the ones nearer the end follow other rules and are all
// taken as possible.
#include <algorithm>

#include "kernels/kernels.hpp"
#include "parallel_internal.hpp"

namespace quorzan::codec::detail {

namespace {

inline constexpr uint64_t WINDOW = 20;  // a DP segment needs 20 text bytes

}  // namespace

uint64_t next_possible_signal_with(const kernels::Kernels& k, const uint8_t* in, uint64_t L, uint64_t from,
                                   uint64_t to) {
    const uint64_t V = L >= WINDOW ? L - WINDOW : 0;
    const uint64_t limit = std::min(to, V);
    if (from >= limit) return from;
    return k.first_possible_signal(in, from, limit, L);
}

uint64_t next_possible_signal(const uint8_t* in, uint64_t L, uint64_t from, uint64_t to) {
    return next_possible_signal_with(kernels::selected(), in, L, from, to);
}

}  // namespace quorzan::codec::detail
