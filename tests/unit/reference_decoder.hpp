// A second decoder, written for clarity instead of speed and sharing no table
// or helper with the codec: it reads the text character by character (UTF-8),
// drops whitespace, and reads items one at a time by the stream grammar. On
// the first fault it describes it the way the decoder's diagnosis must
// (offending character and its byte offset in the text as given, group value,
// or final-block length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decode.hpp"
#include "support.hpp"

namespace quorzan::test {

struct ReferenceResult {
    bool ok = false;
    Bytes bytes;
    codec::DecodeError error;
};

ReferenceResult reference_decode(const uint8_t* text, size_t length);

// Compares the fields that carry meaning for the error's kind: the character
// and offset for invalid_character, the value for undefined_signal, the
// length for invalid_final_block, nothing more for unexpected_end_of_stream.
bool same_error(const codec::DecodeError& a, const codec::DecodeError& b);

std::string describe(const codec::DecodeError& e);

}  // namespace quorzan::test
