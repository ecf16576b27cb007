// The stitching, on many small generated inputs: with a chunk lower bound of a
// few bytes, chunk starts fall inside and at the edges of fill runs, tail
// signals, DP segments and data groups, and every stitching case occurs
// (worker text kept whole, kept from a checkpoint, re-encoded gap in one or
// several stretches, worker already covered).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "encode.hpp"
#include "inputs.hpp"
#include "parallel_internal.hpp"
#include "sink.hpp"

namespace {

using namespace quorzan;
using codec::detail::encode_parallel_with;
using codec::detail::ParallelSettings;
using test::Bytes;
using test::Rng;

constexpr uint64_t MAX_THREADS = std::numeric_limits<uint64_t>::max();

// Every chunk lower bound from 1 to 64 with each thread count; a chunk table
// that an earlier combination already produced for this input is skipped.
// Each chunking also hands its text to a sink, for the whole input and for a
// range that ends inside it.
void check_all_chunkings(const Bytes& input, const std::vector<uint64_t>& thread_counts) {
    const std::string expected = test::canonical(input);
    const uint64_t part_end = input.size() / 3 * 2 + 1;
    const codec::RangeEncoding part =
        codec::encode_range(input.data(), input.size(), 0, std::min<uint64_t>(part_end, input.size()), {}, false);
    std::set<std::vector<uint64_t>> seen;
    for (uint64_t threads : thread_counts) {
        for (uint64_t bound = 1; bound <= 64; ++bound) {
            if (!seen.insert(codec::chunk_starts(input.size(), threads, bound)).second) continue;
            ParallelSettings settings;
            settings.min_chunk = bound;
            // Prefixes written in stretches of a few bytes for some bounds.
            if (bound % 3 != 0) settings.prefix_stretch = bound % 5;
            // Decision points recorded over part of each trunk only for others.
            if (bound % 2 == 0) settings.checkpoint_span = bound / 4;
            // The trunk beginning where the lanes meet, a little after, or
            // (the default, for chunks this small) never.
            if (bound % 5 != 4) settings.dense_bytes = bound % 5 * bound / 8;
            // The last chunk's trunk moved by every worker in slices of a few
            // characters, or by one.
            settings.move_slice_min = bound % 7;
            const codec::ParallelEncoding got =
                encode_parallel_with(input.data(), input.size(), threads, settings);
            ASSERT_TRUE(got.ok()) << got.failure;
            ASSERT_EQ(got.text, expected) << "T=" << threads << " bound=" << bound;
            for (const uint64_t end : {static_cast<uint64_t>(input.size()), part_end}) {
                const test::SunkText sunk = test::encode_through_sink(input.data(), input.size(),
                                                                      std::min<uint64_t>(end, input.size()), threads,
                                                                      settings);
                ASSERT_TRUE(sunk.failure.empty()) << sunk.failure;
                ASSERT_TRUE(sunk.covered_once) << "sink, T=" << threads << " bound=" << bound << " end=" << end;
                ASSERT_TRUE(sunk.read_done_apart) << "sink, T=" << threads << " bound=" << bound << " end=" << end;
                ASSERT_EQ(sunk.text, end == part_end ? part.text : expected)
                    << "sink, T=" << threads << " bound=" << bound << " end=" << end;
                ASSERT_EQ(sunk.chars, sunk.text.size());
                ASSERT_EQ(sunk.stop, end == part_end ? part.stop : input.size());
            }
        }
    }
}

// The inputs of one seed, made in turn; a shard checks every shards-th of
// them (the sweeps are split so that ctest runs their parts side by side).
void sweep(uint64_t seed, int inputs, uint64_t max_length, int shard = 0, int shards = 1) {
    Rng rng(seed);
    for (int i = 0; i < inputs; ++i) {
        const uint64_t length = test::uniform(rng, 0, max_length);
        const Bytes input = test::mixed_input(rng, length, 1);
        if (i % shards != shard) continue;
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " input " << i << " L=" << length);
        // MAX_THREADS makes the chunk size equal the bound.
        check_all_chunkings(input, {2, 3, 7, MAX_THREADS});
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Hand-made inputs with one item of each kind across the first chunk starts.
TEST(Stitching, ItemsAcrossChunkStarts) {
    Rng rng(7);
    std::vector<Bytes> inputs;
    const test::Piece kinds[] = {test::Piece::fill, test::Piece::zeros, test::Piece::text,
                                 test::Piece::small_ints};
    for (test::Piece kind : kinds) {
        for (uint64_t lead = 0; lead < 8; ++lead) {
            Bytes b;
            test::append_piece(rng, b, test::Piece::random, lead);
            test::append_piece(rng, b, kind, 45);
            test::append_piece(rng, b, test::Piece::random, 30);
            inputs.push_back(b);
        }
    }
    // Three zeros then two bytes, repeated: a tail signal every five bytes.
    Bytes tails;
    for (int i = 0; i < 40; ++i) tails.insert(tails.end(), {0, 0, 0, 7, static_cast<uint8_t>(i)});
    inputs.push_back(tails);
    inputs.push_back(Bytes(300, 0x41));  // fill signals of 2048 are cut by the end
    inputs.push_back(Bytes(300, 0));
    for (const Bytes& input : inputs) {
        check_all_chunkings(input, {2, 3, MAX_THREADS});
        if (HasFatalFailure()) return;
    }
}

// STITCHING_SHARDS comes from the build, which makes a ctest entry per shard.
class StitchingGenerated : public ::testing::TestWithParam<int> {};
TEST_P(StitchingGenerated, Inputs) { sweep(1, 40, 300, GetParam(), STITCHING_SHARDS); }
INSTANTIATE_TEST_SUITE_P(Shards, StitchingGenerated, ::testing::Range(0, STITCHING_SHARDS));

class StitchingSweep : public ::testing::TestWithParam<int> {};
TEST_P(StitchingSweep, ThousandsOfGeneratedInputs) {
    sweep(2, 1000, 160, GetParam(), STITCHING_SHARDS);
    if (HasFatalFailure()) return;
    sweep(3, 150, 600, GetParam(), STITCHING_SHARDS);
}
INSTANTIATE_TEST_SUITE_P(Shards, StitchingSweep, ::testing::Range(0, STITCHING_SHARDS));

}  // namespace
