// The any-phase look-ahead against a position-by-position reading of its
// rule, and against choose_item: it may stop where no signal begins, but it
// never passes a position where one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "encode_internal.hpp"
#include "inputs.hpp"
#include "kernels/kernels.hpp"
#include "parallel_internal.hpp"
#include "signal_rule.hpp"

namespace {

using namespace quorzan;
using codec::detail::next_possible_signal;
using test::Bytes;
using test::Rng;

uint64_t reference(const Bytes& in, uint64_t from, uint64_t to) {
    const uint64_t L = in.size();
    const uint64_t limit = std::min(to, L >= 20 ? L - 20 : 0);
    if (from >= limit) return from;
    for (uint64_t q = from; q < limit; ++q)
        if (test::signal_possible_at(in.data() + q)) return q;
    return limit;
}

// Sparse inputs: mostly bytes 0x80 to 0xFF with few equal neighbours, and a
// few planted zero triples, equal fives and text windows, so that each kind
// of hit lands at every offset of the kernels' blocks.
Bytes sparse_input(Rng& rng, uint64_t length, uint64_t plants) {
    Bytes b = test::signal_free_input(rng, length);
    for (uint64_t i = 0; i < plants && length > 40; ++i) {
        const uint64_t at = test::uniform(rng, 0, length - 30);
        switch (test::uniform(rng, 0, 4)) {
            case 0: std::fill_n(b.begin() + at, 3, 0); break;                       // zeros-first tail
            case 1: std::fill_n(b.begin() + at + 2, 3, 0); break;                   // pair-first tail
            case 2: std::fill_n(b.begin() + at, 5, static_cast<uint8_t>(rng())); break;
            case 3: std::fill_n(b.begin() + at, 20, static_cast<uint8_t>('a')); b[at + 7] = 'Q'; break;
            default: std::fill_n(b.begin() + at, 19, static_cast<uint8_t>(' ')); break;  // one short
        }
    }
    return b;
}

// The kernels this CPU runs, the scalar one first.
std::vector<const codec::kernels::Kernels*> runnable_kernels() {
    std::vector<const codec::kernels::Kernels*> ks = {&codec::kernels::SCALAR};
    for (const codec::kernels::Kernels* k : {codec::kernels::avx2_kernels(), codec::kernels::avx512_kernels()})
        if (k != nullptr && codec::kernels::supported(*k)) ks.push_back(k);
    return ks;
}

TEST(SignalScan, MatchesThePositionByPositionRule) {
    Rng rng(31);
    const auto kernels = runnable_kernels();
    for (int i = 0; i < 300; ++i) {
        const uint64_t length = test::uniform(rng, 0, i < 200 ? 600 : 5000);
        const Bytes in = i % 3 == 0 ? test::mixed_input(rng, length, 1)
                                    : sparse_input(rng, length, test::uniform(rng, 0, length / 50 + 6));
        for (int j = 0; j < 20; ++j) {
            const uint64_t from = test::uniform(rng, 0, length);
            const uint64_t to = j % 4 == 0 ? length : test::uniform(rng, from, length);
            const uint64_t expected = reference(in, from, to);
            ASSERT_EQ(next_possible_signal(in.data(), in.size(), from, to), expected)
                << "input " << i << " L=" << length << " from=" << from << " to=" << to;
            for (const codec::kernels::Kernels* k : kernels)
                ASSERT_EQ(codec::detail::next_possible_signal_with(*k, in.data(), in.size(), from, to), expected)
                    << k->name << " kernel, input " << i << " L=" << length << " from=" << from << " to=" << to;
        }
    }
}

// Every walk passes data groups only up to the position returned: each
// position before it is a data group for choose_item.
TEST(SignalScan, NeverPassesASignal) {
    Rng rng(32);
    for (int i = 0; i < 200; ++i) {
        const Bytes in = test::mixed_input(rng, test::uniform(rng, 0, 400), 1);
        uint64_t q = 0;
        while (q < in.size()) {
            const uint64_t f = next_possible_signal(in.data(), in.size(), q, in.size());
            for (uint64_t p = q; p < f; ++p)
                ASSERT_EQ(codec::detail::choose_item(in.data(), in.size(), p).kind,
                          codec::detail::ItemKind::data_group)
                    << "input " << i << " position " << p;
            q = f + 1;
        }
    }
}

}  // namespace

namespace {

// The in-place data-run writer: the text of the walk over a signal-free run,
// every length (the final block at L included), and not one byte past it.
TEST(SignalScan, DataRunWriterMatchesTheWalk) {
    Rng rng(33);
    for (int i = 0; i < 200; ++i) {
        const Bytes in = quorzan::test::signal_free_input(rng, quorzan::test::uniform(rng, 1, 200));
        const uint64_t L = in.size();
        const uint64_t from = quorzan::test::uniform(rng, 0, L - 1);
        const uint64_t to = quorzan::test::uniform(rng, 0, 1) ? L : from + 4 * ((L - from) / 4);
        const std::string expected = codec::encode_range(in.data(), L, from, to, {}, false).text;
        std::string out(expected.size() + 8, '#');
        char* end = codec::detail::write_data_run(in.data(), from, to, out.data());
        ASSERT_EQ(static_cast<size_t>(end - out.data()), expected.size()) << "input " << i;
        EXPECT_EQ(out.substr(0, expected.size()), expected) << "input " << i;
        EXPECT_EQ(out.substr(expected.size()), std::string(8, '#')) << "wrote past the run, input " << i;
    }
}

}  // namespace
