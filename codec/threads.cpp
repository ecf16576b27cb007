/*
 * Picks the single-threaded or the parallel encoder from the input length and the resolved thread
 * count.
 */
#include "threads.hpp"

#include <unistd.h>

#include "encode_internal.hpp"

namespace quorzan::codec {

uint64_t resolve_thread_count(uint64_t requested) {
    if (requested != 0) return requested;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which the cast alone would turn into a huge count.
    return online > 0 ? static_cast<uint64_t>(online) : 1;
}

bool encodes_on_calling_thread(uint64_t length, uint64_t requested) {
    return length < PARALLEL_MIN_BYTES || resolve_thread_count(requested) < 2;
}

ParallelWritten encode_on_threads_at(char* out, uint64_t room, const uint8_t* input, uint64_t length,
                                     uint64_t requested) {
    if (encodes_on_calling_thread(length, requested)) {
        const detail::RangeWritten r = detail::encode_range_at(out, room, input, length, 0, length, false);
        return {r.chars, {}, r.stop};
    }
    // With 0 requested, the processors are counted again here and may differ from the count just
    // tested; encode_parallel_at takes any count.
    return encode_parallel_at(out, room, input, length, resolve_thread_count(requested));
}

}  // namespace quorzan::codec
