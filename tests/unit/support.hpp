// Helpers shared by the unit suites: byte strings, the shared vector table,
// seeded input generators for the encoder, and the item starts of a text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "random.hpp"

namespace quorzan::codec {

// A decoder's output compared with an expected byte string, for the suites.
inline bool operator==(const BigBuffer& got, const std::vector<uint8_t>& want) {
    return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
}

}  // namespace quorzan::codec

namespace quorzan::test {

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline const uint8_t* ptr(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Printable form of a byte string for failure messages.
std::string show(const Bytes& b);
inline std::string show(const codec::BigBuffer& b) { return show(Bytes(b.begin(), b.end())); }

// ---- The shared vector table -------------------------------------------

struct VectorCase {
    int line = 0;
    std::string kind;  // "encode", "decode" or "error"
    Bytes input;       // encode: the bytes; decode and error: the text
    Bytes output;      // encode: the canonical text; decode: the bytes
    std::string code;  // error: the code string
    uint32_t character = 0;
    uint64_t number = 0;
};

// Reads the table (format in its README). A malformed line is a test failure,
// reported through the returned message; the list is empty then.
std::vector<VectorCase> load_vectors(std::string& problem);

// Parses one byte field: "=literal" or hex tokens with optional "*N".
bool parse_byte_field(std::string_view field, Bytes& out);

// ---- Encoder inputs ------------------------------------------------------

// A byte string built to reach every choice of the encoder: zero runs at every
// alignment, equal-byte runs around the fill and segment thresholds, pair-first
// tails, text with reserved bytes and profile characters, text stretches
// around the segment limits, stretches no profile can carry, binary noise.
Bytes generate_encoder_input(Rng& rng, uint64_t target_size);

// ---- Item starts ---------------------------------------------------------

struct ItemStart {
    uint64_t position;     // input position
    uint64_t offset;       // text offset of the item's first character
    bool decision_point;   // no data run pending there
};

// The item starts of a canonical text, read back from the text itself by the
// stream grammar (the input is not consulted). The list ends with an entry
// for the end of the input, which is not an item start.
std::vector<ItemStart> item_starts_of(std::string_view text);

}  // namespace quorzan::test
