// The words of a decode error, shared by the Python module and the
// command-line tool.
#pragma once

#include <cstdint>
#include <string>

#include "decode.hpp"

namespace quorzan::messages {

// True for a code point written as \u{hex} in a message: general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (except the space), and Grapheme_Extend.
bool is_escaped_code_point(uint32_t code_point);

// The character between two apostrophes: backslash and apostrophe escaped
// with a backslash; NUL, TAB, LF and CR as \0 \t \n \r; other escaped code
// points as \u{hex}; everything else as itself in UTF-8.
std::string render_character(uint32_t code_point);

// The one-line message of a decode error:
// "invalid character '\"' at byte offset 2 is not a member of Alphabet-N",
// "unexpected end of stream: more Quorzan characters were expected",
// "undefined signal: group value 4437053124 is in FUTURE_SIGNAL_SPACE",
// "invalid final block of 1 character(s)".
std::string describe(const codec::DecodeError& error);

}  // namespace quorzan::messages
