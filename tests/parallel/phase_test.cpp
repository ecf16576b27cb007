// The cases the two-pass design turns on, on inputs of a few KiB with a small
// chunk bound: the group phase at a chunk start set by a signal far before it
// (and shifted again inside a chunk), signal-free stretches across several
// chunks, a signal item reaching more than three bytes into a chunk (the
// canonical walk enters beyond the four phase lanes, and may or may not meet
// the chunk's trunk), inputs dense in signals, and the range form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "inputs.hpp"
#include "parallel_internal.hpp"

namespace {

using namespace quorzan;
using codec::detail::encode_parallel_range_with;
using codec::detail::encode_parallel_with;
using codec::detail::ParallelSettings;
using test::Bytes;
using test::Rng;

constexpr uint64_t MAX_THREADS = std::numeric_limits<uint64_t>::max();

// The trunk begins where the lanes meet (dense_bytes 0), or once an eighth
// of a chunk lies outside the signal-free stretches.
ParallelSettings small_chunks(uint64_t bound, uint64_t dense_bytes = 0) {
    ParallelSettings s;
    s.min_chunk = bound;
    s.prefix_stretch = 97;  // several stretches per prefix, ending anywhere
    s.checkpoint_span = 300;
    s.dense_bytes = dense_bytes;
    s.move_slice_min = 5;  // the last trunk moved in slices by every worker
    return s;
}

void expect_equal_for_bounds(const Bytes& input, std::initializer_list<uint64_t> bounds) {
    const std::string expected = test::canonical(input);
    for (uint64_t bound : bounds) {
        for (uint64_t threads : {uint64_t{2}, MAX_THREADS}) {
            for (uint64_t dense_bytes : {uint64_t{0}, bound / 8}) {
                const codec::ParallelEncoding got =
                    encode_parallel_with(input.data(), input.size(), threads, small_chunks(bound, dense_bytes));
                ASSERT_TRUE(got.ok()) << got.failure;
                ASSERT_EQ(got.text, expected) << "L=" << input.size() << " bound=" << bound << " T=" << threads
                                              << " dense_bytes=" << dense_bytes;
                ASSERT_EQ(got.stop, input.size());
            }
        }
    }
}

// A zero run of `zeros` bytes at `at` in signal-free bytes: its tail or fill
// signal moves the group phase of everything after it.
Bytes shifted(Rng& rng, uint64_t length, uint64_t at, uint64_t zeros) {
    Bytes b = test::signal_free_input(rng, length);
    std::fill_n(b.begin() + static_cast<long>(at), std::min(zeros, length - at), 0);
    return b;
}

TEST(Phases, ShiftAtAndAroundChunkStarts) {
    Rng rng(41);
    // With a bound of 1000 the chunk starts of T = MAX are 1000, 2000, ...
    for (uint64_t length : {4000u, 4001u, 4002u, 4003u}) {
        for (uint64_t at : {5u, 995u, 997u, 998u, 999u, 1000u, 1001u, 1002u, 1003u, 1004u, 1500u, 2999u}) {
            for (uint64_t zeros : {3u, 5u, 9u, 40u}) {
                SCOPED_TRACE(::testing::Message() << "zeros " << zeros << " at " << at);
                expect_equal_for_bounds(shifted(rng, length, at, zeros), {1000, 999, 1001});
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Several shifts, some in the same chunk, with long signal-free stretches
// between them crossing several chunks.
TEST(Phases, SignalFreeStretchesAcrossChunks) {
    Rng rng(42);
    for (int i = 0; i < 60; ++i) {
        const uint64_t length = test::uniform(rng, 2000, 9000);
        Bytes b = test::signal_free_input(rng, length);
        const uint64_t shifts = test::uniform(rng, 0, 4);
        for (uint64_t s = 0; s < shifts; ++s) {
            const uint64_t at = test::uniform(rng, 0, length - 40);
            std::fill_n(b.begin() + static_cast<long>(at), test::uniform(rng, 3, 12), 0);
        }
        SCOPED_TRACE(::testing::Message() << "input " << i);
        expect_equal_for_bounds(b, {300, 301, 302, 303, 1024});
        if (HasFatalFailure()) return;
    }
}

// Text, a fill or a zero run reaching across a chunk start by more than three
// bytes, followed by signal-free bytes (the walk from the canonical entry
// never meets the lanes' trunk) or by more text (it does).
TEST(Phases, EntryBeyondTheLanes) {
    Rng rng(43);
    const test::Piece kinds[] = {test::Piece::text, test::Piece::fill, test::Piece::zeros};
    for (test::Piece kind : kinds) {
        for (uint64_t before = 0; before < 40; before += 3) {
            for (bool text_after : {false, true}) {
                Bytes b = test::signal_free_input(rng, 1000 - before);
                test::append_piece(rng, b, kind, before + test::uniform(rng, 4, 2500));
                if (text_after) test::append_piece(rng, b, test::Piece::text, 3000);
                Bytes tail = test::signal_free_input(rng, 2000);
                b.insert(b.end(), tail.begin(), tail.end());
                SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " before " << before);
                expect_equal_for_bounds(b, {1000, 1001, 1002, 1003});
                if (HasFatalFailure()) return;
            }
        }
    }
}

// A signal every few bytes: every lane decides every item, and the trunk's
// recorded decision points stop after its first stretch.
TEST(Phases, DenseSignals) {
    Bytes tails;
    for (uint64_t i = 0; tails.size() < 20000; ++i)
        tails.insert(tails.end(), {0, 0, 0, static_cast<uint8_t>(i), 1});
    expect_equal_for_bounds(tails, {997, 1000, 4096});
    Bytes fills;
    for (uint64_t i = 0; fills.size() < 20000; ++i) fills.insert(fills.end(), 5 + i % 7, static_cast<uint8_t>(i));
    expect_equal_for_bounds(fills, {997, 1000, 4096});
    expect_equal_for_bounds(Bytes(50000, 0x41), {997, 1000, 4096, 10000});
}

// The range form: the text and stop of encode_range(0, end) for every kind of
// end, a decision point, inside a data run, inside a signal item, L.
TEST(Phases, RangeForm) {
    Rng rng(44);
    for (int i = 0; i < 40; ++i) {
        const Bytes input = test::mixed_input(rng, test::uniform(rng, 0, 3000), 1);
        const uint64_t L = input.size();
        for (int j = 0; j < 8; ++j) {
            const uint64_t end = j == 0 ? L : test::uniform(rng, 0, L);
            const codec::RangeEncoding expected = codec::encode_range(input.data(), L, 0, end, {}, false);
            for (uint64_t bound : {37u, 300u, 1000u}) {
                const codec::ParallelEncoding got =
                    encode_parallel_range_with(input.data(), L, end, MAX_THREADS, small_chunks(bound, j % 2 * bound / 8));
                ASSERT_TRUE(got.ok()) << got.failure;
                ASSERT_EQ(got.text, expected.text) << "L=" << L << " end=" << end << " bound=" << bound;
                ASSERT_EQ(got.stop, expected.stop) << "L=" << L << " end=" << end << " bound=" << bound;
            }
        }
    }
}

}  // namespace
