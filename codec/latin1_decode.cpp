#include "latin1.hpp"

namespace quorzan::codec {

Decoded decode_latin1(const uint8_t* data, size_t size) {
    if (is_ascii(data, size)) return decode_text(data, size);
    const BigBuffer text = widen_latin1(data, size);
    return decode_text(text.data(), text.size());
}

Decoded decode_latin1(const uint8_t* data, size_t size, LentOutput lent) {
    if (is_ascii(data, size)) return decode_text(data, size, lent);
    const BigBuffer text = widen_latin1(data, size);
    return decode_text(text.data(), text.size(), lent);
}

}  // namespace quorzan::codec
