// Whole items of a whitespace-free text, and the one place where pieces of a
// stream reach the decoder's fast pass.
#include "decode_stream.hpp"

#include "alphabet.hpp"
#include "decode.hpp"
#include "format.hpp"

namespace quorzan::codec {

namespace {

// A group whose first digit is at most 81 is a data group: its value is at
// most 81 * 85^4 + (85^4 - 1) = 82 * 85^4 - 1 = 4,280,451,249, below 2^32. Only
// groups beginning with one of the last three digits (or with a character
// outside Alphabet-N, whose table entry is larger still) need their value.
inline constexpr uint8_t LAST_DATA_ONLY_DIGIT = 81;
static_assert(uint64_t{LAST_DATA_ONLY_DIGIT + 1} * 52200625 <= DATA_LIMIT);

}  // namespace

ItemSpan whole_items(const uint8_t* text, size_t length, uint64_t budget) {
    size_t a = 0;
    uint64_t out = 0;
    while (length - a >= 5) {
        // Runs of data groups: one table lookup per group.
        while (length - a >= 5 && DECODE_TABLE[text[a]] <= LAST_DATA_ONLY_DIGIT && (out + 4 <= budget || a == 0)) {
            a += 5;
            out += 4;
        }
        if (length - a < 5) break;
        uint64_t chars = 5;
        uint64_t bytes = 4;
        uint64_t v = 0;
        if (!chars_to_value(text + a, v)) {
            bytes = 0;
        } else {
            switch (classify(v)) {
                case GroupKind::data:
                    break;
                case GroupKind::undefined:
                    bytes = 0;
                    break;
                case GroupKind::tail_signal:
                    bytes = unpack_tail(v).zeros + 2;
                    break;
                case GroupKind::fill_signal:
                    bytes = unpack_fill(v).length;
                    break;
                case GroupKind::dp_signal:
                    bytes = unpack_dp(v).length;
                    chars += bytes;
                    break;
            }
        }
        if (length - a < chars) break;
        if (out + bytes > budget && a > 0) break;
        a += chars;
        out += bytes;
    }
    return {a, out};
}

ItemSpan decode_leading_items(const uint8_t* text, size_t length, uint64_t budget, std::vector<uint8_t>& out) {
    if (out.size() < budget) out.resize(static_cast<size_t>(budget));
    size_t written = 0;
    const size_t chars = decode_whole_items(text, length, out.data(), static_cast<size_t>(budget), written);
    return {chars, written};
}

bool decode_piece(const uint8_t* text, size_t length, std::vector<uint8_t>& out, size_t& written) {
    // The decoder's fast pass writes from position 0 into storage lent to
    // it; a text of data groups needs no more than its own length. Should a
    // piece need more (its signals stand for more bytes than characters),
    // the decoder moves to a block of its own and the bytes come back here.
    // This is the only call into it from here.
    if (out.size() < length) out.resize(length);
    DecodeOutput target(LentOutput{out.data(), out.size()});
    if (!decode_core(text, length, target, written)) return false;
    if (!target.in_lent()) out.assign(target.data(), target.data() + written);
    return true;
}

}  // namespace quorzan::codec
