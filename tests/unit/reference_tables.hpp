// The format's tables written out again, independently of the codec's own,
// for the reference decoder and encoder of the tests.
#pragma once

#include <string_view>

namespace quorzan::test::reference {

inline constexpr std::string_view ALPHABET =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`_~()[]{}@%$#";
inline constexpr std::string_view RESERVED = " \"',;\\|<>&\t\n\r";  // in mask bit order
inline constexpr std::string_view PROFILES[8] = {
    "~^?%@+`$#!*.-", "~^+[]`?@!%#*(", "^~$#?%!`@[]+_", "~+?%@!^[]:`()",
    "~%^`+?!$@(){}", "^~?@!+%*$()_#", "^~@%?$+!#[]=*", "^$~@?!%`[]:}{",
};

}  // namespace quorzan::test::reference
