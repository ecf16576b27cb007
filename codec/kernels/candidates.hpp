// The look-ahead's and DP planning's tests on 64-bit masks of per-byte
// facts, shared by the vector kernels. Internal linkage: every kernel file
// gets its own copy, compiled for its own instruction set.
#pragma once

#include <cstdint>

#include "kernels.hpp"

namespace quorzan::codec::kernels {
namespace {

// Candidates of the look-ahead inside a 64-byte block: bytes 0, 4, ..., 44,
// the ones whose 20-byte DP window lies inside the block.
inline constexpr uint64_t BLOCK_CANDIDATES = 0x111111111111ull;
inline constexpr uint64_t BLOCK_CANDIDATE_STEP = 48;

// Bit i of each mask is a fact about byte i of a 64-byte block: zero is
// "byte i is zero", equal "byte i equals byte i + 1", text "byte i is a text
// byte". Returns the candidates at which an item may start: a tail needs a
// zero two bytes on and two zeros before or after it; a fill, five equal
// bytes; a DP segment, twenty text bytes. Bits shifted in from above the block
// are zero, which only the candidates past 44 would read.
inline uint64_t candidates_that_may_start(uint64_t zero, uint64_t equal, uint64_t text) {
    const uint64_t tail = (zero >> 2) & ((zero & (zero >> 1)) | ((zero >> 3) & (zero >> 4)));
    const uint64_t fill = equal & (equal >> 1) & (equal >> 2) & (equal >> 3);
    const uint64_t t2 = text & (text >> 1);
    const uint64_t t4 = t2 & (t2 >> 2);
    const uint64_t t8 = t4 & (t4 >> 4);
    const uint64_t t16 = t8 & (t8 >> 8);
    const uint64_t t20 = t16 & (t4 >> 16);
    return (tail | fill | t20) & BLOCK_CANDIDATES;
}

// DP planning's block of 64 bytes: bit i of equal is "byte i equals byte
// i + 1", bit i of unknown "byte i is of a class not known". Returns, among
// the first KNOWN_BLOCK_BYTES bytes, the unknown bytes that differ from the
// byte before them (the first byte always counts) and the starts of runs of
// sixteen equal bytes (bits i to i + 14 of equal). passed is left zero.
inline KnownBlockStops block_stops(uint64_t equal, uint64_t unknown) {
    const uint64_t e2 = equal & (equal >> 1);
    const uint64_t e4 = e2 & (e2 >> 2);
    const uint64_t e8 = e4 & (e4 >> 4);
    const uint64_t run16 = e8 & (e8 >> 7);
    constexpr uint64_t block = (1ull << KNOWN_BLOCK_BYTES) - 1;
    return {0, unknown & ~(equal << 1) & block, run16 & block};
}

}  // namespace
}  // namespace quorzan::codec::kernels
