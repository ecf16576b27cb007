// The one-line description of a decode error, in the same words the Python
// module uses for QuorzanDecodeError.
#pragma once

#include <string>

#include "decode.hpp"

namespace quorzan::tool {

// "invalid character '\"' at byte offset 2 is not a member of Alphabet-N",
// "unexpected end of stream: more Quorzan characters were expected",
// "undefined signal: group value 4437053124 is in FUTURE_SIGNAL_SPACE",
// "invalid final block of 1 character(s)".
std::string describe(const codec::DecodeError& error);

}  // namespace quorzan::tool
