// The failure paths: a thread that cannot be created, a worker that throws, a
// worker that runs out of memory. On each, every started worker must have
// ended before the call returns; the input is freed right after the call, so
// a worker still running would read freed memory (AddressSanitizer), and a
// worker never joined is a thread leak (ThreadSanitizer) and shows in the
// thread list of the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "inputs.hpp"
#include "parallel_internal.hpp"
#include "sink.hpp"

namespace {

using namespace quorzan;
using codec::detail::encode_parallel_with;
using codec::detail::ParallelSettings;
using codec::detail::WorkerFault;

constexpr uint64_t MiB = 1048576;

// Threads of this process. A sanitizer runtime may start a helper thread of
// its own when the first thread is created; one thread created and joined
// beforehand keeps that out of the comparison.
size_t thread_count() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it is down to `expected`, or after two seconds. A
// joined thread has ended its work when pthread_join returns (its last
// write, the one the join waits for, is the kernel's), but the kernel may
// list it under /proc/self/task a little longer while it takes the thread
// down; on a loaded machine that outlasted the call.
size_t settled_thread_count(size_t expected) {
    size_t n = thread_count();
    for (int i = 0; n > expected && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = thread_count();
    }
    return n;
}

// An input of eight 1 MiB chunks (T = 8), long enough that the workers are
// still encoding when the calling thread finds a failure.
std::unique_ptr<test::Bytes> eight_chunk_input() {
    static const test::Bytes generated = [] {
        test::Rng rng(21);
        return test::mixed_input(rng, 8 * MiB, 64);
    }();
    return std::make_unique<test::Bytes>(generated);
}

struct Outcome {
    bool threw_bad_alloc = false;
    codec::ParallelEncoding result;
};

// Runs one call, frees the input, and checks that no thread outlived the call.
Outcome run(const ParallelSettings& settings) {
    const size_t threads_before = thread_count();
    auto input = eight_chunk_input();
    Outcome outcome;
    try {
        outcome.result = encode_parallel_with(input->data(), input->size(), 8, settings);
    } catch (const std::bad_alloc&) {
        outcome.threw_bad_alloc = true;
    }
    input.reset();
    EXPECT_EQ(settled_thread_count(threads_before), threads_before) << "a worker outlived the call";
    return outcome;
}

struct SpawnCase {
    uint64_t failing_worker;
    int error;
    const char* message;
};

TEST(Failures, ThreadCannotBeCreated) {
    const SpawnCase cases[] = {
        {0, EAGAIN, "failed to spawn thread: Resource temporarily unavailable (os error 11)"},
        {3, EAGAIN, "failed to spawn thread: Resource temporarily unavailable (os error 11)"},
        {7, ENOMEM, "failed to spawn thread: Cannot allocate memory (os error 12)"},
        {5, EPERM, "failed to spawn thread: Operation not permitted (os error 1)"},
    };
    for (const SpawnCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "worker " << c.failing_worker);
        ParallelSettings settings;
        settings.spawn_failure_at = c.failing_worker;
        settings.spawn_errno = c.error;
        const Outcome got = run(settings);
        ASSERT_FALSE(got.threw_bad_alloc);
        EXPECT_FALSE(got.result.ok());
        EXPECT_EQ(got.result.failure, c.message);
        EXPECT_TRUE(got.result.text.empty());
    }
}

struct WorkerCase {
    uint64_t failing_worker;
    WorkerFault fault;
    std::optional<std::string> message;  // none: the call throws std::bad_alloc
};

TEST(Failures, WorkerThrows) {
    const WorkerCase cases[] = {
        {0, WorkerFault::internal_error, "worker panicked: injected worker fault"},
        {4, WorkerFault::internal_error, "worker panicked: injected worker fault"},
        {7, WorkerFault::foreign, "worker panicked: unknown exception"},
        {0, WorkerFault::out_of_memory, std::nullopt},
        {6, WorkerFault::out_of_memory, std::nullopt},
    };
    for (const WorkerCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "worker " << c.failing_worker);
        ParallelSettings settings;
        settings.worker_failure_at = c.failing_worker;
        settings.worker_fault = c.fault;
        const Outcome got = run(settings);
        if (!c.message) {
            EXPECT_TRUE(got.threw_bad_alloc);
            continue;
        }
        ASSERT_FALSE(got.threw_bad_alloc);
        EXPECT_EQ(got.result.failure, *c.message);
        EXPECT_TRUE(got.result.text.empty());
    }
}

// A creation failure is found before any worker is joined, so it is the
// failure reported even when a worker started earlier fails as well.
TEST(Failures, SpawnFailureReportedBeforeWorkerFailure) {
    ParallelSettings settings;
    settings.spawn_failure_at = 5;
    settings.worker_failure_at = 2;
    const Outcome got = run(settings);
    ASSERT_FALSE(got.threw_bad_alloc);
    EXPECT_EQ(got.result.failure,
              "failed to spawn thread: Resource temporarily unavailable (os error 11)");
}

// The same failures in the second pass, where the workers write into the
// output: the call fails the same way, and nothing outlives it.
TEST(Failures, SecondPass) {
    {
        ParallelSettings settings;
        settings.fault_pass = 2;
        settings.spawn_failure_at = 4;
        const Outcome got = run(settings);
        ASSERT_FALSE(got.threw_bad_alloc);
        EXPECT_EQ(got.result.failure,
                  "failed to spawn thread: Resource temporarily unavailable (os error 11)");
        EXPECT_TRUE(got.result.text.empty());
    }
    {
        ParallelSettings settings;
        settings.fault_pass = 2;
        settings.worker_failure_at = 3;
        const Outcome got = run(settings);
        ASSERT_FALSE(got.threw_bad_alloc);
        EXPECT_EQ(got.result.failure, "worker panicked: injected worker fault");
        EXPECT_TRUE(got.result.text.empty());
    }
    {
        ParallelSettings settings;
        settings.fault_pass = 2;
        settings.worker_failure_at = 7;
        settings.worker_fault = WorkerFault::out_of_memory;
        EXPECT_TRUE(run(settings).threw_bad_alloc);
    }
}

// Without injected faults the same call succeeds and matches the
// single-threaded encoding: the seams are inert when not asked for.
TEST(Failures, NoFaultNoFailure) {
    const auto input = eight_chunk_input();
    const Outcome got = run({});
    ASSERT_FALSE(got.threw_bad_alloc);
    ASSERT_TRUE(got.result.ok()) << got.result.failure;
    EXPECT_EQ(got.result.text, test::canonical(*input));
}

// With a pool, a thread that cannot be started and a worker that fails (one
// on a pool thread, one on the calling thread, which takes the last chunk)
// are reported as without one; the next call on the same pool gives the
// whole text, and the pool's threads end with it.
TEST(Failures, PoolServesTheCallAfterAFailure) {
    const size_t threads_before = thread_count();
    const auto input = eight_chunk_input();
    const std::string expected = test::canonical(*input);
    struct PoolCase {
        int pass;
        uint64_t spawn_failure_at;
        uint64_t worker_failure_at;
        WorkerFault fault;
        std::optional<std::string> message;  // none: the call throws std::bad_alloc
    };
    const PoolCase cases[] = {
        {1, 3, codec::detail::NO_WORKER, WorkerFault::internal_error,
         "failed to spawn thread: Resource temporarily unavailable (os error 11)"},
        {1, codec::detail::NO_WORKER, 2, WorkerFault::internal_error, "worker panicked: injected worker fault"},
        {2, codec::detail::NO_WORKER, 7, WorkerFault::foreign, "worker panicked: unknown exception"},
        {2, codec::detail::NO_WORKER, 5, WorkerFault::out_of_memory, std::nullopt},
    };
    {
        codec::WorkerPool pool;
        for (const PoolCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << "pass " << c.pass << " spawn " << c.spawn_failure_at << " worker "
                                              << c.worker_failure_at);
            ParallelSettings settings;
            settings.fault_pass = c.pass;
            settings.spawn_failure_at = c.spawn_failure_at;
            settings.worker_failure_at = c.worker_failure_at;
            settings.worker_fault = c.fault;
            bool threw_bad_alloc = false;
            try {
                const test::SunkText got =
                    test::encode_through_sink(input->data(), input->size(), input->size(), 8, settings, &pool);
                EXPECT_EQ(got.failure, c.message.value_or("(no failure)"));
            } catch (const std::bad_alloc&) {
                threw_bad_alloc = true;
            }
            EXPECT_EQ(threw_bad_alloc, !c.message.has_value());
            const test::SunkText again =
                test::encode_through_sink(input->data(), input->size(), input->size(), 8, {}, &pool);
            EXPECT_TRUE(again.failure.empty()) << again.failure;
            EXPECT_TRUE(again.text == expected);
        }
    }
    EXPECT_EQ(settled_thread_count(threads_before), threads_before) << "a pool thread outlived the pool";
}

}  // namespace
