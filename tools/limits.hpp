// The sizes that bound the tool's memory. The shipped tool takes them from
// limits.cpp; the tests link a second build of the tool with small ones, so
// that items and faults fall across window boundaries on inputs of a few
// kilobytes.
#pragma once

#include <cstdint>

namespace quorzan::tool {

struct StreamLimits {
    uint64_t encode_window;  // input bytes held per encoding step (more than 4,096)
    uint64_t decode_read;    // input bytes read per decoding step (at least 1)
    uint64_t decode_budget;  // output bytes per decoding call (at least 2,048)
    uint64_t hold;           // output held back before the first write to standard output
    uint64_t encode_window_one_thread = 0;  // encode_window when encoding on one thread (0: the same)
};

StreamLimits stream_limits();

}  // namespace quorzan::tool
