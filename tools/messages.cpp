/*
 * Turns a decode error into one line of text by switching on its kind. The error's number is a
 * byte offset, a group value or a character count, depending on that kind.
 */
#include "messages.hpp"

#include "render.hpp"

namespace quorzan::tool {

std::string describe(const codec::DecodeError& error) {
    switch (error.kind) {
        case codec::INVALID_CHARACTER:
            return "invalid character " + python::render_character(error.character) + " at byte offset " +
                   std::to_string(error.number) + " is not a member of Alphabet-N";
        case codec::UNEXPECTED_END_OF_STREAM:
            return "unexpected end of stream: more Quorzan characters were expected";
        case codec::UNDEFINED_SIGNAL:
            return "undefined signal: group value " + std::to_string(error.number) +
                   " is in FUTURE_SIGNAL_SPACE";
        case codec::INVALID_FINAL_BLOCK:
            return "invalid final block of " + std::to_string(error.number) + " character(s)";
        // Gives a kind with no case above a message that shows its value.
        default:
            return "decode error of unknown kind " + std::to_string(error.kind);
    }
}

}  // namespace quorzan::tool
