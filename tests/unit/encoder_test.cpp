// Encoder properties over seeded generated inputs: round trip, the text is the
// same without the data-run look-ahead, a walk split at any item start joins
// into the whole text, and end, sync positions and recording stop and record
// where the item starts of the text say.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "reference_encoder.hpp"
#include "support.hpp"

namespace quorzan::test {
namespace {

using namespace codec;

RangeEncoding range(const Bytes& x, uint64_t start, uint64_t end, std::span<const Checkpoint> sync = {},
                    bool record = false) {
    return encode_range(x.data(), x.size(), start, end, sync, record);
}

// The offset in the text at which the item starting at position begins;
// position must be an item start or the end of the input.
uint64_t offset_of(const std::vector<ItemStart>& starts, uint64_t position) {
    for (const ItemStart& s : starts)
        if (s.position == position) return s.offset;
    ADD_FAILURE() << "no item start at " << position;
    return 0;
}

// The first item start at or after p, or the end of the input.
const ItemStart& first_start_from(const std::vector<ItemStart>& starts, uint64_t p) {
    for (const ItemStart& s : starts)
        if (s.position >= p) return s;
    return starts.back();
}

std::vector<std::pair<uint64_t, uint64_t>> decision_points_before(const std::vector<ItemStart>& starts,
                                                                  uint64_t from, uint64_t stop) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        if (starts[i].decision_point && starts[i].position >= from && starts[i].position < stop)
            out.emplace_back(starts[i].position, starts[i].offset);
    return out;
}

std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::vector<Checkpoint>& cps) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Checkpoint& c : cps) out.emplace_back(c.position, c.offset);
    return out;
}

TEST(EncoderProperties, RoundTripAndSameTextWithoutLookAhead) {
    Rng rng(1);
    for (int i = 0; i < 2500; ++i) {
        const uint64_t size = i < 2440 ? uniform(rng, 0, 600) : uniform(rng, 2100, 5000);
        const Bytes x = generate_encoder_input(rng, size);
        const std::string text = encode(x.data(), x.size());
        const Decoded d = decode_text(ptr(text), text.size());
        ASSERT_TRUE(d.ok) << show(x);
        ASSERT_EQ(d.bytes, x) << show(x);
        const BigBuffer block = encode_to_block(x.data(), x.size());
        ASSERT_EQ(std::string(block.begin(), block.end()), text) << show(x);
        ASSERT_GT(block.capacity(), block.size());  // room for a terminator
        ASSERT_EQ(detail::encode_range_without_lookahead(x.data(), x.size(), 0, x.size(), {}, false).text, text)
            << show(x);
        const std::vector<ItemStart> starts = item_starts_of(text);
        ASSERT_FALSE(starts.empty());
        ASSERT_EQ(starts.back().position, x.size());
    }
}

TEST(EncoderProperties, SameTextAsTheReferenceEncoder) {
    // The canonical choice itself: thresholds, tie-breaks, segment ends and
    // the profile and mask of each segment.
    Rng rng(6);
    for (int i = 0; i < 1500; ++i) {
        const uint64_t size = i < 1470 ? uniform(rng, 0, 400) : uniform(rng, 2100, 4500);
        const Bytes x = generate_encoder_input(rng, size);
        ASSERT_EQ(encode(x.data(), x.size()), reference_encode(x)) << show(x);
    }
}

TEST(EncoderProperties, TextCutShortByAStopAtEveryLength) {
    // Text of every length before a byte that ends every segment (a non-text
    // byte, a run of sixteen) or one that does not (a run of fifteen, a byte
    // no profile carries after the others), after text, binary bytes, or
    // "~^" (which leaves no profile for a reserved byte, so that a segment
    // from a later item start reaches further): the walk skips planning at
    // item starts too close to a stop that ends every segment, and must
    // choose what the reference encoder chooses at each of them.
    const Bytes stops[] = {Bytes{0x00}, Bytes{0x80, 'x'}, Bytes(16, ' '), Bytes(15, ' '), Bytes(17, '-'),
                           to_bytes("~^ ,;")};
    const Bytes befores[] = {Bytes{}, to_bytes("ab cd,ef"), Bytes{0x90, 0x91, 0x92}, Bytes(16, ' '), to_bytes("~^")};
    for (const char* text : {"pq rs=t(u)\\n", "abcdefghijkl mnop, q"})
        for (const Bytes& stop : stops)
            for (const Bytes& before : befores)
                for (uint64_t n = 0; n < 44; ++n)
                    for (const char* after : {"", "tail text after the stop, long enough"}) {
                        Bytes x = before;
                        const size_t period = std::char_traits<char>::length(text);
                        for (uint64_t k = 0; k < n; ++k) x.push_back(static_cast<uint8_t>(text[k % period]));
                        x.insert(x.end(), stop.begin(), stop.end());
                        const Bytes tail = to_bytes(after);
                        x.insert(x.end(), tail.begin(), tail.end());
                        ASSERT_EQ(encode(x.data(), x.size()), reference_encode(x)) << show(x);
                    }
}

TEST(EncoderProperties, BinaryNoiseAndTextAtEveryAlignment) {
    // Binary bytes with every kind of break at every offset modulo four, so
    // that the look-ahead meets each kind of candidate first and second in
    // its pairs.
    Rng rng(2);
    const Bytes breaks[] = {Bytes{0, 0, 0}, Bytes{7, 7, 7, 7, 7}, to_bytes("abcdefghijklmnopqrstuvwxyz"),
                            to_bytes("a b;c,d e\tf\ng\rh|i&j<k>l"), Bytes{0x41, 0x42, 0, 0, 0, 0}};
    for (const Bytes& brk : breaks) {
        for (uint64_t prefix = 0; prefix < 24; ++prefix) {
            for (uint64_t suffix : {0u, 3u, 19u, 40u}) {
                Bytes x;
                for (uint64_t k = 0; k < prefix + 16; ++k)
                    x.push_back(static_cast<uint8_t>(0x80 + (k * 37 + uniform(rng, 0, 3)) % 128));
                x.insert(x.end(), brk.begin(), brk.end());
                for (uint64_t k = 0; k < suffix; ++k) x.push_back(static_cast<uint8_t>(0x81 + k % 100));
                const std::string text = encode(x.data(), x.size());
                ASSERT_EQ(detail::encode_range_without_lookahead(x.data(), x.size(), 0, x.size(), {}, false).text,
                          text)
                    << show(x);
                const Decoded d = decode_text(ptr(text), text.size());
                ASSERT_TRUE(d.ok && d.bytes == x) << show(x);
            }
        }
    }
}

TEST(EncoderProperties, ShortInputsTakenAsOneDataRunAgreeWithTheWalk) {
    // A short input in which the look-ahead finds no item start where a
    // signal could begin is written as one data run without the walk. Each
    // signal's makings (three zero bytes, at an item start or two bytes
    // after it; five equal bytes; twenty text bytes), and each one byte
    // short, put into random bytes at every offset near both ends of inputs
    // of the shortest lengths and of lengths around the limit of the check,
    // and at a sample of offsets further on. On every kernel the text is
    // the walk's without the look-ahead, and an input the check takes as one
    // data run is one in that text.
    std::vector<const kernels::Kernels*> ks = {&kernels::SCALAR};
    for (const kernels::Kernels* k : {kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k != nullptr && kernels::supported(*k)) ks.push_back(k);
    Rng rng(7);
    const Bytes makings[] = {Bytes(3, 0), Bytes(2, 0), Bytes(5, 7), Bytes(4, 7), to_bytes("abcdefghij klmnopqrs"),
                             to_bytes("abcdefghij klmnopqr")};
    std::vector<uint64_t> lengths;
    for (uint64_t n = 1; n < 48; ++n) lengths.push_back(n);
    for (uint64_t n : {199, 200, 201}) lengths.push_back(n);
    for (uint64_t n = detail::ONE_RUN_CHECK_MAX_BYTES - 3; n <= detail::ONE_RUN_CHECK_MAX_BYTES + 1; ++n)
        lengths.push_back(n);
    uint64_t checks = 0, one_run = 0;
    for (const uint64_t n : lengths) {
        std::vector<uint64_t> offsets;
        for (uint64_t at = 0; at < n; ++at)
            if (at < 30 || at + 30 >= n) offsets.push_back(at);
        for (int i = 0; i < 8; ++i) offsets.push_back(uniform(rng, 0, n - 1));
        for (const Bytes& making : makings) {
            for (const uint64_t at : offsets) {
                Bytes x(n);
                for (uint8_t& b : x) b = static_cast<uint8_t>(uniform(rng, 0, 255));
                std::copy_n(making.begin(), std::min<uint64_t>(making.size(), n - at), x.begin() + at);
                const std::string walked =
                    detail::encode_range_without_lookahead(x.data(), n, 0, n, {}, false).text;
                for (const kernels::Kernels* k : ks) {
                    ASSERT_EQ(detail::encode_range_with(*k, x.data(), n, 0, n, {}, false).text, walked) << show(x);
                    ++checks;
                    if (!detail::one_data_run(x.data(), n, *k)) continue;
                    std::string run(detail::text_room(n), '\0');
                    run.resize(static_cast<size_t>(detail::write_data_run(x.data(), 0, n, run.data(), *k) - run.data()));
                    ASSERT_EQ(run, walked) << show(x);
                    ++one_run;
                }
            }
        }
    }
    // Both answers occur.
    EXPECT_GT(one_run, 0u);
    EXPECT_LT(one_run, checks);
}

TEST(EncoderProperties, LongBinaryRunsWrittenInStretches) {
    // Binary runs longer than one look-ahead stretch, with a break placed
    // just before, at and after stretch ends, and calls that end there.
    Rng rng(7);
    const uint64_t S = detail::LOOKAHEAD_STRETCH_BYTES;
    const Bytes breaks[] = {Bytes{0, 0, 0}, Bytes{9, 9, 9, 9, 9, 9}, to_bytes("plain text of twenty-four"), Bytes{}};
    for (const Bytes& brk : breaks) {
        for (const int64_t shift : {-9, -4, -1, 0, 1, 3, 4, 5, 17}) {
            Bytes x;
            for (uint64_t k = 0; k < 3 * S + 100; ++k) x.push_back(static_cast<uint8_t>(0x80 + uniform(rng, 0, 127)));
            const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(2 * S) + shift);
            std::copy(brk.begin(), brk.end(), x.begin() + static_cast<int64_t>(at));
            const uint64_t L = x.size();
            const std::string text = encode(x.data(), L);
            const Decoded d = decode_text(ptr(text), text.size());
            ASSERT_TRUE(d.ok && d.bytes == x) << "shift " << shift;
            ASSERT_EQ(detail::encode_range_without_lookahead(x.data(), L, 0, L, {}, false).text, text);
            for (const uint64_t end : {S + 4, 2 * S + 3, at, at + 5, L - 1}) {
                const RangeEncoding r = range(x, 0, end, {}, true);
                const RangeEncoding plain = detail::encode_range_without_lookahead(x.data(), L, 0, end, {}, true);
                ASSERT_EQ(r.text, plain.text) << "shift " << shift << " end " << end;
                ASSERT_EQ(r.stop, plain.stop);
                ASSERT_EQ(pairs(r.checkpoints), pairs(plain.checkpoints));
                ASSERT_EQ(text.compare(0, r.text.size(), r.text), 0);
            }
        }
    }
}

TEST(EncoderProperties, SplitAtEveryItemStartJoinsIntoTheWholeText) {
    Rng rng(3);
    for (int i = 0; i < 600; ++i) {
        const Bytes x = generate_encoder_input(rng, uniform(rng, 1, 250));
        const uint64_t L = x.size();
        const std::string whole = encode(x.data(), L);
        const std::vector<ItemStart> starts = item_starts_of(whole);
        ASSERT_FALSE(starts.empty());

        // Recording reports exactly the decision points the text shows.
        const RangeEncoding recorded = range(x, 0, L, {}, true);
        ASSERT_EQ(recorded.text, whole);
        ASSERT_EQ(pairs(recorded.checkpoints), decision_points_before(starts, 0, L)) << show(x);

        for (const ItemStart& s : starts) {
            const RangeEncoding head = range(x, 0, s.position);
            const RangeEncoding tail = range(x, s.position, L, {}, true);
            ASSERT_EQ(head.stop, s.position) << show(x);
            ASSERT_EQ(head.text, whole.substr(0, s.offset)) << show(x) << " split " << s.position;
            ASSERT_EQ(tail.stop, L);
            ASSERT_EQ(tail.text, whole.substr(s.offset)) << show(x) << " split " << s.position;
            // A walk begun at a group boundary inside a run takes that point as
            // a decision point; after it, its decision points are the text's.
            auto expected = decision_points_before(starts, s.position + 1, L);
            for (auto& e : expected) e.second -= s.offset;
            if (s.position < L) expected.insert(expected.begin(), {s.position, 0});
            ASSERT_EQ(pairs(tail.checkpoints), expected) << show(x) << " split " << s.position;
            ASSERT_EQ(detail::encode_range_without_lookahead(x.data(), L, s.position, L, {}, false).text, tail.text);
        }
    }
}

TEST(EncoderProperties, EndAnywhereStopsAtTheFirstItemStartAtOrAfterIt) {
    Rng rng(4);
    for (int i = 0; i < 400; ++i) {
        const Bytes x = generate_encoder_input(rng, uniform(rng, 1, 500));
        const uint64_t L = x.size();
        const std::string whole = encode(x.data(), L);
        const std::vector<ItemStart> starts = item_starts_of(whole);
        for (int k = 0; k < 12; ++k) {
            // From the start or from an item start, to any end.
            const ItemStart& from = k < 6 ? starts.front() : starts[uniform(rng, 0, starts.size() - 1)];
            const uint64_t end = uniform(rng, from.position, L);
            const RangeEncoding r = range(x, from.position, end, {}, true);
            const ItemStart& stop = first_start_from(starts, std::max(end, from.position));
            ASSERT_EQ(r.stop, end == from.position ? from.position : stop.position) << show(x) << " end " << end;
            ASSERT_EQ(r.text, whole.substr(from.offset, offset_of(starts, r.stop) - from.offset))
                << show(x) << " end " << end;
            const RangeEncoding plain =
                detail::encode_range_without_lookahead(x.data(), L, from.position, end, {}, true);
            ASSERT_EQ(plain.text, r.text);
            ASSERT_EQ(plain.stop, r.stop);
            ASSERT_EQ(pairs(plain.checkpoints), pairs(r.checkpoints));
        }
    }
}

TEST(EncoderProperties, SyncPositionsStopAtListedDecisionPointsOnly) {
    Rng rng(5);
    for (int i = 0; i < 400; ++i) {
        const Bytes x = generate_encoder_input(rng, uniform(rng, 1, 400));
        const uint64_t L = x.size();
        const std::string whole = encode(x.data(), L);
        const std::vector<ItemStart> starts = item_starts_of(whole);
        const size_t from_index = uniform(rng, 0, 1) ? 0 : uniform(rng, 0, starts.size() - 1);
        const ItemStart from = starts[from_index];
        if (!from.decision_point) continue;  // a walk begun elsewhere has other decision points
        // A sorted list of decision points, item starts inside data runs and
        // arbitrary positions, the start itself included now and then.
        std::vector<Checkpoint> sync;
        for (const ItemStart& s : starts)
            if (uniform(rng, 0, 3) == 0) sync.push_back({s.position, 0});
        for (int k = 0; k < 3; ++k) sync.push_back({uniform(rng, 0, L), 0});
        if (uniform(rng, 0, 1)) sync.push_back({from.position, 0});
        std::sort(sync.begin(), sync.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.position < b.position; });

        uint64_t want = L;
        for (size_t j = from_index + 1; j + 1 < starts.size(); ++j) {
            const bool listed = std::any_of(sync.begin(), sync.end(),
                                            [&](const Checkpoint& c) { return c.position == starts[j].position; });
            if (starts[j].decision_point && listed) {
                want = starts[j].position;
                break;
            }
        }
        const RangeEncoding r = range(x, from.position, L, sync);
        ASSERT_EQ(r.stop, want) << show(x);
        ASSERT_EQ(r.text, whole.substr(from.offset, offset_of(starts, want) - from.offset)) << show(x);
    }
}

TEST(EncoderRange, EdgeCases) {
    const Bytes six = {0, 0, 0, 1, 2, 3};
    const RangeEncoding all = range(six, 0, 6, {}, true);
    EXPECT_EQ(all.text, "#_l.m0@");
    EXPECT_EQ(all.stop, 6u);
    EXPECT_EQ(pairs(all.checkpoints), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {5, 5}}));

    const Bytes empty;
    const RangeEncoding none = range(empty, 0, 0, {}, true);
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.stop, 0u);
    EXPECT_TRUE(none.checkpoints.empty());

    // start = end: nothing written, nothing recorded, stop at start.
    const Bytes text = to_bytes("abcdefghijklmnopqrstuvwxyz0123456789");
    for (uint64_t p : {uint64_t{0}, uint64_t{7}, uint64_t{35}, uint64_t{36}}) {
        const RangeEncoding r = range(text, p, p, {}, true);
        EXPECT_EQ(r.text, "") << p;
        EXPECT_EQ(r.stop, p) << p;
        EXPECT_TRUE(r.checkpoints.empty()) << p;
    }

    // A sync list holding the start does not stop the walk there.
    const std::vector<Checkpoint> at_start = {{5, 0}};
    const RangeEncoding from5 = range(six, 5, 6, at_start, true);
    EXPECT_EQ(from5.text, "0@");
    EXPECT_EQ(from5.stop, 6u);
    EXPECT_EQ(pairs(from5.checkpoints), (std::vector<std::pair<uint64_t, uint64_t>>{{5, 0}}));
    const RangeEncoding synced = range(six, 0, 6, at_start, true);
    EXPECT_EQ(synced.text, "#_l.m");
    EXPECT_EQ(synced.stop, 5u);
}

TEST(EncoderRange, EndInsideALongBinaryStretchWritesWholeGroupsOnly) {
    Bytes x;
    for (int i = 0; i < 4000; ++i) x.push_back(static_cast<uint8_t>(0x80 + (i * 29) % 127));
    const std::string whole = encode(x.data(), x.size());
    ASSERT_EQ(whole.size(), 5000u);
    for (uint64_t end : {uint64_t{1}, uint64_t{1001}, uint64_t{1002}, uint64_t{1003}, uint64_t{1004}, uint64_t{3999}}) {
        const RangeEncoding r = range(x, 0, end);
        const uint64_t stop = (end + 3) / 4 * 4;
        EXPECT_EQ(r.stop, stop) << end;
        EXPECT_EQ(r.text, whole.substr(0, stop / 4 * 5)) << end;
        const RangeEncoding rest = range(x, r.stop, x.size());
        EXPECT_EQ(r.text + rest.text, whole) << end;
    }
}

}  // namespace
}  // namespace quorzan::test
