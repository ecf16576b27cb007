// The conditions a signal item needs at a position, one position at a time:
// the tests' reference for the encoder's look-aheads, which test them many
// positions at once.
#pragma once

#include <algorithm>
#include <cstdint>

#include "encode_internal.hpp"

namespace quorzan::test {

// A tail (three zero bytes at b or at b + 2) or a fill (five equal bytes)
// can begin at b; reads b[0] to b[4].
inline bool tail_or_fill_at(const uint8_t* b) {
    const bool tail = b[2] == 0 && ((b[0] == 0 && b[1] == 0) || (b[3] == 0 && b[4] == 0));
    const bool fill = b[0] == b[1] && b[1] == b[2] && b[2] == b[3] && b[3] == b[4];
    return tail || fill;
}

// Any signal item can begin at b: a tail, a fill, or a DP segment (twenty
// text bytes); reads b[0] to b[19].
inline bool signal_possible_at(const uint8_t* b) {
    return tail_or_fill_at(b) || std::all_of(b, b + 20, [](uint8_t c) { return codec::detail::TEXT_BYTE[c]; });
}

}  // namespace quorzan::test
