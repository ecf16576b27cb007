// The parallel encoder's internal entry point, for the tests.
//
// encode_parallel is encode_parallel_with(input, length, threads, {}): a chunk
// lower bound of MIN_CHUNK_BYTES, every thread created, no worker disturbed.
// The tests lower the bound (and the first gap stretch) to a few bytes so that
// the stitching can be checked on small inputs, and inject the two failures the encoder must
// survive: a thread that cannot be created and a worker that throws. These are
// arguments of one call, never process-wide switches.
#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>

#include "parallel.hpp"

namespace quorzan::codec::detail {

inline constexpr uint64_t NO_WORKER = std::numeric_limits<uint64_t>::max();

// What an injected worker fault throws from inside the worker.
enum class WorkerFault : uint8_t {
    internal_error,  // codec::InternalError, a broken invariant
    out_of_memory,   // std::bad_alloc
    foreign,         // an exception not derived from std::exception
};

struct ParallelSettings {
    uint64_t min_chunk = MIN_CHUNK_BYTES;  // lower bound of the chunk size (0 is taken as 1)

    // Where the calling thread must encode from the canonical position to the
    // point where it meets a worker's text, it does so in stretches of this
    // many bytes, doubling (0 is taken as 1).
    uint64_t first_gap_stretch = 65536;

    // Workers record their decision points over this many bytes from their
    // chunk start (0 is taken as 1).
    uint64_t checkpoint_span = MIN_CHUNK_BYTES;

    // Creating the thread of worker `spawn_failure_at` fails with `spawn_errno`
    // instead of calling pthread_create.
    uint64_t spawn_failure_at = NO_WORKER;
    int spawn_errno = EAGAIN;

    // Worker `worker_failure_at` throws `worker_fault` after encoding its chunk.
    uint64_t worker_failure_at = NO_WORKER;
    WorkerFault worker_fault = WorkerFault::internal_error;
};

// Chunks, workers and stitching exactly as encode_parallel, for any length
// and any thread count (0 is taken as 1).
ParallelEncoding encode_parallel_with(const uint8_t* input, uint64_t length, uint64_t threads,
                                      const ParallelSettings& settings);

}  // namespace quorzan::codec::detail
