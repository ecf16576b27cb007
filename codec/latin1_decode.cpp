#include "latin1.hpp"

#include <utility>

namespace quorzan::codec {

namespace {

// The bytes are decoded as they stand first. The decoder accepts only
// Alphabet-N characters and whitespace, all of them ASCII, so when that
// succeeds the bytes were ASCII and their widening is themselves: the result
// is the widened text's, without a separate pass to test for ASCII. Only a
// failure needs the text the caller meant, for the diagnosis: the bytes as
// they stand when they are ASCII, else their widening.
Decoded describe_failure(const uint8_t* data, size_t size, Decoded&& failed) {
    if (is_ascii(data, size)) {
        failed.error = diagnose(data, size);
    } else {
        const BigBuffer text = widen_latin1(data, size);
        failed.error = diagnose(text.data(), text.size());
    }
    return std::move(failed);
}

}  // namespace

Decoded decode_latin1(const uint8_t* data, size_t size) {
    Decoded d = decode_undiagnosed(data, size);
    return d.ok ? std::move(d) : describe_failure(data, size, std::move(d));
}

Decoded decode_latin1(const uint8_t* data, size_t size, LentOutput lent) {
    Decoded d = decode_undiagnosed(data, size, lent);
    return d.ok ? std::move(d) : describe_failure(data, size, std::move(d));
}

}  // namespace quorzan::codec
