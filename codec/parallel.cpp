// Placeholder until the parallel encoder lands: encodes on the calling thread.
#include "parallel.hpp"

#include <span>

#include "encode.hpp"

namespace quorzan::codec {

ParallelEncoding encode_parallel(const uint8_t* input, uint64_t length, uint64_t) {
    return {encode(input, length), {}};
}

std::vector<uint64_t> chunk_starts(uint64_t length, uint64_t threads, uint64_t min_chunk) {
    uint64_t n = length / threads;
    if (n < min_chunk) n = min_chunk;
    std::vector<uint64_t> starts;
    for (uint64_t s = 0; s < length; s += n) starts.push_back(s);
    return starts;
}

}  // namespace quorzan::codec
