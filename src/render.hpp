// How an error message shows the character it complains about.
#pragma once

#include <cstdint>
#include <string>

namespace quorzan::python {

// True for a code point written as \u{hex} in a message: general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (except the space), and Grapheme_Extend.
bool is_escaped_code_point(uint32_t code_point);

// The character between two apostrophes: backslash and apostrophe escaped
// with a backslash; NUL, TAB, LF and CR as \0 \t \n \r; other escaped code
// points as \u{hex}; everything else as itself in UTF-8.
std::string render_character(uint32_t code_point);

}  // namespace quorzan::python
