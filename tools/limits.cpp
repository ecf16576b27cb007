#include "limits.hpp"

namespace quorzan::tool {

// Encoding windows: 16 MiB with two threads or more (measured on two
// processors, 1 GiB of random bytes: 0.45-0.59 s against 0.46-0.59 s with 8
// MiB, the parallel encoder's workers waiting for each other half as often),
// 4 MiB on one thread, whose text is then wrapped while it is still in the
// cache (0.50 s against 0.52-0.58 s with 8 MiB and 0.56-0.62 s with 16).
//
// Peak memory, measured on 1 GiB of random bytes and on text, 1 to 8 threads,
// from a file and from a pipe: 21 to 104 MiB of RSS to encode (the mapped
// pages of two windows or two read buffers, the window's text, the parallel
// encoder's room, the block of lines its workers write or the line block,
// and the hold; 104 MiB from a pipe of text on 8 threads), 14 to 24 MiB to decode or
// check (the mapped pages of two 4 MiB windows, a read, its whitespace-free
// copy, the output budget and the hold; 53 MiB on a text with a space after
// every character, whose anchors take 16 bytes per character read): under
// 128 MiB either way, whatever the input's size.
StreamLimits stream_limits() {
    return {
        .encode_window = uint64_t{16} << 20,
        .decode_read = uint64_t{1} << 20,
        .decode_budget = uint64_t{4} << 20,
        .hold = uint64_t{8} << 20,
        .encode_window_one_thread = uint64_t{4} << 20,
    };
}

}  // namespace quorzan::tool
