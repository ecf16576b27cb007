// The decoder: text -> bytes, or a DecodeError naming the first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "big_buffer.hpp"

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

// The output of a text made of data groups only: four bytes per five
// characters and n - 1 for a final block of n. A binding that must create its
// result object at its final size creates it at this size and lends it to
// the decoder.
inline size_t data_group_output_length(size_t text_length) {
    const size_t rest = text_length % 5;
    return text_length / 5 * 4 + (rest > 1 ? rest - 1 : 0);
}

// The exact length of the output of a whitespace-free text that decodes,
// found by reading the first character of each group and the whole of only
// those groups whose first digit lets them be a signal (82 or more: any group
// below 82 * 85^4 is a data group). Characters it does not read are not
// checked, so a text that fails to decode may still get a length; no length
// (nullopt) means the text does not decode as it stands (a character outside
// Alphabet-N, whitespace included, where a group begins; an undefined signal;
// a cut-off DP segment or a one-character final block). Far cheaper than
// decoding: a binding that must create its result object at its final size
// calls it first.
std::optional<size_t> decoded_length(const uint8_t* text, size_t length);

// The output of a text in lines (or with other whitespace) whose first
// `sample` characters, whitespace left out, are all data groups: the data
// group output of the characters the whole text would keep at the share the
// sample kept. An estimate, close for lines of one width (each line end a
// share of its line), which a caller that creates its result before
// decoding uses for its size; nullopt when the sample holds no whitespace
// or anything but data groups, or the text is shorter than the sample.
std::optional<size_t> predicted_data_group_length(const uint8_t* text, size_t length, size_t sample);

// Storage a caller lends the decoder for its output (a result object it has
// already created at data_group_output_length of the text, say): the output
// starts there and moves into a block of the decoder's own only when it needs
// more room.
//
// With stop_at_end set, the output does not leave the lent storage while the
// text is read as it stands: an item that does not fit in the room left ends
// the decoding there, reported as Decoded::stopped. A caller that can only
// make its result at a fixed size then sizes the rest of the text alone and
// copies what was written once, instead of the decoder moving it into a
// block that the caller copies again. A text the decoder must compact first
// (whitespace) or that fails as it stands grows as without the flag.
struct LentOutput {
    uint8_t* data = nullptr;
    size_t size = 0;
    bool stop_at_end = false;
};

struct Decoded {
    bool ok = false;
    BigBuffer bytes;            // the output when ok, unless it stayed in lent storage
    bool in_lent = false;       // ok, and the output is the first lent_length bytes of the lent storage
    size_t lent_length = 0;
    // ok and in_lent, but only the text before `read` is decoded (into the
    // first lent_length bytes): the item at `read` did not fit in the lent
    // storage (see LentOutput::stop_at_end). The text from `read` on, decoded
    // as a text of its own, is the rest of the output, or its failure that
    // of the whole text.
    bool stopped = false;
    size_t read = 0;
    DecodeError error;          // the fault when not ok
};

// Decodes a UTF-8 text (the callers guarantee well-formed UTF-8). Whitespace
// anywhere is ignored. The output is a block from the C heap with room for at
// least one byte more than the output; a caller that needs it exact gives the
// rest back (BigBuffer::release_shrunk, in place). Throws std::bad_alloc when
// memory runs out; never fails in any other way.
Decoded decode_text(const uint8_t* text, size_t length);

// The same, with the output starting in lent storage (see LentOutput).
Decoded decode_text(const uint8_t* text, size_t length, LentOutput lent);

// decode_text without the diagnosis: a failure is ok = false alone, with no
// error described. The input need not be UTF-8: only the diagnosis reads it as
// UTF-8. For decode_latin1, which diagnoses a well-formed text itself.
Decoded decode_undiagnosed(const uint8_t* text, size_t length);
Decoded decode_undiagnosed(const uint8_t* text, size_t length, LentOutput lent);

// Internal steps, exposed for the tests.

// The decoder's output buffer: size() bytes of room at data(), either lent
// storage or a block of the decoder's own. Growing always lands in the block:
// the bytes written so far are kept (moved out of lent storage, or realloc'ed
// with the block) and the room beyond them is not cleared.
class DecodeOutput {
public:
    explicit DecodeOutput(size_t size);  // a block of the decoder's own
    explicit DecodeOutput(LentOutput lent);

    uint8_t* data() { return base_; }
    size_t size() const { return size_; }
    bool in_lent() const { return lent_; }
    // The output may not grow out of the lent storage (LentOutput::stop_at_end).
    bool stops_at_end() const { return stop_at_end_; }
    void let_grow() { stop_at_end_ = false; }
    BigBuffer& block() { return block_; }

    // Makes the room at least `size` bytes, keeping the first `keep`.
    void grow(size_t size, size_t keep);

private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    bool lent_ = false;
    bool stop_at_end_ = false;
    BigBuffer block_;
};

// Fast pass over a whitespace-free text into out, starting at position 0;
// out is grown by the decoder's rule. Returns false on any fault, without
// saying which; on success sets written to the number of bytes produced.
bool decode_core(const uint8_t* text, size_t length, DecodeOutput& out, size_t& written,
                 const kernels::Kernels& k = kernels::selected());

// The fast pass over the whole items at the start of a whitespace-free text
// that need not be the stream's end, into the `room` bytes at out: stops
// before the first item that the text holds only in part (a group cut short,
// a DP segment not all there, the final block), that does not fit in the
// room, or that does not decode. Returns the characters read, and sets
// written to the bytes they decode to.
size_t decode_whole_items(const uint8_t* text, size_t length, uint8_t* out, size_t room, size_t& written,
                          const kernels::Kernels& k = kernels::selected());

// decode_text on the kernel k instead of the selected one: the seam through
// which the tests and the benchmark run every kernel the CPU has.
Decoded decode_text_with(const kernels::Kernels& k, const uint8_t* text, size_t length);

// Reads the text as given (whitespace counted in offsets) and describes its
// first fault. Only meaningful after decode_core has failed.
DecodeError diagnose(const uint8_t* text, size_t length);

}  // namespace quorzan::codec
