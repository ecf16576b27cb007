// Decoding a text that arrives in pieces, in bounded memory.
//
// A caller that reads a long stream piece by piece removes the whitespace,
// decodes the whole items at the front of what it holds and keeps the rest
// (a group cut short, a DP signal whose segment has not fully arrived) for
// the next piece. Every piece handed to these functions starts at an item
// boundary of the whitespace-free stream, so it decodes exactly as that
// stretch of the whole stream does. A fault is described by diagnose on the
// text from that boundary; the caller turns the offset it reports into an
// offset of its own input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorzan::codec {

struct ItemSpan {
    size_t chars = 0;    // characters of the whole items, from the start of the text
    uint64_t bytes = 0;  // bytes they stand for, when they decode
};

// The whole items at the start of a whitespace-free text that begins at an
// item boundary: every group of five characters, a DP signal only together
// with all the characters of its segment. Stops before the item that would
// take the output beyond `budget` bytes, unless it is the first (one item
// stands for at most 2,048 bytes). A group that is not a valid group counts
// as a five-character item standing for no bytes; decoding it fails later.
// The rest of the text (at most four characters, or a DP signal and part of
// its segment: at most 2,052) is either the start of an item still arriving
// or, at the end of the stream, its final block or a fault.
ItemSpan whole_items(const uint8_t* text, size_t length, uint64_t budget);

// Decodes the whole items at the start of a whitespace-free text that begins
// at an item boundary, by the decoder's fast pass, into out from position 0
// (grown to budget bytes, never shrunk): stops before the first item that
// the text holds only in part, that would take the output beyond budget
// bytes, or that does not decode. From there the text goes on through
// whole_items and decode_piece (a fault, the final block, or an item still
// arriving); in a text without faults, every item before the held text's end
// is read once, here.
ItemSpan decode_leading_items(const uint8_t* text, size_t length, uint64_t budget, std::vector<uint8_t>& out);

// Decodes a whitespace-free text that begins at an item boundary and either
// consists of whole items (as whole_items measured them) or is the end of the
// stream (final block included). The bytes go to out from position 0; out is
// grown as needed and never shrunk, so that one buffer serves every piece.
// Returns false on any fault, without saying which (diagnose says which).
bool decode_piece(const uint8_t* text, size_t length, std::vector<uint8_t>& out, size_t& written);

}  // namespace quorzan::codec
