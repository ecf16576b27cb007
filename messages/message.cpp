/*
 * Turns a decode error into one line of text. describe picks the wording by the error's kind and
 * hands an offending code point to render_character, which quotes it and asks
 * is_escaped_code_point whether it may appear as itself. That answer comes from a binary search
 * over a constant table whose order is checked at compile time.
 */
#include "message.hpp"

#include <algorithm>
#include <iterator>

namespace quorzan::messages {

namespace {

struct CodePointRange {
    uint32_t first;
    uint32_t last;
};

// Generated from the Unicode Character Database by gen_unicode_table.py.
constexpr CodePointRange ESCAPED_RANGES[] = {
#include "unicode_table.inc"
};

// The comparison refuses a shared end point as well as an overlap, while adjacent ranges such as
// 5-6 and 7-9 pass. The binary search in is_escaped_code_point relies on this order.
constexpr bool ranges_sorted() {
    for (size_t i = 1; i < std::size(ESCAPED_RANGES); ++i)
        if (ESCAPED_RANGES[i].first <= ESCAPED_RANGES[i - 1].last) return false;
    return true;
}
static_assert(ranges_sorted(), "the escaped ranges must be sorted and disjoint");

constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;

// Does not check for surrogates or values above U+10FFFF, so the caller must escape those first.
// For example, U+00E9 takes the two-byte branch and gives C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_hex_escape(std::string& out, uint32_t cp) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += "\\u{";
    int shift = 28;
    while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += DIGITS[(cp >> shift) & 0xF];
    out += '}';
}

}  // namespace

bool is_escaped_code_point(uint32_t code_point) {
    if (code_point > MAX_CODE_POINT) return true;
    // The last range whose first code point is at or below code_point.
    const auto* after = std::upper_bound(
        std::begin(ESCAPED_RANGES), std::end(ESCAPED_RANGES), code_point,
        [](uint32_t cp, const CodePointRange& range) { return cp < range.first; });
    // With ranges 10-20 and 30-40, 25 finds the second as the first one starting later, steps back
    // to 10-20 and fails against its end, 20. When no range starts at or below the code point,
    // there is nothing to step back to.
    return after != std::begin(ESCAPED_RANGES) && code_point <= std::prev(after)->last;
}

std::string render_character(uint32_t code_point) {
    std::string out = "'";
    switch (code_point) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case 0x00: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (is_escaped_code_point(code_point))
                append_hex_escape(out, code_point);
            else
                append_utf8(out, code_point);
    }
    out += '\'';
    return out;
}

std::string describe(const codec::DecodeError& error) {
    // The number field changes meaning with the kind: a byte offset, a group value or a character
    // count.
    switch (error.kind) {
        case codec::INVALID_CHARACTER:
            return "invalid character " + render_character(error.character) + " at byte offset " +
                   std::to_string(error.number) + " is not a member of Alphabet-N";
        case codec::UNEXPECTED_END_OF_STREAM:
            return "unexpected end of stream: more Quorzan characters were expected";
        case codec::UNDEFINED_SIGNAL:
            return "undefined signal: group value " + std::to_string(error.number) + " is in FUTURE_SIGNAL_SPACE";
        default:
            return "invalid final block of " + std::to_string(error.number) + " character(s)";
    }
}

}  // namespace quorzan::messages
