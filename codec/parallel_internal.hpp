// The parallel encoder's internal entry point and steps, for the tests, the
// fuzz target and the benchmark.
//
// encode_parallel is encode_parallel_with(input, length, threads, {}): a chunk
// lower bound of MIN_CHUNK_BYTES and the usual stretch and checkpoint sizes.
// The tests lower the bound (and the sizes) to a few bytes so that chunk
// starts fall inside and at the edges of every kind of item on small inputs.
//
// The fault seams (a thread that cannot be created, a worker that throws)
// exist only in the test build of the parallel encoder, which compiles it with
// QUORZAN_PARALLEL_FAULT_SEAMS; the shipped libraries have neither the fields
// nor the code that reads them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>

#include "kernels/kernels.hpp"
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

    // The second pass walks a chunk's phase-dependent part in stretches of
    // this many input bytes at most (0 is taken as 1).
    uint64_t prefix_stretch = 65536;

    // A chunk's shared text records its decision points over this many bytes
    // from where it begins (0 is taken as 1).
    uint64_t checkpoint_span = 65536;

    // Once the phase walks have met, the one walk left goes on deciding only
    // (its text written by the second pass) until this many bytes of the
    // chunk lie outside the signal-free stretches found; the chunk's shared
    // text begins there (0: where the walks meet).
    uint64_t dense_bytes = 4096;

    // The last chunk's trunk is moved to its place by every worker at once
    // when each one's slice of every block of the move has at least this
    // many characters, else by one worker (0 is taken as 1).
    uint64_t move_slice_min = 65536;

#if defined(QUORZAN_PARALLEL_FAULT_SEAMS)
    // In pass `fault_pass` (1 or 2), creating the thread of worker
    // `spawn_failure_at` fails with `spawn_errno` instead of calling
    // pthread_create, and worker `worker_failure_at` throws `worker_fault`
    // after its work.
    int fault_pass = 1;
    uint64_t spawn_failure_at = NO_WORKER;
    int spawn_errno = EAGAIN;
    uint64_t worker_failure_at = NO_WORKER;
    WorkerFault worker_fault = WorkerFault::internal_error;
#endif
};

// Chunks, workers and assembly exactly as encode_parallel, for any length and
// any thread count (0 is taken as 1).
ParallelEncoding encode_parallel_with(const uint8_t* input, uint64_t length, uint64_t threads,
                                      const ParallelSettings& settings);

// encode_parallel_range with the settings above.
ParallelEncoding encode_parallel_range_with(const uint8_t* input, uint64_t length, uint64_t end,
                                            uint64_t threads, const ParallelSettings& settings);

// encode_parallel_range_to with the settings above.
ParallelWritten encode_parallel_range_to_with(const TextSink& sink, char* out, uint64_t room, const uint8_t* input,
                                              uint64_t length, uint64_t end, uint64_t threads,
                                              const ParallelSettings& settings, WorkerPool* pool = nullptr);

// The first position q in [from, to) at which a signal item could begin
// whatever the group phase of the walk that reaches it: three zero bytes at q
// or at q + 2 (a tail), five equal bytes at q (a fill), twenty text bytes at
// q (a DP segment). Positions within 20 bytes of the end are all taken as
// possible (the near-end rules differ). Returns max(from, min(to, L - 20)) when
// no position below that qualifies. Over [from, result) every walk, at every
// phase, chooses data groups only.
uint64_t next_possible_signal(const uint8_t* input, uint64_t length, uint64_t from, uint64_t to);

// next_possible_signal on the kernel k instead of the selected one: the seam
// through which the tests and the benchmark run every kernel the CPU has.
uint64_t next_possible_signal_with(const kernels::Kernels& k, const uint8_t* input, uint64_t length,
                                   uint64_t from, uint64_t to);

}  // namespace quorzan::codec::detail
