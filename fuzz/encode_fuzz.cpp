// Property: every input encodes to a text that decodes back to it, the text
// is the same with the data-run look-ahead switched off, and a walk stopped at
// an end inside the input and resumed where it stopped gives the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "decode.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorzan::codec;
    const std::string text = encode(data, size);

    const Decoded back = decode_text(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    FUZZ_CHECK(back.ok, "the encoding does not decode");
    FUZZ_CHECK(back.bytes.size() == size && std::equal(back.bytes.begin(), back.bytes.end(), data),
               "the encoding decodes to other bytes");

    const BigBuffer block = encode_to_block(data, size);
    FUZZ_CHECK(block.size() == text.size() && block.capacity() > block.size() &&
                   std::equal(block.begin(), block.end(), reinterpret_cast<const uint8_t*>(text.data())),
               "the text written into a block differs");

    const RangeEncoding plain = detail::encode_range_without_lookahead(data, size, 0, size, {}, false);
    FUZZ_CHECK(plain.text == text, "the look-ahead changes the text");

    // An end taken from the input itself, so that the fuzzer steers it too.
    uint64_t end = 0;
    for (size_t i = 0; i < size && i < 4; ++i) end = end * 251 + data[i];
    end = size == 0 ? 0 : end % (size + 1);
    const RangeEncoding head = encode_range(data, size, 0, end, {}, false);
    FUZZ_CHECK(head.stop >= end && head.stop <= size, "stop outside [end, L]");
    FUZZ_CHECK(text.compare(0, head.text.size(), head.text) == 0, "a stopped walk is not a prefix");
    const RangeEncoding rest = encode_range(data, size, head.stop, size, {}, false);
    FUZZ_CHECK(head.text + rest.text == text, "resuming where the walk stopped changes the text");
    return 0;
}
