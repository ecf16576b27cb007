// The chunk table: chunk size max(floor(L / T), lower bound), starts k * N.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "parallel.hpp"

namespace {

using quorzan::codec::chunk_starts;
using quorzan::codec::MIN_CHUNK_BYTES;

constexpr uint64_t MiB = 1048576;
constexpr uint64_t MAX_THREADS = std::numeric_limits<uint64_t>::max();

struct TableCase {
    uint64_t length;
    uint64_t threads;
    uint64_t chunk;       // expected N
    uint64_t chunks;      // expected C
    uint64_t last_chunk;  // expected size of the last chunk
};

TEST(ChunkTable, SizesAndCounts) {
    const TableCase cases[] = {
        {2097152, 2, MiB, 2, MiB},
        {2097153, 2, MiB, 3, 1},  // floor(L / 2) = 1 MiB: one byte left over
        {2097151, 2, MiB, 2, MiB - 1},
        {10485763, 4, 2621440, 5, 3},
        {8388608, 3, 2796202, 4, 2},
        {8388608, 1000000, MiB, 8, MiB},
        {8388608, MAX_THREADS, MiB, 8, MiB},
        {1024 * MiB, 1000000, MiB, 1024, MiB},
        {6 * MiB, 4, MiB + MiB / 2, 4, MiB + MiB / 2},
        {3 * MiB, 8, MiB, 3, MiB},  // floor(L / T) below the bound: fewer chunks than T
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "L=" << c.length << " T=" << c.threads);
        const std::vector<uint64_t> starts = chunk_starts(c.length, c.threads, MIN_CHUNK_BYTES);
        ASSERT_EQ(starts.size(), c.chunks);
        for (size_t k = 0; k < starts.size(); ++k) EXPECT_EQ(starts[k], k * c.chunk);
        EXPECT_EQ(c.length - starts.back(), c.last_chunk);
    }
}

TEST(ChunkTable, SmallBoundsAndDegenerateArguments) {
    EXPECT_EQ(chunk_starts(0, 2, 1), std::vector<uint64_t>{});
    EXPECT_EQ(chunk_starts(7, MAX_THREADS, 3), (std::vector<uint64_t>{0, 3, 6}));
    EXPECT_EQ(chunk_starts(7, 2, 1), (std::vector<uint64_t>{0, 3, 6}));
    EXPECT_EQ(chunk_starts(5, 2, 64), std::vector<uint64_t>{0});  // one chunk: the whole input
    // A zero bound or thread count cannot make the chunk size zero.
    EXPECT_EQ(chunk_starts(3, MAX_THREADS, 0), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(chunk_starts(3, 0, 2), (std::vector<uint64_t>{0}));
    // Starts near the top of the 64-bit range do not wrap around.
    const uint64_t huge = MAX_THREADS - 4;  // odd: two chunks of N and one byte
    const std::vector<uint64_t> starts = chunk_starts(huge, 2, 1);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1], huge / 2);
    EXPECT_EQ(starts[2], 2 * (huge / 2));
}

}  // namespace
