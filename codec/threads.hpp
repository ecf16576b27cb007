// How many threads an encoding runs on, and the one place that picks between
// the calling thread and the parallel encoder. The Python module, the C
// exports' callers and the command-line tool all come through here.
#pragma once

#include <cstdint>

#include "parallel.hpp"

namespace quorzan::codec {

// The thread count a call asking for `requested` threads gets: 0 means one
// per processor online (1 when the system cannot tell); any other count is
// used as it is, however large.
uint64_t resolve_thread_count(uint64_t requested);

// True when an encoding of `length` bytes asked to run on `requested`
// threads runs on the calling thread (encode_to_block's road): inputs below
// PARALLEL_MIN_BYTES, and every input when the count resolves to 1.
bool encodes_on_calling_thread(uint64_t length, uint64_t requested);

// The canonical encoding of the whole input on up to `requested` threads
// (0: one per processor online), written at out, which has room for
// parallel_room(length) characters (see encode_parallel_at). Inputs below
// PARALLEL_MIN_BYTES, and every input when the count resolves to 1, are
// encoded on the calling thread; the text is the same either way. Fails
// only as encode_parallel does.
ParallelWritten encode_on_threads_at(char* out, uint64_t room, const uint8_t* input, uint64_t length,
                                     uint64_t requested);

}  // namespace quorzan::codec
