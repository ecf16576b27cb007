// Stream limits for the test build of the tool: windows of a few kilobytes
// and reads of a few bytes, so that the command-line tests put items and
// faults across window boundaries with small inputs. The hold stays large
// enough that the usual tests see all-or-nothing output.
#include "limits.hpp"

namespace quorzan::tool {

StreamLimits stream_limits() {
    return {
        .encode_window = 4097,  // the smallest window: 2 * 2048 + 1
        .decode_read = 61,
        .decode_budget = 2048,
        .hold = uint64_t{1} << 20,
    };
}

}  // namespace quorzan::tool
