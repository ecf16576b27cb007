// Words read from bytes and written to bytes in a named byte order: the same
// values from the same bytes on every host, and the word tricks that test
// every byte alike answer the same whichever order a word was loaded in.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "byte_order.hpp"
#include "encode_internal.hpp"

namespace quorzan::test {
namespace {

using namespace codec;

constexpr std::array<uint8_t, 9> BYTES = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xF0};

TEST(ByteOrder, LoadsReadTheNamedOrderAtAnyAlignment) {
    // From offset 1 as well: the loads take any address.
    EXPECT_EQ(load_le64(BYTES.data()), 0xEFCDAB8967452301ull);
    EXPECT_EQ(load_be64(BYTES.data()), 0x0123456789ABCDEFull);
    EXPECT_EQ(load_le64(BYTES.data() + 1), 0xF0EFCDAB89674523ull);
    EXPECT_EQ(load_be64(BYTES.data() + 1), 0x23456789ABCDEFF0ull);
    EXPECT_EQ(load_be32(BYTES.data()), 0x01234567u);
    EXPECT_EQ(load_be32(BYTES.data() + 5), 0xABCDEFF0u);
    EXPECT_EQ(load_host64(BYTES.data()), HOST_LITTLE_ENDIAN ? load_le64(BYTES.data()) : load_be64(BYTES.data()));
}

TEST(ByteOrder, StoreWritesTheNamedOrderAndNothingElse) {
    std::array<uint8_t, 6> out{};
    out.fill(0x5A);
    store_be32(out.data() + 1, 0x01234567u);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(std::memcmp(out.data() + 1, BYTES.data(), 4), 0);
    EXPECT_EQ(out[5], 0x5A);
}

TEST(ByteOrder, ByteWiseWordTestsHoldInEitherOrder) {
    // all_in_09_7e and count_equal read words in the host's order; each
    // out-of-range or differing byte at each place must be found the same.
    std::array<uint8_t, 16> text{};
    text.fill('a');
    EXPECT_TRUE(detail::all_in_09_7e(load_host64(text.data())));
    for (size_t i = 0; i < 8; ++i) {
        for (const uint8_t bad : std::array<uint8_t, 5>{0x00, 0x08, 0x7F, 0x80, 0xFF}) {
            std::array<uint8_t, 16> t = text;
            t[i] = bad;
            EXPECT_FALSE(detail::all_in_09_7e(load_host64(t.data()))) << "byte " << i << " = " << int{bad};
            EXPECT_FALSE(detail::all_in_09_7e(load_le64(t.data()))) << "byte " << i << " = " << int{bad};
            EXPECT_FALSE(detail::all_in_09_7e(load_be64(t.data()))) << "byte " << i << " = " << int{bad};
        }
        std::array<uint8_t, 16> t = text;
        t[i + 1] = 'b';
        EXPECT_EQ(detail::count_equal(t.data(), 0, 16), i + 1);
    }
}

}  // namespace
}  // namespace quorzan::test
