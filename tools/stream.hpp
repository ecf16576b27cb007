// Encoding and decoding a file descriptor as a stream, in memory bounded by
// StreamLimits whatever the input's size. The output is byte for byte what
// encoding or decoding the whole input at once gives.
#pragma once

#include <cstdint>
#include <string>

#include "decode.hpp"
#include "limits.hpp"
#include "output.hpp"

namespace quorzan::tool {

struct StreamResult {
    enum class Status { ok, read_error, write_error, decode_error, not_canonical };
    Status status = Status::ok;
    int err = 0;                // read_error, write_error: the errno
    codec::DecodeError error;   // decode_error: offsets are offsets in the input
    uint64_t difference = 0;    // not_canonical: input offset of the first difference
};

// Encodes fd to its end into out, on up to `threads` threads (0: one per
// processor online). A regular file is read through a mapping.
StreamResult encode_stream(int fd, WrappedText& out, uint64_t threads, const StreamLimits& limits);

// Decodes fd to its end into out. Whitespace anywhere is ignored, as are
// window boundaries. A regular file is read through a mapping, its next
// window mapped on another thread meanwhile when `threads` (0: one per
// processor online) is two or more. The input is read as UTF-8 when the whole of it is UTF-8
// and as Latin-1 otherwise; that only decides which character an error
// message quotes, and the rest of the input is read to find out only when it
// matters.
StreamResult decode_stream(int fd, Output& out, const StreamLimits& limits, uint64_t threads = 1);

// Decodes fd to its end, as decode_stream does but writing nothing, and
// tells whether the input is the canonical text of the bytes it decodes to,
// whitespace ignored: not_canonical, with the input offset (whitespace
// counted) of the first character that differs from the canonical text, or
// the input's length when the input stops where the canonical text goes on.
// A malformed input is a decode_error, wherever the first difference lies.
StreamResult check_stream(int fd, const StreamLimits& limits, uint64_t threads = 1);

}  // namespace quorzan::tool
