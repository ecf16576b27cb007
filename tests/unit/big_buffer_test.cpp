// The codec's block type: contents kept across every kind of growth (small to
// small, small to huge-page sized, huge to huge), and a released block that
// holds the result and goes back with free().
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "big_buffer.hpp"

namespace quorzan::test {
namespace {

using codec::BigBuffer;
using codec::HUGE_PAGE_BYTES;

void fill(BigBuffer& b, size_t n) {
    for (size_t i = 0; i < n; ++i) b.data()[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    b.set_size(n);
}

bool holds_pattern(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != static_cast<uint8_t>(i * 131 + (i >> 12))) return false;
    return true;
}

TEST(BigBuffer, GrowthKeepsTheWrittenBytes) {
    const struct {
        size_t start, written, grown;
    } cases[] = {
        {0, 0, 10},
        {100, 100, 1000},
        {1000, 700, HUGE_PAGE_BYTES + 5},      // small to huge-page sized
        {HUGE_PAGE_BYTES, HUGE_PAGE_BYTES, 5 * HUGE_PAGE_BYTES + 1},
        {3 * HUGE_PAGE_BYTES + 7, 3 * HUGE_PAGE_BYTES, 3 * HUGE_PAGE_BYTES + 9},  // a large block grown a little
    };
    for (const auto& c : cases) {
        BigBuffer b(c.start);
        ASSERT_GE(b.capacity(), c.start);
        fill(b, c.written);
        b.reserve(c.grown);
        ASSERT_GE(b.capacity(), c.grown) << c.start;
        EXPECT_EQ(b.size(), c.written);
        EXPECT_TRUE(holds_pattern(b.data(), c.written)) << c.start << " -> " << c.grown;
        b.data()[c.grown - 1] = 1;  // the new room is there to write
    }
}

TEST(BigBuffer, ReleasedBlockHoldsTheResultAndItsExtraByte) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, 3 * HUGE_PAGE_BYTES + 3}) {
        BigBuffer b(n + n / 4 + 32);
        fill(b, n);
        uint8_t* block = b.release_shrunk(1);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(holds_pattern(block, n));
        block[n] = 0;  // one byte past the result belongs to the block
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.size(), 0u);
        std::free(block);
    }
    BigBuffer exact(8);
    fill(exact, 8);
    uint8_t* block = exact.release_shrunk(1);  // must grow to hold the extra byte
    EXPECT_TRUE(holds_pattern(block, 8));
    block[8] = 0;
    std::free(block);
}

}  // namespace
}  // namespace quorzan::test
