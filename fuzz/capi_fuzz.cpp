// Property: the C exports give what the codec gives, under the C rules.
//
// - quorzan_decode of any bytes returns the status of decoding their Latin-1
//   widening (0 with the same bytes, or the error kind + 1); on failure the
//   out-parameters keep the values they had.
// - quorzan_encode of any bytes returns 0 with the codec's text, followed by a
//   NUL byte and holding none before it, and that text decodes back through
//   quorzan_decode to the same bytes.
// - A null out or out_len, or a null input pointer with a non-zero length, is
//   status 6 with the out-parameters untouched; a null input pointer with
//   length 0 is the empty input.
// - quorzan_strerror gives the status texts for 0 to 6 and "unknown status"
//   for every other value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "fuzz_check.hpp"
#include "latin1_reference.hpp"
#include "quorzan.h"

namespace {

// Values the out-parameters hold before each call, to see that a failed call
// leaves them alone.
unsigned char untouched_block[1];
constexpr size_t UNTOUCHED_LEN = 0x5A5A5A5A;

constexpr const char* STATUS_TEXTS[] = {
    "ok",
    "invalid character (not in Alphabet-N)",
    "unexpected end of stream",
    "undefined signal value (FUTURE_SIGNAL_SPACE)",
    "invalid final block",
    "memory allocation failure",
    "invalid argument",
};

bool has_high_byte(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] >= 0x80) return true;
    return false;
}

void check_decode(const uint8_t* data, size_t size) {
    using namespace quorzan::codec;
    const std::vector<uint8_t> text = has_high_byte(data, size) ? latin1_widened(data, size)
                                                                : std::vector<uint8_t>(data, data + size);
    const Decoded expected = decode_text(text.data(), text.size());

    unsigned char* out = untouched_block;
    size_t out_len = UNTOUCHED_LEN;
    const quorzan_status st = quorzan_decode(reinterpret_cast<const char*>(data), size, &out, &out_len);
    if (!expected.ok) {
        FUZZ_CHECK(st == static_cast<quorzan_status>(expected.error.kind + 1),
                   "decode status is not the error kind + 1");
        FUZZ_CHECK(out == untouched_block && out_len == UNTOUCHED_LEN,
                   "a failed decode wrote an out-parameter");
        return;
    }
    FUZZ_CHECK(st == QUORZAN_OK, "decode fails where the codec succeeds");
    FUZZ_CHECK(out != nullptr && out != untouched_block, "decode gave no block");
    FUZZ_CHECK(out_len == expected.bytes.size() &&
                   (out_len == 0 || std::memcmp(out, expected.bytes.data(), out_len) == 0),
               "decode gives other bytes than the codec");
    std::free(out);
}

void check_encode(const uint8_t* data, size_t size) {
    char* out = reinterpret_cast<char*>(untouched_block);
    size_t out_len = UNTOUCHED_LEN;
    const quorzan_status st = quorzan_encode(data, size, &out, &out_len);
    FUZZ_CHECK(st == QUORZAN_OK, "encode fails");
    FUZZ_CHECK(out != nullptr && out != reinterpret_cast<char*>(untouched_block), "encode gave no block");
    FUZZ_CHECK(out[out_len] == '\0', "the text is not NUL-terminated");
    FUZZ_CHECK(std::strlen(out) == out_len, "the text holds a NUL byte");
    const std::string expected = quorzan::codec::encode(data, size);
    FUZZ_CHECK(expected.size() == out_len && expected.compare(0, out_len, out, out_len) == 0,
               "encode gives another text than the codec");

    unsigned char* back = untouched_block;
    size_t back_len = UNTOUCHED_LEN;
    FUZZ_CHECK(quorzan_decode(out, out_len, &back, &back_len) == QUORZAN_OK, "the text does not decode");
    FUZZ_CHECK(back_len == size && (size == 0 || std::memcmp(back, data, size) == 0),
               "the text decodes to other bytes");
    std::free(back);
    std::free(out);
}

// The null-pointer rules, with the input's own length.
void check_null_pointers(const uint8_t* data, size_t size) {
    char* text = reinterpret_cast<char*>(untouched_block);
    unsigned char* bytes = untouched_block;
    size_t len = UNTOUCHED_LEN;
    const size_t some_len = size == 0 ? 1 : size;
    const char* chars = reinterpret_cast<const char*>(data);

    FUZZ_CHECK(quorzan_encode(nullptr, some_len, &text, &len) == QUORZAN_ERR_INVALID_ARGUMENT,
               "encode accepts a null input with a length");
    FUZZ_CHECK(quorzan_encode(data, size, nullptr, &len) == QUORZAN_ERR_INVALID_ARGUMENT,
               "encode accepts a null out");
    FUZZ_CHECK(quorzan_encode(data, size, &text, nullptr) == QUORZAN_ERR_INVALID_ARGUMENT,
               "encode accepts a null out_len");
    FUZZ_CHECK(quorzan_decode(nullptr, some_len, &bytes, &len) == QUORZAN_ERR_INVALID_ARGUMENT,
               "decode accepts a null input with a length");
    FUZZ_CHECK(quorzan_decode(chars, size, nullptr, &len) == QUORZAN_ERR_INVALID_ARGUMENT,
               "decode accepts a null out");
    FUZZ_CHECK(quorzan_decode(chars, size, &bytes, nullptr) == QUORZAN_ERR_INVALID_ARGUMENT,
               "decode accepts a null out_len");
    FUZZ_CHECK(text == reinterpret_cast<char*>(untouched_block) && bytes == untouched_block &&
                   len == UNTOUCHED_LEN,
               "a refused call wrote an out-parameter");

    FUZZ_CHECK(quorzan_encode(nullptr, 0, &text, &len) == QUORZAN_OK, "encode refuses a null empty input");
    FUZZ_CHECK(len == 0 && text != nullptr && text[0] == '\0', "the empty encoding is not an empty C string");
    std::free(text);
    len = UNTOUCHED_LEN;
    FUZZ_CHECK(quorzan_decode(nullptr, 0, &bytes, &len) == QUORZAN_OK, "decode refuses a null empty text");
    FUZZ_CHECK(len == 0 && bytes != nullptr && bytes != untouched_block, "the empty decoding has no block");
    std::free(bytes);
}

void check_strerror(const uint8_t* data, size_t size) {
    int32_t code = 0;
    if (size != 0) std::memcpy(&code, data, size < sizeof code ? size : sizeof code);
    for (const int32_t value : {code, code & 7, static_cast<int32_t>(~static_cast<uint32_t>(code))}) {
        const char* text = quorzan_strerror(static_cast<quorzan_status>(value));
        FUZZ_CHECK(text != nullptr, "strerror gives null");
        const char* expected = value >= 0 && value <= 6 ? STATUS_TEXTS[value] : "unknown status";
        FUZZ_CHECK(std::strcmp(text, expected) == 0, "strerror gives another text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_decode(data, size);
    check_encode(data, size);
    check_null_pointers(data, size);
    check_strerror(data, size);
    return 0;
}
