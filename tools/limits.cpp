#include "limits.hpp"

namespace quorzan::tool {

// Peak memory, measured on 1 GiB of random bytes and on text, 1 to 8 threads,
// from a file and from a pipe: 31 to 60 MiB of RSS to encode (the mapped
// pages of two windows or two read buffers, the window's text, the parallel
// encoder's room, the line block and the hold), 14 to 24 MiB to decode or
// check (the mapped pages of two 4 MiB windows, a read, its whitespace-free
// copy, the output budget and the hold; 53 MiB on a text with a space after
// every character, whose anchors take 16 bytes per character read): under
// 128 MiB either way, whatever the input's size.
StreamLimits stream_limits() {
    return {
        .encode_window = uint64_t{8} << 20,
        .decode_read = uint64_t{1} << 20,
        .decode_budget = uint64_t{4} << 20,
        .hold = uint64_t{8} << 20,
    };
}

}  // namespace quorzan::tool
