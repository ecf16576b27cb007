// The slow second reading of a text that failed to decode: it walks the text
// as given, character by character, and describes the first fault with the
// byte offset of the offending character (whitespace counted).
#include <cstdint>

#include "alphabet.hpp"
#include "decode.hpp"
#include "format.hpp"

namespace quorzan::codec {

namespace {

struct Char {
    uint32_t code;
    uint64_t offset;
};

// Reads UTF-8 characters, skipping whitespace. The callers hand in
// well-formed UTF-8; a sequence cut short by the end of the text is still
// read without stepping past it.
class Reader {
public:
    Reader(const uint8_t* text, size_t length) : text_(text), length_(length) {}

    bool next(Char& c) {
        while (pos_ < length_) {
            const uint8_t lead = text_[pos_];
            if (is_whitespace(lead)) {
                ++pos_;
                continue;
            }
            size_t n;
            uint32_t code;
            if (lead < 0x80) {
                n = 1;
                code = lead;
            } else if (lead < 0xE0) {
                n = 2;
                code = lead & 0x1Fu;
            } else if (lead < 0xF0) {
                n = 3;
                code = lead & 0x0Fu;
            } else {
                n = 4;
                code = lead & 0x07u;
            }
            if (n > length_ - pos_) n = length_ - pos_;
            for (size_t i = 1; i < n; ++i) code = (code << 6) | (text_[pos_ + i] & 0x3Fu);
            c = {code, pos_};
            pos_ += n;
            return true;
        }
        return false;
    }

private:
    const uint8_t* text_;
    size_t length_;
    size_t pos_ = 0;
};

bool valid(uint32_t code) { return code < 0x80 && DECODE_TABLE[code] != NOT_A_DIGIT; }

DecodeError invalid_character(const Char& c) { return {INVALID_CHARACTER, c.code, c.offset}; }
DecodeError end_of_stream() { return {UNEXPECTED_END_OF_STREAM, 0, 0}; }

}  // namespace

DecodeError diagnose(const uint8_t* text, size_t length) {
    Reader reader(text, length);
    for (;;) {
        Char c[5];
        unsigned k = 0;
        while (k < 5 && reader.next(c[k])) ++k;

        if (k == 0) return end_of_stream();
        for (unsigned i = 0; i < k; ++i)
            if (!valid(c[i].code)) return invalid_character(c[i]);
        uint8_t chars[5];
        for (unsigned i = 0; i < k; ++i) chars[i] = static_cast<uint8_t>(c[i].code);

        if (k == 1) return {INVALID_FINAL_BLOCK, 0, 1};
        if (k < 5) {
            uint8_t bytes[3];
            if (!read_final_block(chars, k, bytes) || !is_canonical_final_block(chars, k, bytes))
                return {INVALID_FINAL_BLOCK, 0, k};
            return end_of_stream();
        }

        uint64_t v = 0;
        chars_to_value(chars, v);
        const GroupKind kind = classify(v);
        if (kind == GroupKind::undefined) return {UNDEFINED_SIGNAL, 0, v};
        if (kind == GroupKind::dp_signal) {
            // The end of the text inside a segment is reported before any
            // invalid character in it.
            const uint32_t n = unpack_dp(v).length;
            bool noted = false;
            Char first_invalid{};
            for (uint32_t i = 0; i < n; ++i) {
                Char s;
                if (!reader.next(s)) return end_of_stream();
                if (!noted && !valid(s.code)) {
                    noted = true;
                    first_invalid = s;
                }
            }
            if (noted) return invalid_character(first_invalid);
        }
    }
}

}  // namespace quorzan::codec
