#include "latin1.hpp"

namespace quorzan::codec {

Decoded decode_latin1(const uint8_t* data, size_t size) {
    if (is_ascii(data, size)) return decode_text(data, size);
    const std::vector<uint8_t> text = widen_latin1(data, size);
    return decode_text(text.data(), text.size());
}

}  // namespace quorzan::codec
