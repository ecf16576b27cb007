#include "limits.hpp"

namespace quorzan::tool {

// Peak memory is about encode_window plus its text (five characters per four
// bytes) plus hold when encoding, and decode_read (with its compacted copy)
// plus decode_budget plus hold when decoding: well under 128 MiB either way.
StreamLimits stream_limits() {
    return {
        .encode_window = uint64_t{16} << 20,
        .decode_read = uint64_t{1} << 20,
        .decode_budget = uint64_t{4} << 20,
        .hold = uint64_t{8} << 20,
    };
}

}  // namespace quorzan::tool
