// The public parallel encoder against the single-threaded encoder on inputs of
// megabytes, for thread counts that make two chunks, a leftover chunk of a few
// bytes, more chunks than threads and chunk sizes that are not multiples of 4.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "encode.hpp"
#include "inputs.hpp"
#include "parallel.hpp"
#include "parallel_internal.hpp"
#include "sink.hpp"

namespace {

using namespace quorzan;
using test::Bytes;
using test::Rng;

constexpr uint64_t MiB = 1048576;
constexpr uint64_t MAX_THREADS = std::numeric_limits<uint64_t>::max();

// What a caller does: inputs below PARALLEL_MIN_BYTES (or one thread) stay on
// the calling thread, everything else goes to encode_parallel, whose
// precondition is L >= PARALLEL_MIN_BYTES.
std::string encode_as_caller(const Bytes& input, uint64_t threads) {
    if (input.size() < codec::PARALLEL_MIN_BYTES || threads < 2) return test::canonical(input);
    const codec::ParallelEncoding got = codec::encode_parallel(input.data(), input.size(), threads);
    EXPECT_TRUE(got.ok()) << got.failure;
    return got.text;
}

// Each count also through the sink form, whose workers hand their text over
// in stretches instead of assembling it.
void expect_all_thread_counts(const Bytes& input, const std::vector<uint64_t>& thread_counts) {
    const std::string expected = test::canonical(input);
    for (uint64_t threads : thread_counts) {
        EXPECT_EQ(encode_as_caller(input, threads), expected) << "L=" << input.size() << " T=" << threads;
        const test::SunkText sunk = test::encode_through_sink(input.data(), input.size(), input.size(), threads, {});
        EXPECT_TRUE(sunk.failure.empty()) << sunk.failure;
        EXPECT_TRUE(sunk.covered_once) << "sink, L=" << input.size() << " T=" << threads;
        EXPECT_TRUE(sunk.text == expected) << "sink, L=" << input.size() << " T=" << threads;
        EXPECT_EQ(sunk.stop, input.size());
        // Each worker reports the input of its chunk but for a few KiB at
        // its start as read for the last time.
        EXPECT_TRUE(sunk.read_done_apart) << "L=" << input.size() << " T=" << threads;
        const size_t chunks = codec::chunk_starts(input.size(), threads, codec::MIN_CHUNK_BYTES).size();
        uint64_t reported = 0;
        for (const auto& [b, e] : sunk.read_done) reported += e - b;
        if (chunks >= 2) {
            EXPECT_GE(reported + 8192 * chunks, sunk.stop) << "L=" << input.size() << " T=" << threads;
        }
    }
}

// Overwrites the bytes around each chunk start of (L, T) with an item that
// reaches across it, cycling through the kinds and the offsets mod 4.
void straddle_chunk_starts(Rng& rng, Bytes& input, uint64_t threads) {
    const std::vector<uint64_t> starts =
        codec::chunk_starts(input.size(), threads, codec::MIN_CHUNK_BYTES);
    const test::Piece kinds[] = {test::Piece::fill, test::Piece::zeros, test::Piece::text,
                                 test::Piece::small_ints, test::Piece::random};
    for (size_t k = 1; k < starts.size(); ++k) {
        const test::Piece kind = kinds[k % std::size(kinds)];
        const uint64_t before = test::uniform(rng, 0, 40) + k % 4;
        uint64_t length = before + test::uniform(rng, 1, kind == test::Piece::zeros ? 30 : 3000);
        if (kind == test::Piece::random) length = before + 200000;  // a long data run
        Bytes piece;
        test::append_piece(rng, piece, kind, length);
        const uint64_t at = starts[k] - before;
        for (uint64_t i = 0; i < piece.size() && at + i < input.size(); ++i) input[at + i] = piece[i];
    }
}

TEST(Equivalence, AroundTheSplitThreshold) {
    Rng rng(11);
    const uint64_t thread_counts[] = {2, 3, 4, 8, 1000, MAX_THREADS};
    for (uint64_t length : {2097151u, 2097152u, 2097153u}) {
        Bytes input = test::mixed_input(rng, length, 64);
        straddle_chunk_starts(rng, input, 2);
        expect_all_thread_counts(input, {std::begin(thread_counts), std::end(thread_counts)});
        if (length < codec::PARALLEL_MIN_BYTES) {
            // Never split by a caller, but the chunking itself holds there too:
            // chunks of 1 MiB and 1 MiB - 1.
            const codec::ParallelEncoding got =
                codec::detail::encode_parallel_with(input.data(), input.size(), 2, {});
            EXPECT_EQ(got.text, test::canonical(input));
        }
    }
}

// No signal anywhere: each worker's only checkpoint is its chunk start. With
// N a multiple of 4 the pieces meet at the chunk starts; otherwise the calling
// thread re-encodes every later chunk. Same text either way.
TEST(Equivalence, SignalFreeInput) {
    Rng rng(12);
    const Bytes aligned = test::signal_free_input(rng, 4 * MiB);  // T=2: N = 2 MiB
    expect_all_thread_counts(aligned, {2, 4});
    const Bytes unaligned = test::signal_free_input(rng, 4 * MiB + 6);  // T=2: N = 2 MiB + 3
    expect_all_thread_counts(unaligned, {2, 3});
}

struct LargeCase {
    uint64_t length;
    uint64_t threads;  // the chunking the items are placed across
};

TEST(EquivalenceLarge, ItemsAcrossChunkStarts) {
    const LargeCase cases[] = {
        {10485763, 4},     // N = 2,621,440, last chunk 3 bytes
        {8388608, 3},      // N = 2,796,202, not a multiple of 4
        {6 * MiB + 6, 4},  // N = 1,572,865
        {8388608, 8},      // eight chunks of 1 MiB
    };
    Rng rng(13);
    for (const LargeCase& c : cases) {
        Bytes input = test::mixed_input(rng, c.length, 64);
        straddle_chunk_starts(rng, input, c.threads);
        expect_all_thread_counts(input, {c.threads, 2, 5, MAX_THREADS});
    }
}

TEST(EquivalenceLarge, UniformInputs) {
    // One byte value throughout: fill signals of 2048 bytes, whose boundaries
    // fall anywhere relative to the chunk starts.
    expect_all_thread_counts(Bytes(5 * MiB + 3, 0), {2, 3, 7});
    expect_all_thread_counts(Bytes(5 * MiB + 1, ' '), {2, 3, 7});
    // A tail signal every five bytes: a checkpoint every five bytes.
    Bytes tails;
    for (uint64_t i = 0; tails.size() < 3 * MiB; ++i)
        tails.insert(tails.end(), {0, 0, 0, static_cast<uint8_t>(i), 1});
    expect_all_thread_counts(tails, {2, 3, 4});
}

TEST(EquivalenceLarge, TextWhoseLastTrunkMovesDown) {
    // On text the last chunk's trunk is written above all the text that can
    // come before it and moved down in the second pass, every worker moving
    // its slices of it at once: text takes about one character per byte, so
    // the move goes down by a fifth of the chunk, many slices' worth. Lengths
    // L to L + 3, then a fill across the last chunk's start, which makes the
    // walk enter past the lanes and take the trunk from one of its recorded
    // decision points on.
    Rng rng(29);
    Bytes text;
    test::append_text(rng, text, 3 * MiB + 3);
    for (uint64_t extra = 0; extra < 4; ++extra)
        expect_all_thread_counts(Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(3 * MiB + extra)),
                                 {2, 3});
    for (uint64_t threads : {2, 3}) {
        Bytes input(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(3 * MiB));
        const uint64_t last = codec::chunk_starts(input.size(), threads, codec::MIN_CHUNK_BYTES).back();
        std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(last - 37), 100, uint8_t{'x'});
        expect_all_thread_counts(input, {threads});
    }
}

// One pool serves call after call, as the windows of a stream: thread
// counts that grow and shrink it, ranges that stop short of the input, the
// sink form and the form that assembles the text, each the text and stop of
// the single-threaded range encoding.
TEST(Equivalence, OnePoolForCallAfterCall) {
    Rng rng(31);
    Bytes input = test::mixed_input(rng, 6 * MiB + 5, 64);
    straddle_chunk_starts(rng, input, 3);
    codec::WorkerPool pool;
    const uint64_t thread_counts[] = {2, 5, 3, 2, MAX_THREADS, 4};
    for (size_t i = 0; i < std::size(thread_counts); ++i) {
        const uint64_t threads = thread_counts[i];
        const uint64_t end = i % 2 == 0 ? input.size() : input.size() - 4097 * i;
        const codec::RangeEncoding expected = codec::encode_range(input.data(), input.size(), 0, end, {}, false);
        SCOPED_TRACE(::testing::Message() << "T=" << threads << " end=" << end);
        const test::SunkText sunk = test::encode_through_sink(input.data(), input.size(), end, threads, {}, &pool);
        ASSERT_TRUE(sunk.failure.empty()) << sunk.failure;
        EXPECT_TRUE(sunk.covered_once);
        EXPECT_TRUE(sunk.read_done_apart);
        EXPECT_TRUE(sunk.text == expected.text);
        EXPECT_EQ(sunk.stop, expected.stop);
        const uint64_t room = codec::parallel_room(end);
        std::string out(room, '\0');
        const codec::ParallelWritten at =
            codec::encode_parallel_range_at(out.data(), room, input.data(), input.size(), end, threads, &pool);
        ASSERT_TRUE(at.failure.empty()) << at.failure;
        out.resize(at.chars);
        EXPECT_TRUE(out == expected.text);
        EXPECT_EQ(at.stop, expected.stop);
    }
}

}  // namespace
