// Property: decoding never crashes, and a text decodes exactly as the same
// text with its whitespace removed does, down to the error it reports (whose
// offset then counts the removed whitespace).
//
// The decoder's callers hand it well-formed UTF-8; input that is not is
// widened from Latin-1 first, as the byte-string callers do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "alphabet.hpp"
#include "decode.hpp"
#include "fuzz_check.hpp"
#include "latin1_reference.hpp"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const uint8_t* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = s[i];
        size_t len;
        uint32_t min, cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2, min = 0x80, cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, min = 0x800, cp = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, min = 0x10000, cp = b & 0x07u;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorzan::codec;
    const std::vector<uint8_t> text = is_utf8(data, size) ? std::vector<uint8_t>(data, data + size)
                                                          : latin1_widened(data, size);

    // The stripped copy, and for each of its bytes the offset in the text.
    std::vector<uint8_t> stripped;
    std::vector<uint64_t> original_offset;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_whitespace(text[i])) continue;
        stripped.push_back(text[i]);
        original_offset.push_back(i);
    }

    const Decoded whole = decode_text(text.data(), text.size());
    const Decoded bare = decode_text(stripped.data(), stripped.size());
    FUZZ_CHECK(whole.ok == bare.ok, "whitespace changes whether the text decodes");
    if (bare.ok) {
        const std::optional<size_t> length = decoded_length(stripped.data(), stripped.size());
        FUZZ_CHECK(length && *length == bare.bytes.size(), "decoded_length differs from the output");
    }
    if (whole.ok) {
        FUZZ_CHECK(whole.bytes.size() == bare.bytes.size() &&
                       std::equal(whole.bytes.begin(), whole.bytes.end(), bare.bytes.begin()),
                   "whitespace changes the bytes");
        return 0;
    }
    FUZZ_CHECK(whole.error.kind <= INVALID_FINAL_BLOCK, "error kind out of range");
    FUZZ_CHECK(whole.error.kind == bare.error.kind, "whitespace changes the error kind");
    switch (whole.error.kind) {
        case INVALID_CHARACTER:
            FUZZ_CHECK(whole.error.character == bare.error.character, "whitespace changes the character");
            FUZZ_CHECK(bare.error.number < stripped.size(), "offset beyond the text");
            FUZZ_CHECK(whole.error.number == original_offset[bare.error.number],
                       "offset does not count the whitespace");
            break;
        case UNDEFINED_SIGNAL:
            FUZZ_CHECK(whole.error.number == bare.error.number, "whitespace changes the group value");
            FUZZ_CHECK(whole.error.number >= 0x108480000ull && whole.error.number < 4437053125ull,
                       "undefined value outside the undefined range");
            break;
        case INVALID_FINAL_BLOCK:
            FUZZ_CHECK(whole.error.number == bare.error.number, "whitespace changes the block length");
            FUZZ_CHECK(whole.error.number >= 1 && whole.error.number <= 4, "block length out of range");
            break;
        default:
            break;
    }
    return 0;
}
