// The canonical encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "big_buffer.hpp"

namespace quorzan::codec {

// A decision point the walk passed, and the length of the text at that moment:
// the items for the input from `position` on begin at `offset` in the text.
struct Checkpoint {
    uint64_t position;
    uint64_t offset;
};

struct RangeEncoding {
    std::string text;                     // Alphabet-N characters only
    std::vector<Checkpoint> checkpoints;  // when recording; positions increasing
    uint64_t stop = 0;                    // text stands for input [start, stop)
};

// Encodes from `start` (taken as a decision point) until the first item start
// at or after `end`, or a decision point after `start` listed in `sync`
// (positions sorted ascending, searched exactly), or L. Reads the whole input
// as far as its choices need. Requires start <= end <= L. Never fails; throws
// std::bad_alloc when memory runs out.
RangeEncoding encode_range(const uint8_t* input, uint64_t length, uint64_t start, uint64_t end,
                           std::span<const Checkpoint> sync, bool record);

// The canonical encoding of a whole input on the calling thread.
std::string encode(const uint8_t* input, uint64_t length);

// The same text written once into a block from the C heap: size() characters
// and room for at least one byte more (a C string's terminator). The block
// is sized for five characters per four bytes up front, so it grows only
// where signals need more. Throws std::bad_alloc when memory runs out.
BigBuffer encode_to_block(const uint8_t* input, uint64_t length);

}  // namespace quorzan::codec
