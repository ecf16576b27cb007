// Whitespace compaction's lines taken whole, shared by the kernels that
// compact a step at a time (scalar, AVX2): each includes this header after
// defining QUORZAN_KERNEL_TARGET (see item_walk.hpp) and keeps a LineMode
// beside its steps.
//
// A wrapped text's lines have one width and one end. The steps report each
// line end they meet; once two lines in a row have the same width (at least
// the kernel's step) and the same end, the lines are taken whole: each
// line's bytes stored a chunk at a time (the last chunk overlapping), tested
// on the way, and its end checked to be whitespace, so that a wrapped text
// goes a line per few instructions and a predictable branch. A line that is
// not like the others goes back to the steps, from its start.
#pragma once

#ifndef QUORZAN_KERNEL_TARGET
#error "a kernel file defines its target attribute first"
#endif

#include <cstddef>
#include <cstdint>

#include "alphabet.hpp"

namespace quorzan::codec::kernels {
namespace {

// The lines taken whole ask for the text this far ahead: without it each
// line's first load waited on memory (random bytes' text in lines of 76,
// decode: AVX2 3653 MB/s against 3299, scalar 2088 against 2034).
inline constexpr size_t LINE_PREFETCH_BYTES = 1024;

// The lines the steps have met and, once two in a row agree, the lines
// taken whole.
struct LineMode {
    size_t width = 0, end = 0;                            // the lines taken whole (width 0: none)
    size_t line_start = 0, last_width = 0, last_end = 0;  // the line the steps met last

    // The steps met a line end of `e` whitespace bytes at `at`; lines
    // narrower than min_width stay with the steps.
    void line_end(size_t at, size_t e, size_t min_width) {
        const size_t line = at - line_start;
        if (line >= min_width && line == last_width && e == last_end) {
            width = line;
            end = e;
        }
        last_width = line;
        last_end = e;
        line_start = at + e;
    }

    // The steps met something other than a line end.
    void other() { last_width = 0; }
};

// Takes the line at i whole, when lines are taken whole and it is like
// them, Steps::CHUNK bytes at a time: steps.copy_testing(s, o) stores the
// CHUNK bytes at s at o and returns nonzero when one of them may be
// whitespace. Moves i past the line and its end and k past its bytes; false
// when the lines are not taken whole, when this one is not like them (then
// no more are taken, and the steps go on from its start), or when it may
// not lie whole before n (the steps go on).
template <typename Steps>
QUORZAN_KERNEL_TARGET inline bool take_line(const Steps& steps, LineMode& m, const uint8_t* text, size_t n,
                                            size_t& i, uint8_t* out, size_t& k) {
    constexpr size_t CHUNK = Steps::CHUNK;
    const size_t width = m.width;
    if (width == 0 || i + width + m.end > n) return false;
    __builtin_prefetch(text + i + LINE_PREFETCH_BYTES);
    uint64_t inside = 0;
    for (size_t o = 0; o + CHUNK < width; o += CHUNK) inside |= steps.copy_testing(text + i + o, out + k + o);
    inside |= steps.copy_testing(text + i + width - CHUNK, out + k + width - CHUNK);
    if (inside == 0 && is_whitespace(text[i + width]) && (m.end == 1 || is_whitespace(text[i + width + 1]))) {
        k += width;
        i += width + m.end;
        return true;
    }
    m.width = 0;
    m.line_start = i;
    m.last_width = 0;
    return false;
}

}  // namespace
}  // namespace quorzan::codec::kernels
