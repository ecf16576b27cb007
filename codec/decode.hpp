// The decoder: text -> bytes, or a DecodeError naming the first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/kernels.hpp"

namespace quorzan::codec {

// Error kinds, in the order of their numbers.
inline constexpr uint32_t INVALID_CHARACTER = 0;
inline constexpr uint32_t UNEXPECTED_END_OF_STREAM = 1;
inline constexpr uint32_t UNDEFINED_SIGNAL = 2;
inline constexpr uint32_t INVALID_FINAL_BLOCK = 3;

inline constexpr const char* ERROR_CODES[4] = {
    "invalid_character",
    "unexpected_end_of_stream",
    "undefined_signal",
    "invalid_final_block",
};

struct DecodeError {
    uint32_t kind = 0;       // 0 to 3
    uint32_t character = 0;  // kind 0: the offending Unicode scalar value
    uint64_t number = 0;     // kind 0: byte offset; kind 2: group value; kind 3: block length
};

struct Decoded {
    bool ok = false;
    std::vector<uint8_t> bytes;  // the output when ok
    DecodeError error;           // the fault when not ok
};

// Decodes a UTF-8 text (the callers guarantee well-formed UTF-8). Whitespace
// anywhere is ignored. Throws std::bad_alloc when memory runs out; never fails
// in any other way.
Decoded decode_text(const uint8_t* text, size_t length);

// Internal steps, exposed for the tests.

// Fast pass over a whitespace-free text into out, starting at position 0;
// out is grown by the decoder's rule. Returns false on any fault, without
// saying which; on success sets written to the number of bytes produced.
bool decode_core(const uint8_t* text, size_t length, std::vector<uint8_t>& out, size_t& written,
                 const kernels::Kernels& k = kernels::selected());

// decode_text on the kernel k instead of the selected one: the seam through
// which the tests and the benchmark run every kernel the CPU has.
Decoded decode_text_with(const kernels::Kernels& k, const uint8_t* text, size_t length);

// Reads the text as given (whitespace counted in offsets) and describes its
// first fault. Only meaningful after decode_core has failed.
DecodeError diagnose(const uint8_t* text, size_t length);

}  // namespace quorzan::codec
