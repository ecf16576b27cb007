// Every vector kernel the CPU has against the scalar kernel: each step at
// every alignment and at buffer ends, with inputs built to reach each of its
// decisions, then the whole codec over the shared vector table and over
// generated and damaged inputs. Kernels the CPU lacks are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "alphabet.hpp"
#include "decode.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "format.hpp"
#include "kernels/kernels.hpp"
#include "signal_rule.hpp"
#include "support.hpp"

namespace quorzan::test {
namespace {

using namespace codec;
using kernels::Kernels;

const Kernels* kernel_named(const std::string& name) {
    if (name == "avx2") return kernels::avx2_kernels();
    if (name == "avx512") return kernels::avx512_kernels();
    return &kernels::SCALAR;
}

class KernelVsScalar : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        k_ = kernel_named(GetParam());
        if (k_ == nullptr) GTEST_SKIP() << GetParam() << " is not built for this target";
        if (!kernels::supported(*k_)) GTEST_SKIP() << "this CPU has no " << GetParam();
    }
    const Kernels& k() const { return *k_; }
    const Kernels& scalar() const { return kernels::SCALAR; }

private:
    const Kernels* k_ = nullptr;
};

std::string kernel_test_name(const ::testing::TestParamInfo<std::string>& param) { return param.param; }

INSTANTIATE_TEST_SUITE_P(Kernels, KernelVsScalar, ::testing::Values("avx2", "avx512"), kernel_test_name);

constexpr size_t GUARD = 80;  // bytes around each output, which must stay untouched
constexpr uint8_t GUARD_BYTE = 0xA5;

Bytes random_bytes(Rng& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(uniform(rng, 0, 255));
    return b;
}

// An output area with guards on both sides; `at` is the writable part.
struct Guarded {
    explicit Guarded(size_t n) : bytes(n + 2 * GUARD, GUARD_BYTE) {}
    uint8_t* at() { return bytes.data() + GUARD; }
    Bytes bytes;
};

::testing::AssertionResult same_output(const Guarded& got, const Guarded& want, size_t n) {
    if (!std::equal(got.bytes.begin(), got.bytes.end(), want.bytes.begin(), want.bytes.end())) {
        for (size_t i = 0; i < got.bytes.size(); ++i)
            if (got.bytes[i] != want.bytes[i])
                return ::testing::AssertionFailure()
                       << "first difference at output byte " << static_cast<long>(i) - static_cast<long>(GUARD)
                       << " of " << n;
    }
    return ::testing::AssertionSuccess();
}

// ---- Encoder steps -------------------------------------------------------

TEST_P(KernelVsScalar, DataGroupWriterAtEveryAlignmentAndCount) {
    Rng rng(1);
    // Values at the digit boundaries as well as random ones.
    Bytes in = random_bytes(rng, 64 + 4 * 80);
    const uint32_t edges[] = {0, 1, 84, 85, 7224, 7225, 614124, 614125, 52200624, 52200625, 0xFFFFFFFFu, 0x80000000u};
    for (size_t i = 0; i < std::size(edges); ++i)
        for (int b = 0; b < 4; ++b) in[4 * (3 * i) + static_cast<size_t>(b)] = static_cast<uint8_t>(edges[i] >> (24 - 8 * b));
    for (size_t offset = 0; offset < 64; ++offset) {
        for (uint64_t groups = 0; groups <= 80; ++groups) {
            if (offset * 4 + groups * 4 > in.size()) continue;
            Guarded got(5 * groups), want(5 * groups);
            // Every character written is a member, and the writers say so.
            ASSERT_TRUE(k().write_data_groups(in.data() + offset, groups, reinterpret_cast<char*>(got.at())));
            ASSERT_TRUE(scalar().write_data_groups(in.data() + offset, groups, reinterpret_cast<char*>(want.at())));
            ASSERT_TRUE(same_output(got, want, 5 * groups)) << "offset " << offset << ", groups " << groups;
        }
    }
}

// Bytes where exactly one kind of item may start at a chosen place, in data
// that starts none: a tail (zeros before or after the pair), a fill, or
// twenty text bytes; or the near misses of each (one byte short).
Bytes plant(Rng& rng, size_t n, size_t at, int what) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(uniform(rng, 0x80, 0xFF));  // no zero, no text, rarely runs
    for (size_t i = 1; i < n; ++i)
        if (b[i] == b[i - 1]) b[i] ^= 1;
    const auto put = [&](size_t i, uint8_t v) {
        if (i < n) b[i] = v;
    };
    switch (what) {
        case 0: put(at, 0), put(at + 1, 0), put(at + 2, 0); break;       // zeros then pair
        case 1: put(at + 2, 0), put(at + 3, 0), put(at + 4, 0); break;   // pair then zeros
        case 2: put(at + 2, 0), put(at + 3, 0); break;                   // near miss
        case 3: for (size_t i = 0; i < 5; ++i) put(at + i, 0x41); break;  // fill
        case 4: for (size_t i = 0; i < 4; ++i) put(at + i, 0x41); break;  // near miss
        case 5: for (size_t i = 0; i < 20; ++i) put(at + i, static_cast<uint8_t>("\tx\n \r~!"[i % 7])); break;
        default: for (size_t i = 0; i < 19; ++i) put(at + i, 'a' + static_cast<uint8_t>(i)); break;  // near miss
    }
    return b;
}

TEST_P(KernelVsScalar, LookAheadPassesTheSameCandidates) {
    Rng rng(2);
    for (int what = 0; what < 7; ++what) {
        for (size_t n = 0; n <= 200; n += (n < 80 ? 1 : 7)) {
            for (size_t at = 0; at < n; at += 1) {
                const Bytes b = plant(rng, n, at, what);
                for (uint64_t start = 0; start < 8 && start < n; ++start) {
                    const uint64_t v = n >= 20 ? n - 20 : 0;
                    const uint64_t stop = scalar().pass_data_candidates(b.data(), start, v, n);
                    ASSERT_EQ(k().pass_data_candidates(b.data(), start, v, n), stop)
                        << "kind " << what << ", n " << n << ", at " << at << ", start " << start;
                    // Exact: every candidate passed cannot start an item, and
                    // the one it stops at below v can.
                    for (uint64_t c = start; c < std::min(stop, v); c += 4)
                        ASSERT_FALSE(detail::may_start_item(b.data(), n, c, true)) << "at " << at << ", candidate " << c;
                    if (stop < v) {
                        ASSERT_TRUE(detail::may_start_item(b.data(), n, stop, true)) << "at " << at;
                    }
                    for (uint64_t end : {n, n / 2, n - start})
                        ASSERT_EQ(detail::scan_ahead(b.data(), n, start, end, k()),
                                  detail::scan_ahead(b.data(), n, start, end, scalar()))
                            << "kind " << what << ", n " << n << ", at " << at << ", start " << start;
                }
            }
        }
    }
}

// Long runs go through the any-phase look-ahead before the run's own
// candidates, so a wrong phase or a stop passed shows only past a few
// hundred bytes: every kernel, the scalar one included, against the
// definition, one position of the run after another.
uint64_t scan_ahead_by_definition(const uint8_t* in, uint64_t L, uint64_t n, uint64_t end) {
    const uint64_t E = std::min(std::max(end, n), L);
    for (uint64_t a = n; a < E; a += 4) {
        if (a + 20 <= L ? test::signal_possible_at(in + a) : a + 5 <= L && test::tail_or_fill_at(in + a)) return a;
    }
    return n + 4 * ((E - n) / 4);
}

TEST(KernelLookAhead, LongRunsStopWhereTheirOwnPositionsSay) {
    Rng rng(9);
    std::vector<const kernels::Kernels*> ks = {&kernels::SCALAR};
    for (const kernels::Kernels* k : {kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k != nullptr && kernels::supported(*k)) ks.push_back(k);
    for (int what = 0; what < 7; ++what) {
        for (const size_t n : {size_t{300}, size_t{701}, size_t{1400}}) {
            for (size_t at = 200; at < n; at += (at < 330 ? 1 : 37)) {
                const Bytes b = plant(rng, n, at, what);
                for (uint64_t start = 0; start < 8; ++start) {
                    for (const uint64_t end : {uint64_t{n}, uint64_t{n - 25}, uint64_t{at + 2}}) {
                        const uint64_t want = scan_ahead_by_definition(b.data(), n, start, end);
                        for (const kernels::Kernels* k : ks)
                            ASSERT_EQ(detail::scan_ahead(b.data(), n, start, end, *k), want)
                                << k->name << ": kind " << what << ", n " << n << ", at " << at << ", start "
                                << start << ", end " << end;
                    }
                }
            }
        }
    }
}

// The any-phase look-ahead's inputs: a background in which no signal can
// begin, with one plant on it at `at`: each signal's shortest form, and the
// near misses, which must not stop the scan. Three backgrounds: bytes from
// 0x80 up (no window of in-range bytes anywhere); short runs of text bytes
// between bytes from 0x80 up (whole bytes of in-range bits in the masks, but
// never twenty in a row); short runs of text bytes between in-range bytes
// that are not text (windows of in-range bytes everywhere, none of text), so
// that each of the kernels' ways through a block meets every plant.
enum class Background : int { high, text_runs, text_between_controls, count };

enum class ScanPlant : int {
    zeros_then_pair, pair_then_zeros, two_zeros, zeros_apart,  // 00? / ??000 / ??00 / 00?00
    five_equal, four_equal, five_equal_zeros,
    twenty_text, nineteen_text, text_cut_by_7f, text_cut_by_08, text_with_in_range_control,
    count,
};

Bytes scan_input(Rng& rng, size_t n, size_t at, ScanPlant what, Background background) {
    static const uint8_t in_range_controls[] = {0x0B, 0x0C, 0x0E, 0x1B, 0x1F};
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(uniform(rng, 0x80, 0xFF));
    if (background != Background::high) {
        for (size_t i = 0; i < n;) {
            const size_t run = uniform(rng, 1, 19);
            for (size_t j = i; j < i + run && j < n; ++j) b[j] = static_cast<uint8_t>(uniform(rng, 0x20, 0x7E));
            if (background == Background::text_between_controls && i + run < n)
                b[i + run] = in_range_controls[uniform(rng, 0, 4)];
            i += run + 1;  // one byte from 0x80 up, or a control byte, between runs
        }
    }
    for (size_t i = 1; i < n; ++i)
        if (b[i] == b[i - 1]) b[i] ^= 1;  // no two equal neighbours, and still no zero
    const auto put = [&](size_t i, uint8_t v) {
        if (i < n) b[i] = v;
    };
    const auto text = [&](size_t len) {  // text bytes of every kind, no two equal neighbours
        static const char chars[] = "\tab\nc \r~!Z";
        for (size_t i = 0; i < len; ++i) put(at + i, static_cast<uint8_t>(chars[i % (sizeof chars - 1)]));
    };
    switch (what) {
        case ScanPlant::zeros_then_pair: put(at, 0), put(at + 1, 0), put(at + 2, 0); break;
        case ScanPlant::pair_then_zeros: put(at + 2, 0), put(at + 3, 0), put(at + 4, 0); break;
        case ScanPlant::two_zeros: put(at, 0), put(at + 1, 0); break;
        case ScanPlant::zeros_apart: put(at, 0), put(at + 1, 0), put(at + 3, 0), put(at + 4, 0); break;
        case ScanPlant::five_equal: for (size_t i = 0; i < 5; ++i) put(at + i, 0x41); break;
        case ScanPlant::four_equal: for (size_t i = 0; i < 4; ++i) put(at + i, 0xC3); break;
        case ScanPlant::five_equal_zeros: for (size_t i = 0; i < 5; ++i) put(at + i, 0); break;
        case ScanPlant::twenty_text: text(20); break;
        case ScanPlant::nineteen_text:
            if (at > 0) put(at - 1, 0x80);
            text(19), put(at + 19, 0x7F);
            break;
        case ScanPlant::text_cut_by_7f: text(24), put(at + uniform(rng, 0, 23), 0x7F); break;
        case ScanPlant::text_cut_by_08: text(24), put(at + uniform(rng, 0, 23), 0x08); break;
        case ScanPlant::text_with_in_range_control:
            text(24), put(at + uniform(rng, 0, 23), in_range_controls[uniform(rng, 0, 4)]);
            break;
        case ScanPlant::count: break;
    }
    return b;
}

uint64_t first_possible_by_rule(const uint8_t* in, uint64_t a, uint64_t v) {
    for (; a < v; ++a)
        if (signal_possible_at(in + a)) return a;
    return v;
}

// The first position by the rule, from every kernel and the scalar one, with
// the plant at every offset of three 64-byte blocks and past them, scans
// starting before, at and after it, limits that cut it off, buffers whose end
// falls where a kernel hands the rest to its scalar step, and inputs that
// start at every alignment.
TEST_P(KernelVsScalar, AnyPhaseScanStopsAtTheSamePosition) {
    Rng rng(9);
    Bytes buffer;
    for (int what = 0; what < static_cast<int>(ScanPlant::count); ++what) {
        // 420: plants after several blocks that the AVX2 scan passes on its
        // quick test alone.
        for (const size_t n : {size_t{24}, size_t{84}, size_t{129}, size_t{150}, size_t{192}, size_t{213}, size_t{300},
                               size_t{420}}) {
            for (size_t at = 0; at < n; ++at) {
                const size_t shift = at % 8;  // the input at every alignment
                const Bytes b = scan_input(rng, n, at, static_cast<ScanPlant>(what),
                                           static_cast<Background>(at % static_cast<int>(Background::count)));
                buffer.assign(shift, 0);
                buffer.insert(buffer.end(), b.begin(), b.end());
                const uint8_t* in = buffer.data() + shift;
                const uint64_t top = n - 20;
                for (const uint64_t a0 : {uint64_t{0}, uint64_t{1}, uint64_t{3}, at - 2, at - 1, at, at + 1, at + 2,
                                          uint64_t{63}, uint64_t{64}, uint64_t{65}, uniform(rng, 0, top)}) {
                    for (const uint64_t v0 : {top, top - 1, at, at + 1, at + 3, at + 64, a0 + 64, a0 + 65,
                                              a0 + 108, a0 + 109, uniform(rng, 0, top)}) {
                        const uint64_t v = std::min(v0, top), a = std::min(a0, v);
                        const uint64_t want = first_possible_by_rule(in, a, v);
                        ASSERT_EQ(scalar().first_possible_signal(in, a, v, n), want)
                            << "scalar, kind " << what << ", n " << n << ", at " << at << ", a " << a << ", v " << v;
                        ASSERT_EQ(k().first_possible_signal(in, a, v, n), want)
                            << "kind " << what << ", n " << n << ", at " << at << ", a " << a << ", v " << v;
                    }
                }
            }
        }
    }
}

// Longer inputs with many plants: hits in neighbouring blocks, several in one
// block, windows of text before and after a tail or fill in the same block;
// every stop of a scan walked from one stop to the next.
TEST_P(KernelVsScalar, AnyPhaseScanWalksThroughTheSameStops) {
    Rng rng(10);
    for (int i = 0; i < 400; ++i) {
        const size_t n = uniform(rng, 20, 3000);
        Bytes b = scan_input(rng, n, n, ScanPlant::count, static_cast<Background>(i % static_cast<int>(Background::count)));
        for (uint64_t plants = uniform(rng, 0, n / 20); plants > 0; --plants) {
            const size_t at = uniform(rng, 0, n - 1);
            const Bytes p = scan_input(rng, std::min<size_t>(n - at, 30), 0,
                                       static_cast<ScanPlant>(uniform(rng, 0, static_cast<int>(ScanPlant::count) - 1)),
                                       Background::high);
            std::copy_n(p.begin(), std::min<size_t>(p.size(), 25), b.begin() + static_cast<long>(at));
        }
        const uint64_t v = uniform(rng, 0, 3) ? n - 20 : uniform(rng, 0, n - 20);
        for (uint64_t a = 0; a < v;) {
            const uint64_t got = k().first_possible_signal(b.data(), a, v, n);
            ASSERT_EQ(got, scalar().first_possible_signal(b.data(), a, v, n)) << "input " << i << ", a " << a;
            a = got + 1;
        }
    }
}

// Text around every decision of DP planning: runs of 15, 16 and 17 equal
// bytes (with the window's end cutting them too), bytes of a class not met
// before (profile characters, reserved bytes), a byte no profile can carry,
// at every offset of a stretch of plain text.
Bytes planning_input(Rng& rng, size_t n, size_t at, int what) {
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789/";
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(plain[uniform(rng, 0, sizeof plain - 2)]);
    const auto run = [&](size_t len, uint8_t c) {
        for (size_t i = 0; i < len && at + i < n; ++i) b[at + i] = c;
    };
    switch (what) {
        case 0: run(15, ' '); break;
        case 1: run(16, ' '); break;
        case 2: run(17, 'x'); break;
        case 3: run(16, 'q'), run(1, ' '); break;  // a new class right before a run
        case 4: if (at < n) b[at] = '~'; break;     // profile character
        case 5: if (at < n) b[at] = ','; break;     // reserved byte
        case 6: if (at < n) b[at] = 0x80; break;    // not text
        case 7:  // many classes, one after another
            for (size_t i = 0; i < 30 && at + i < n; ++i) b[at + i] = static_cast<uint8_t>("~^?%@+`$#!*.-[](){}_:= ,;'\"|<"[i]);
            break;
        case 9:  // every profile character, then one reserved byte: all
                 // new in one block, carried until the reserved byte
            for (size_t i = 0; i < 23 && at + i < n; ++i) b[at + i] = static_cast<uint8_t>("~^?%@+`$#!*.-[]():_{}=,"[i]);
            break;
        case 10:  // new classes every other byte, a run of sixteen after them
            for (size_t i = 0; i < 22 && at + 2 * i < n; ++i) b[at + 2 * i] = static_cast<uint8_t>("~^?%@+`$#!*.-[]():_{}="[i]);
            for (size_t i = 44; i < 60 && at + i < n; ++i) b[at + i] = '.';
            break;
        case 11: case 12: case 13: case 14: {
            // Text as source code looks, made of letters and the
            // punctuation it brings most, with a byte of another kind at
            // `at`: a class that no profile carries with all of that
            // punctuation (tilde), a byte that is not text, reserved bytes
            // that take more substitutes than the punctuation leaves, a run.
            static const char common[] = "abcdefghij  \n\n().,_:='\"#[]-\\xyz";
            for (auto& x : b) x = static_cast<uint8_t>(common[uniform(rng, 0, sizeof common - 2)]);
            if (what == 11 && at < n) b[at] = '~';
            if (what == 12 && at < n) b[at] = 0;
            if (what == 13)
                for (size_t i = 0; i < 7 && at + i < n; ++i) b[at + i] = static_cast<uint8_t>("<>|;&\t+"[i]);
            if (what == 14) run(16, ' ');
            break;
        }
        default: run(8, ' '), run(7, 'z'); break;   // runs that meet
    }
    return b;
}

// The fused walk over binary data, stopped by its limit or by the room left
// at any point: what it wrote, then the text of the walk from where its
// pending run began, is the whole text.
TEST_P(KernelVsScalar, BinaryWalkStopsWhereTheWalkGoesOn) {
    if (k().walk_binary == nullptr) GTEST_SKIP() << GetParam() << " has no fused walk";
    Rng rng(12);
    for (int i = 0; i < 400; ++i) {
        Bytes x = generate_encoder_input(rng, uniform(rng, 0, 4000));
        if (i % 8 == 7) {  // long runs, as in compressed data, with a few tails
            x = random_bytes(rng, uniform(rng, 5000, 70000));
            for (int t = 0; t < 4; ++t)
                std::fill_n(x.begin() + static_cast<long>(uniform(rng, 0, x.size() - 8)), 5, 0);
        } else if (i % 2) {  // binary data with zero runs and fills, as in executables, and a few long fills
            x = random_bytes(rng, uniform(rng, 200, 4000));
            for (size_t at = uniform(rng, 0, 40); at + 300 < x.size();) {
                const uint64_t n = uniform(rng, 0, 20) ? uniform(rng, 1, 12) : uniform(rng, 60, 300);
                std::fill_n(x.begin() + static_cast<long>(at), n, uniform(rng, 0, 3) ? 0 : x[at]);
                at += n + uniform(rng, 1, 60);
            }
        }
        const uint64_t L = x.size();
        if (L < kernels::BINARY_WALK_READ_BYTES + 1) continue;
        const std::string whole = detail::encode_range_with(scalar(), x.data(), L, 0, L, {}, false).text;
        const uint64_t v = uniform(rng, 1, L - kernels::BINARY_WALK_READ_BYTES);
        const uint64_t room = uniform(rng, 0, 3) ? detail::text_room(L) : uniform(rng, 0, whole.size());
        Guarded out(room);
        char* const at = reinterpret_cast<char*>(out.at());
        const kernels::BinaryWalk w = k().walk_binary(x.data(), L, v, 0, 0, at, at + room);
        ASSERT_TRUE(w.members);
        ASSERT_TRUE(w.r <= w.p && (w.p - w.r) % 4 == 0) << "input " << i;
        const auto written = static_cast<size_t>(w.out - at);
        ASSERT_LE(written, room);
        ASSERT_TRUE(std::all_of(out.bytes.begin() + static_cast<long>(GUARD + written), out.bytes.end(),
                                [](uint8_t b) { return b == GUARD_BYTE; }))
            << "input " << i;
        const std::string rest = detail::encode_range_with(scalar(), x.data(), L, w.r, L, {}, false).text;
        ASSERT_EQ(std::string(at, written) + rest, whole) << "input " << i << " v " << v << " room " << room;
        if (w.p < v && room == detail::text_room(L)) {
            // Only DP planning stops it early when there is room.
            ASSERT_TRUE(detail::all_text(x.data() + w.p, 20)) << "input " << i;
        }
    }
    // A fill from s that ends at or near the edge of one of the walk's
    // 64-byte blocks (the first begins at the walk's first call, a few
    // groups in), or that begins about the end of its first stretch of
    // blocks and reaches past it, then binary bytes and tails.
    std::vector<std::pair<uint64_t, uint64_t>> fills;
    for (uint64_t s = 0; s < 64; s += 3)
        for (uint64_t end = s + 5; end < 200; ++end)
            if (end % 64 <= 8) fills.emplace_back(s, end);
    for (uint64_t s = 1000; s < 1100; ++s) fills.emplace_back(s, s + 40);
    for (const auto& [s, end] : fills) {
        Bytes x = random_bytes(rng, end + 400);
        for (size_t i = 1; i < x.size(); ++i)
            if (x[i] == x[i - 1] || x[i] == 0) x[i] = static_cast<uint8_t>(x[i - 1] + 1 ? x[i - 1] + 1 : 1);
        std::fill(x.begin() + static_cast<long>(s), x.begin() + static_cast<long>(end), 0x41);
        for (size_t at = end + 7; at + 3 < x.size(); at += 11) std::fill_n(x.begin() + static_cast<long>(at), 3, 0);
        ASSERT_EQ(detail::encode_range_with(k(), x.data(), x.size(), 0, x.size(), {}, false).text,
                  detail::encode_range_with(scalar(), x.data(), x.size(), 0, x.size(), {}, false).text)
            << "fill from " << s << " to " << end;
    }
    // A tail (its zeros before its pair or after it) or a run of equal
    // bytes, each as long as the shortest there is and one byte short of
    // it, at every position about the edges of the first blocks, where its
    // bytes lie in two of them, in bytes of neither.
    struct Shape {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Shape> shapes = {
        {"zeros then pair", {0, 0, 0, 0x51, 0x52}}, {"two zeros then pair", {0, 0, 0x51, 0x52}},
        {"pair then zeros", {0x51, 0x52, 0, 0, 0}}, {"pair then two zeros", {0x51, 0x52, 0, 0}},
        {"five equal", {7, 7, 7, 7, 7}},            {"four equal", {7, 7, 7, 7}},
        {"five zeros", {0, 0, 0, 0, 0}},            {"pair, zero, pair", {0x51, 0x52, 0, 0x53, 0x54}},
    };
    for (const Shape& shape : shapes)
        for (uint64_t s = 48; s < 144; ++s) {
            Bytes x = random_bytes(rng, 400);
            for (size_t i = 1; i < x.size(); ++i)
                if (x[i] == x[i - 1] || x[i] == 0) x[i] = static_cast<uint8_t>(x[i - 1] + 1 ? x[i - 1] + 1 : 1);
            std::copy(shape.bytes.begin(), shape.bytes.end(), x.begin() + static_cast<long>(s));
            // The byte after it differs from its last, so that it ends where it is.
            uint8_t& after = x[s + shape.bytes.size()];
            if (after == shape.bytes.back() || after == 0) after = static_cast<uint8_t>(shape.bytes.back() + 0x20);
            ASSERT_EQ(detail::encode_range_with(k(), x.data(), x.size(), 0, x.size(), {}, false).text,
                      detail::encode_range_with(scalar(), x.data(), x.size(), 0, x.size(), {}, false).text)
                << shape.name << " at " << s;
        }
}

TEST_P(KernelVsScalar, DpPlanningGivesTheSamePlan) {
    Rng rng(3);
    for (int what = 0; what < 15; ++what) {
        for (size_t n : {size_t{20}, size_t{63}, size_t{64}, size_t{65}, size_t{100}, size_t{130}, size_t{2100}}) {
            for (size_t at = 0; at < std::min<size_t>(n, 140); ++at) {
                const Bytes b = planning_input(rng, n, at, what);
                for (uint64_t p : {uint64_t{0}, uint64_t{1}, uint64_t{3}}) {
                    if (p + 20 > n) continue;
                    const auto got = detail::plan_dp_segment(b.data(), n, p, k());
                    const auto want = detail::plan_dp_segment(b.data(), n, p, scalar());
                    ASSERT_EQ(got.has_value(), want.has_value()) << "kind " << what << ", n " << n << ", at " << at;
                    if (got) {
                        ASSERT_EQ(got->length, want->length) << "kind " << what << ", n " << n << ", at " << at;
                        ASSERT_EQ(got->profile, want->profile);
                        ASSERT_EQ(got->mask, want->mask);
                    }
                }
            }
        }
    }
}

// Every byte below 0x80 written by the kernel's segment writer as the map
// of the profile and mask has it.
void expect_every_byte_mapped(const Kernels& k, unsigned profile, unsigned mask) {
    Bytes every(128);
    for (size_t b = 0; b < every.size(); ++b) every[b] = static_cast<uint8_t>(b);
    const CharMap map = byte_to_char_map(build_substitutions(profile, mask));
    Guarded got(every.size());
    k.map_segment_bytes(every.data(), every.size(), profile, mask, reinterpret_cast<char*>(got.at()));
    for (size_t b = 0; b < every.size(); ++b)
        ASSERT_EQ(got.at()[b], map[b]) << "profile " << profile << ", mask " << mask << ", byte " << b;
}

TEST_P(KernelVsScalar, SegmentWriterAppliesTheSameMap) {
    Rng rng(4);
    for (int round = 0; round < 40; ++round) {
        const unsigned profile = static_cast<unsigned>(uniform(rng, 0, 7));
        const unsigned mask = static_cast<unsigned>(uniform(rng, 1, 0x1FFF));
        const CharMap map = byte_to_char_map(build_substitutions(profile, mask));
        const Bytes in = [&] {
            Bytes b(300);
            for (auto& x : b) x = uniform(rng, 0, 1) ? R_SET[uniform(rng, 0, 12)] : static_cast<uint8_t>(uniform(rng, 0, 127));
            return b;
        }();
        for (size_t offset = 0; offset < 64; offset += 5) {
            for (uint64_t n = 0; n + offset <= in.size(); n += (n < 140 ? 1 : 37)) {
                Guarded got(n), want(n);
                k().map_segment_bytes(in.data() + offset, n, profile, mask, reinterpret_cast<char*>(got.at()));
                scalar().map_segment_bytes(in.data() + offset, n, profile, mask, reinterpret_cast<char*>(want.at()));
                ASSERT_TRUE(same_output(got, want, n)) << "offset " << offset << ", n " << n;
                // The map itself, byte by byte.
                for (uint64_t i = 0; i < n; ++i)
                    ASSERT_EQ(want.at()[i], map[in[offset + i]]) << "offset " << offset << ", n " << n << ", i " << i;
            }
        }
    }
    // Every byte below 0x80 through every profile with each reserved byte
    // alone in the mask, and with all of them: a byte that the kernel takes
    // for another reserved byte, or for one, shows here.
    for (unsigned profile = 0; profile < NUM_PROFILES; ++profile)
        for (unsigned bit = 0; bit <= R_SET_SIZE; ++bit)
            ASSERT_NO_FATAL_FAILURE(expect_every_byte_mapped(k(), profile, bit < R_SET_SIZE ? 1u << bit : 0x1FFFu));
}

// Every mask of every profile over every byte below 0x80: the kernels
// that build the map's substitutions from the mask's bits by arithmetic
// must give each reserved byte its own substitute, and leave the others.
TEST_P(KernelVsScalar, SegmentWriterMapsEveryProfileAndMask) {
    for (unsigned profile = 0; profile < NUM_PROFILES; ++profile)
        for (unsigned mask = 1; mask < (1u << R_SET_SIZE); ++mask)
            ASSERT_NO_FATAL_FAILURE(expect_every_byte_mapped(k(), profile, mask));
}

TEST_P(KernelVsScalar, CharacterCheckFindsAnyNonMemberAnywhere) {
    Rng rng(5);
    std::string text(300, '0');
    for (auto& c : text) c = ALPHABET_N[uniform(rng, 0, ALPHABET_SIZE - 1)];
    // Every byte value that is not a member, including the reserved
    // characters inside 0x21..0x7E that a range test would let through.
    std::vector<char> outsiders;
    for (int c = 0; c < 256; ++c)
        if (DECODE_TABLE[c] == NOT_A_DIGIT) outsiders.push_back(static_cast<char>(c));
    for (size_t offset = 0; offset < 64; offset += 3) {
        for (size_t n = 0; n + offset <= text.size(); n += (n < 140 ? 1 : 23)) {
            ASSERT_TRUE(k().all_alphabet_n(text.data() + offset, n));
            for (size_t at = 0; at < n; ++at) {
                std::string bad = text;
                bad[offset + at] = outsiders[uniform(rng, 0, outsiders.size() - 1)];
                ASSERT_FALSE(k().all_alphabet_n(bad.data() + offset, n)) << "n " << n << ", at " << at;
                ASSERT_FALSE(scalar().all_alphabet_n(bad.data() + offset, n));
            }
            // A non-member just outside the range is not seen.
            std::string edge = text;
            if (offset > 0) edge[offset - 1] = '"';
            if (offset + n < edge.size()) edge[offset + n] = '\\';
            ASSERT_TRUE(k().all_alphabet_n(edge.data() + offset, n)) << "n " << n;
        }
    }
    for (const char c : outsiders) {
        const std::string one(1, c);
        EXPECT_FALSE(k().all_alphabet_n(one.data(), 1)) << static_cast<int>(static_cast<uint8_t>(c));
    }
}

// ---- Decoder steps -------------------------------------------------------

std::string group_chars(uint64_t v) {
    char five[5];
    value_to_chars(v, five);
    return std::string(five, 5);
}

// A run of data groups with, at group `at`, something that stops the batch:
// a character outside Alphabet-N at one of the five places, or a group value
// just past the data range; or, as a control, the largest data values.
std::string group_run(Rng& rng, size_t groups, size_t at, int what) {
    std::string s;
    for (size_t g = 0; g < groups; ++g) s += group_chars(uniform(rng, 0, 0xFFFFFFFF));
    if (at >= groups) return s;
    static const char outsiders[] = {'"', '\'', ',', ';', '\\', '|', '<', '>', '&', ' ', '\x00', '\x7f', '\x80', '\xff'};
    std::string g;
    switch (what) {
        case 0: case 1: case 2: case 3: case 4:
            g = group_chars(uniform(rng, 0, 0xFFFFFFFF));
            g[static_cast<size_t>(what)] = outsiders[uniform(rng, 0, sizeof outsiders - 1)];
            break;
        case 5: g = group_chars(DATA_LIMIT); break;                 // w = 85^4 - ... with last digit 1
        case 6: g = group_chars(DATA_LIMIT + 84); break;
        case 7: g = group_chars(GROUP_VALUE_LIMIT - 1); break;
        case 8: g = group_chars(uniform(rng, DATA_LIMIT, GROUP_VALUE_LIMIT - 1)); break;
        case 9: g = group_chars(0xFFFFFFFF); break;                 // control: w = 50529027, last digit 0
        default: g = group_chars(0xFFFFFFFF - uniform(rng, 0, 200)); break;  // control
    }
    s.replace(5 * at, 5, g);
    return s;
}

TEST_P(KernelVsScalar, GroupBatchStopsAtTheSameGroup) {
    Rng rng(6);
    // Up to 70 groups each count, then a few long runs, whose later groups
    // the AVX2 batch reads in wide steps and checks only by step.
    std::vector<size_t> counts;
    for (size_t groups = 0; groups <= 70; ++groups) counts.push_back(groups);
    counts.insert(counts.end(), {100, 137, 211});
    for (int what = 0; what < 11; ++what) {
        for (const size_t groups : counts) {
            for (size_t at = 0; at <= groups; ++at) {
                const std::string text = group_run(rng, groups, at, what);
                Guarded got(4 * groups), want(4 * groups);
                const size_t n_got = k().read_data_groups(ptr(text), groups, got.at());
                const size_t n_want = scalar().read_data_groups(ptr(text), groups, want.at());
                ASSERT_EQ(n_got, n_want) << "kind " << what << ", groups " << groups << ", at " << at;
                ASSERT_EQ(n_got, what >= 9 || at == groups ? groups : at);
                // Bytes past the groups read are the kernel's scratch; the
                // groups read and the guards must agree.
                ASSERT_TRUE(std::equal(got.bytes.begin(), got.bytes.begin() + static_cast<long>(GUARD + 4 * n_got),
                                       want.bytes.begin()));
                ASSERT_TRUE(std::equal(got.bytes.end() - static_cast<long>(GUARD), got.bytes.end(),
                                       want.bytes.end() - static_cast<long>(GUARD)));
            }
        }
    }
}

// Every byte value at every place of a group, early in a run (the exact
// steps) and deep in a long one (the wide steps and their check): the batch
// stops at that group exactly when the byte is outside Alphabet-N, and reads
// the same bytes before it.
TEST_P(KernelVsScalar, GroupBatchReadsEveryByteValueAlike) {
    Rng rng(16);
    constexpr size_t GROUPS = 120;
    for (const size_t at : {size_t{5}, size_t{11}, size_t{77}, size_t{101}}) {
        for (size_t place = 0; place < 5; ++place) {
            for (unsigned b = 0; b < 256; ++b) {
                std::string text = group_run(rng, GROUPS, GROUPS, 0);
                text[5 * at + place] = static_cast<char>(b);
                Guarded got(4 * GROUPS), want(4 * GROUPS);
                const size_t n_got = k().read_data_groups(ptr(text), GROUPS, got.at());
                const size_t n_want = scalar().read_data_groups(ptr(text), GROUPS, want.at());
                ASSERT_EQ(n_got, n_want) << "byte " << b << " at group " << at << ", place " << place;
                if (DECODE_TABLE[b] == NOT_A_DIGIT) {
                    ASSERT_EQ(n_got, at);
                }
                ASSERT_TRUE(std::equal(got.bytes.begin(), got.bytes.begin() + static_cast<long>(GUARD + 4 * n_got),
                                       want.bytes.begin()))
                    << "byte " << b << " at group " << at << ", place " << place;
            }
        }
    }
}

// A signal-dense text for the decoder's walk, as items with the bytes each
// stands for: runs of data groups, tails, fills and DP segments, ended now
// and then by an item the walk must leave to its caller (a DP segment
// holding a character it does not read, an undefined value, a character
// outside Alphabet-N at any place of a group), and cut short at any
// character (a DP segment cut short is left too).
struct WalkItem {
    std::string chars;
    Bytes bytes;     // what it decodes to
    size_t room;     // the room the walk asks for it
    bool stops;      // the walk leaves it to its caller
};

// Items of the kinds up to `kinds`: up to 36, runs, tails and fills only.
std::vector<WalkItem> walk_items_text(Rng& rng, size_t items, uint64_t kinds = 40) {
    std::vector<WalkItem> out;
    for (size_t i = 0; i < items; ++i) {
        const uint64_t what = uniform(rng, 0, kinds);
        if (what < 20) {  // a run of data groups
            const uint64_t run = uniform(rng, 0, 3) == 0 ? uniform(rng, 0, 60) : uniform(rng, 0, 6);
            for (uint64_t g = 0; g < run; ++g) {
                const uint64_t v = uniform(rng, 0, 9) == 0 ? 0xFFFFFFFF - uniform(rng, 0, 3) : uniform(rng, 0, 0xFFFFFFFF);
                out.push_back({group_chars(v), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}, 4, false});
            }
        } else if (what < 34) {  // a tail
            const TailSignal t{uniform(rng, 0, 1) == 1, static_cast<uint32_t>(uniform(rng, 1, 32)), static_cast<uint8_t>(uniform(rng, 0, 255)), static_cast<uint8_t>(uniform(rng, 0, 255))};
            Bytes b(t.zeros, 0);
            b.insert(t.zeros_after ? b.begin() : b.end(), {t.first, t.second});
            out.push_back({group_chars(pack_tail(t)), b, 34, false});
        } else if (what < 37) {  // a fill
            const FillSignal f{static_cast<uint8_t>(uniform(rng, 0, 255)), static_cast<uint32_t>(uniform(rng, 0, 3) == 0 ? uniform(rng, 1, 2048) : uniform(rng, 1, 40))};
            out.push_back({group_chars(pack_fill(f)), Bytes(f.length, f.byte), f.length, false});
        } else {  // a group the walk leaves
            std::string g;
            switch (what) {
                case 37: {  // a DP segment, whole, or holding a character it does not read
                    const uint32_t length = static_cast<uint32_t>(uniform(rng, 0, 3) == 0 ? uniform(rng, 1, 2048) : uniform(rng, 1, 70));
                    const uint32_t profile = static_cast<uint32_t>(uniform(rng, 0, 7));
                    const uint32_t mask = static_cast<uint32_t>(uniform(rng, 0, 0x1FFF));
                    const SubstitutionList list = build_substitutions(profile, mask);
                    std::string chars = group_chars(pack_dp({length, mask, profile}));
                    Bytes bytes;
                    for (uint32_t j = 0; j < length; ++j) {
                        const char c = ALPHABET_N[uniform(rng, 0, 84)];
                        uint8_t b = static_cast<uint8_t>(c);
                        for (unsigned q = 0; q < list.count; ++q)
                            if (list.pairs[q].substitute == static_cast<uint8_t>(c)) b = list.pairs[q].reserved;
                        chars += c;
                        bytes.push_back(b);
                    }
                    const bool bad = uniform(rng, 0, 3) == 0;
                    if (bad) chars[5 + uniform(rng, 0, length - 1)] = "\"' \x7f\x80"[uniform(rng, 0, 4)];
                    out.push_back({chars, bad ? Bytes{} : bytes, length, bad});
                    continue;
                }
                case 38: g = group_chars(uniform(rng, FUTURE_SIGNAL_BASE, GROUP_VALUE_LIMIT - 1)); break;
                default:
                    g = group_chars(uniform(rng, 0, 0xFFFFFFFF));
                    g[uniform(rng, 0, 4)] = "\"' ,;\\|<>&\x7f\x80\xff\n"[uniform(rng, 0, 12)];
            }
            out.push_back({g, {}, 0, true});
        }
    }
    return out;
}

// Every kernel's walk, the scalar one included, against what the items
// say: from a group start, with room to spare or running short at any
// item, it stops at the first item it leaves, that does not fit, or where
// the text ends (whole groups only); the bytes before the stop are the
// items', and nothing is written past the room.
void check_walk_over(const std::vector<WalkItem>& items, Rng& rng, int round) {
    std::vector<const Kernels*> ks = {&kernels::SCALAR};
    for (const Kernels* k : {kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k && kernels::supported(*k)) ks.push_back(k);
    std::string text;
    Bytes all;
    for (const WalkItem& it : items) {
        text += it.chars;
        all.insert(all.end(), it.bytes.begin(), it.bytes.end());
    }
    const size_t length = uniform(rng, 0, 3) == 0 ? uniform(rng, 0, text.size()) : text.size();
    size_t first = 0;  // an item's start
    for (size_t i = uniform(rng, 0, 2) == 0 ? uniform(rng, 0, items.size()) : 0; i > 0; --i)
        first += items[i - 1].chars.size();
    if (first > length) return;
    size_t room = uniform(rng, 0, 1) == 0 ? all.size() + 64 : uniform(rng, 0, all.size() + 40);
    if (uniform(rng, 0, 2) == 0 && !items.empty()) {
        // Room that ends at an item's last byte, or one byte short of it.
        const size_t last = uniform(rng, 0, items.size() - 1);
        size_t at = 0, bytes = 0;
        for (size_t i = 0; i < last; ++i) {
            if (at >= first) bytes += items[i].bytes.size();
            at += items[i].chars.size();
        }
        if (at >= first) room = bytes + items[last].room - uniform(rng, 0, 1);
    }
    // Where the walk must stop, and the bytes it must have written.
    size_t want_a = 0, want_p = 0, at = 0;
    for (const WalkItem& it : items) {
        if (at < first) {
            at += it.chars.size();
            continue;
        }
        if (length - at < it.chars.size() || it.stops || room - want_p < it.room) break;
        at += it.chars.size();
        want_p += it.bytes.size();
    }
    want_a = std::max(at, first);
    Bytes want_bytes;
    {
        size_t skipped = 0, q = 0;
        for (const WalkItem& it : items) {
            if (skipped < first) {
                skipped += it.chars.size();
                continue;
            }
            if (q >= want_p) break;
            want_bytes.insert(want_bytes.end(), it.bytes.begin(), it.bytes.end());
            q += it.bytes.size();
        }
        want_bytes.resize(want_p);
    }
    for (const Kernels* k : ks) {
        Guarded got(room);
        const kernels::ItemWalk w = k->walk_items(ptr(text), length, first, got.at(), 0, room);
        ASSERT_EQ(w.a, want_a) << k->name << ", round " << round;
        ASSERT_EQ(w.p, want_p) << k->name << ", round " << round;
        ASSERT_EQ(Bytes(got.at(), got.at() + w.p), want_bytes) << k->name << ", round " << round;
        ASSERT_TRUE(std::all_of(got.at() + room, got.at() + room + GUARD, [](uint8_t b) { return b == GUARD_BYTE; }))
            << k->name << " wrote past the room";
    }
}

TEST(KernelWalk, DecoderWalkReadsUpToTheFirstItemItLeaves) {
    Rng rng(11);
    for (int round = 0; round < 3000; ++round) check_walk_over(walk_items_text(rng, uniform(rng, 0, 40)), rng, round);
}

TEST(KernelWalk, DecoderWalkReadsTailDenseTextWithRoomToSpareOrShortAnywhere) {
    // Binary data's shape: hundreds of runs, tails and fills with nothing
    // the walk leaves but, now and then, a last item, so that the walk's
    // stretches reach their longest and its tails are written both with
    // room for a whole stretch of them and short of it.
    Rng rng(12);
    for (int round = 0; round < 300; ++round) {
        std::vector<WalkItem> items = walk_items_text(rng, uniform(rng, 100, 600), 36);
        const std::vector<WalkItem> last = walk_items_text(rng, uniform(rng, 0, 1));
        items.insert(items.end(), last.begin(), last.end());
        check_walk_over(items, rng, round);
    }
}

// Every two bytes side by side in a group amid data groups, at the first two
// places and at the middle two, in a data group and in a signal: the batch
// and the walk of every kernel read the group as its value says (a data
// group, a tail or a fill read, anything else left), and its bytes with it.
// DP signals, whose segment is the characters after them, are only read.
TEST(KernelGroups, EveryTwoBytesSideBySideReadAsTheGroupsValueSays) {
    std::vector<const Kernels*> ks;
    for (const Kernels* k : {&kernels::SCALAR, kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k && kernels::supported(*k)) ks.push_back(k);
    constexpr size_t GROUPS = 10, AT = 4, ROOM = 4096;
    std::string text;
    Bytes around;  // the data groups' bytes
    for (size_t g = 0; g < GROUPS; ++g) {
        const auto v = static_cast<uint32_t>(0x9E3779B9u * (g + 1));
        text += group_chars(v);
        for (int shift = 24; shift >= 0; shift -= 8) around.push_back(static_cast<uint8_t>(v >> shift));
    }
    for (const uint64_t base : {uint64_t{0x89ABCDEF}, TAIL_SIGNAL_BASE + 0x12345}) {
        for (const size_t place : {size_t{0}, size_t{2}}) {
            for (unsigned pair = 0; pair < 65536; ++pair) {
                std::string g = group_chars(base);
                g[place] = static_cast<char>(pair & 0xFF);
                g[place + 1] = static_cast<char>(pair >> 8);
                text.replace(5 * AT, 5, g);
                uint64_t v = 0;
                const bool members = chars_to_value(ptr(g), v);
                const GroupKind kind = members ? classify(v) : GroupKind::undefined;
                // The group's bytes where the walk reads it.
                Bytes item;
                if (kind == GroupKind::data) {
                    for (int shift = 24; shift >= 0; shift -= 8) item.push_back(static_cast<uint8_t>(v >> shift));
                } else if (kind == GroupKind::tail_signal) {
                    const TailSignal t = unpack_tail(v);
                    if (!t.zeros_after) item.assign(t.zeros, 0);
                    item.push_back(t.first);
                    item.push_back(t.second);
                    if (t.zeros_after) item.insert(item.end(), t.zeros, 0);
                } else if (kind == GroupKind::fill_signal) {
                    const FillSignal f = unpack_fill(v);
                    item.assign(f.length, f.byte);
                }
                const bool read = kind == GroupKind::data || kind == GroupKind::tail_signal ||
                                  kind == GroupKind::fill_signal;
                Bytes want;
                for (size_t i = 0; i < around.size(); ++i) {
                    if (i == 4 * AT && !read) break;
                    if (i == 4 * AT) want.insert(want.end(), item.begin(), item.end());
                    if (i / 4 != AT) want.push_back(around[i]);
                }
                for (const Kernels* k : ks) {
                    Guarded batch(4 * GROUPS);
                    const size_t n = k->read_data_groups(ptr(text), GROUPS, batch.at());
                    ASSERT_EQ(n, kind == GroupKind::data ? GROUPS : AT) << k->name << ", bytes " << pair << " at " << place;
                    ASSERT_TRUE(std::equal(batch.at(), batch.at() + 4 * n, want.begin())) << k->name << ", bytes " << pair;
                    if (kind == GroupKind::dp_signal) continue;
                    Guarded walk(ROOM);
                    const kernels::ItemWalk w = k->walk_items(ptr(text), text.size(), 0, walk.at(), 0, ROOM);
                    ASSERT_EQ(w.a, read ? text.size() : 5 * AT) << k->name << ", bytes " << pair << " at " << place;
                    ASSERT_EQ(Bytes(walk.at(), walk.at() + w.p), want) << k->name << ", bytes " << pair << " at " << place;
                }
            }
        }
    }
}

// Every profile and reserved mask: a segment of each of the profile's
// characters in use among Alphabet-N ones reads as the scalar reader reads
// it (the AVX2 reader finds the mask's reserved bytes without a loop).
TEST_P(KernelVsScalar, SegmentReaderMatchesForEveryProfileAndMask) {
    for (unsigned profile = 0; profile < 8; ++profile) {
        for (unsigned mask = 0; mask <= 0x1FFF; ++mask) {
            const auto used = static_cast<size_t>(std::popcount(mask));
            Bytes t;
            for (size_t i = 0; i < 13; ++i) {
                t.push_back(static_cast<uint8_t>(ALPHABET_N[(7 * i + mask) % 85]));
                if (i < used) t.push_back(static_cast<uint8_t>(PROFILES[profile][i]));
                if (i < used) t.push_back(static_cast<uint8_t>(PROFILES[profile][used - 1 - i]));
            }
            Guarded got(t.size()), want(t.size());
            const bool ok_got = k().read_segment_chars(t.data(), t.size(), profile, mask, got.at());
            const bool ok_want = scalar().read_segment_chars(t.data(), t.size(), profile, mask, want.at());
            ASSERT_TRUE(ok_want) << "profile " << profile << " mask " << mask;
            ASSERT_EQ(ok_got, ok_want) << "profile " << profile << " mask " << mask;
            ASSERT_TRUE(same_output(got, want, t.size())) << "profile " << profile << " mask " << mask;
        }
    }
}

TEST_P(KernelVsScalar, SegmentReaderAndCompactionMatch) {
    Rng rng(7);
    for (int round = 0; round < 30; ++round) {
        const unsigned profile = static_cast<unsigned>(uniform(rng, 0, 7));
        const unsigned mask = static_cast<unsigned>(uniform(rng, 0, 0x1FFF));
        Bytes text(300);
        for (auto& c : text) c = static_cast<uint8_t>(uniform(rng, 0, 3) ? ALPHABET_N[uniform(rng, 0, 84)] : PROFILES[profile][uniform(rng, 0, 12)]);
        for (size_t offset = 0; offset < 64; offset += 7) {
            for (uint64_t n = 0; n + offset <= text.size(); n += (n < 140 ? 1 : 29)) {
                for (int bad = 0; bad < 2; ++bad) {
                    Bytes t = text;
                    // Bytes from 0x80 up, a reserved character, control
                    // characters (which the AVX2 reader's rows never reach)
                    // and DEL.
                    const uint8_t outsiders[] = {static_cast<uint8_t>(0x80 + uniform(rng, 0, 127)), '"',
                                                 static_cast<uint8_t>(uniform(rng, 0, 0x1F)), 0x7F};
                    if (bad && n > 0) t[offset + uniform(rng, 0, n - 1)] = outsiders[uniform(rng, 0, 3)];
                    Guarded got(n), want(n);
                    const bool ok_got = k().read_segment_chars(t.data() + offset, n, profile, mask, got.at());
                    const bool ok_want = scalar().read_segment_chars(t.data() + offset, n, profile, mask, want.at());
                    ASSERT_EQ(ok_got, ok_want) << "n " << n;
                    if (ok_want) {
                        ASSERT_TRUE(same_output(got, want, n)) << "n " << n;
                    }
                }
            }
        }
    }
    for (int round = 0; round < 200; ++round) {
        const size_t n = uniform(rng, 0, 400);
        const uint64_t odds = uniform(rng, 1, 6);
        Bytes t(n);
        for (auto& c : t) c = uniform(rng, 0, odds) == 0 ? static_cast<uint8_t>(" \t\n\r"[uniform(rng, 0, 3)]) : static_cast<uint8_t>(uniform(rng, 0, 255));
        Guarded got(n), want(n);
        const size_t k_got = k().compact_whitespace(t.data(), n, got.at());
        const size_t k_want = scalar().compact_whitespace(t.data(), n, want.at());
        ASSERT_EQ(k_got, k_want);
        ASSERT_TRUE(std::equal(got.at(), got.at() + k_got, want.at()));
    }
}

TEST(KernelCompaction, LinesOfEveryWidthAndSparseWhitespace) {
    // Whitespace compaction in every kernel the CPU runs, the scalar one
    // included, against a plain filter: lines of every width ended by one
    // or two whitespace bytes (a step holding none, one, two or more of
    // them), with now and then a byte at or below 0x20 that is not
    // whitespace, or one from 0x80 up; nothing is written past n.
    Rng rng(10);
    const char* const ends[] = {"\n", "\r\n", " ", "\t", "\n\n\n"};
    std::vector<const Kernels*> ks = {&kernels::SCALAR};
    for (const Kernels* k : {kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k && kernels::supported(*k)) ks.push_back(k);
    for (size_t width = 1; width <= 100; ++width) {
        for (const char* end : ends) {
            Bytes t;
            while (t.size() < 700) {
                for (size_t i = 0; i < width; ++i) {
                    const uint64_t r = uniform(rng, 0, 60);
                    t.push_back(r == 0 ? static_cast<uint8_t>(uniform(rng, 0, 0x20)) : r == 1 ? 0x80 + static_cast<uint8_t>(uniform(rng, 0, 127)) : static_cast<uint8_t>(ALPHABET_N[uniform(rng, 0, 84)]));
                }
                for (const char* e = end; *e; ++e) t.push_back(static_cast<uint8_t>(*e));
            }
            for (const size_t n : {t.size(), size_t{65}, size_t{97}, uniform(rng, 0, t.size())}) {
                Bytes want;
                for (size_t i = 0; i < n; ++i)
                    if (!is_whitespace(t[i])) want.push_back(t[i]);
                for (const Kernels* k : ks) {
                    Guarded got(n);
                    const size_t kept = k->compact_whitespace(t.data(), n, got.at());
                    ASSERT_EQ(Bytes(got.at(), got.at() + kept), want) << k->name << ", width " << width << ", n " << n;
                    ASSERT_TRUE(std::all_of(got.at() + n, got.at() + n + GUARD, [](uint8_t b) { return b == GUARD_BYTE; }))
                        << k->name << " wrote past n";
                }
            }
        }
    }
}

// The scalar batch over the compacted text's groups from `first`: how many
// of the `count` lead as data groups, their bytes at out.
size_t scalar_read(const std::string& compact, size_t first, size_t count, uint8_t* out) {
    return kernels::SCALAR.read_data_groups(ptr(compact) + 5 * first, count, out);
}

TEST(KernelLineReader, ReadsWhatTheCompactedTextHolds) {
    // The group reader over text in lines, in every kernel that has one,
    // against the compacted text: lines of several widths and ends, from a
    // group start in any line, with a damaged group (a character outside
    // Alphabet-N, a signal, a value the batch doubts) or damaged lines (a
    // line end of other bytes, a line a character short or long, a space
    // inside a line, a blank line), and room running short. Where it stops
    // must be a group start of the compacted text, the groups before it its
    // data groups, their bytes the scalar batch's, and nothing written past
    // the room; over undamaged text it must read nearly all of it.
    Rng rng(12);
    const char* const ends[] = {"\n", "\r\n", " ", "\t\n"};
    std::vector<const Kernels*> ks;
    for (const Kernels* k : {&kernels::SCALAR, kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k && kernels::supported(*k) && k->read_line_groups) ks.push_back(k);
    if (ks.empty()) GTEST_SKIP() << "no kernel here reads text in lines";
    for (int round = 0; round < 4000; ++round) {
        const size_t width = uniform(rng, 0, 3) == 0 ? uniform(rng, kernels::MIN_LINE_WIDTH, 240)
                                                     : std::vector<size_t>{30, 31, 64, 76}[uniform(rng, 0, 3)];
        const std::string eol = ends[uniform(rng, 0, 3)];
        // Some texts long enough that the places of a step's registers go
        // round their lines several times over (a reader may work them
        // out once per call).
        const size_t groups = uniform(rng, 0, round % 4 == 0 ? 2500 : 300);
        std::string flat;
        for (size_t g = 0; g < groups; ++g) flat += group_chars(uniform(rng, 0, 0xFFFFFFFF));
        const uint64_t damage = uniform(rng, 0, 9);
        if (damage == 1 && groups > 0) flat[uniform(rng, 0, flat.size() - 1)] = "\"'\x7f\x80,"[uniform(rng, 0, 4)];
        if (damage == 2 && groups > 0)
            flat.replace(5 * uniform(rng, 0, groups - 1), 5,
                         group_chars(uniform(rng, 0, 1) ? 0xFFFFFFFF - uniform(rng, 0, 84)
                                                        : uniform(rng, DATA_LIMIT, GROUP_VALUE_LIMIT - 1)));
        std::string text;
        for (size_t i = 0; i < flat.size(); i += width) text += flat.substr(i, width) + eol;
        if (damage >= 3 && damage <= 7 && !flat.empty()) {
            // A line end or a line, somewhere after the first line.
            const size_t line = uniform(rng, 1, (flat.size() + width - 1) / width);
            const size_t at = std::min(text.size() - 1, line * (width + eol.size()) - eol.size());
            switch (damage) {
                case 3: text[at] = uniform(rng, 0, 1) ? '\r' : 'x'; break;  // other line-end bytes
                case 4: text.erase(at - 1, 1); break;                        // a line a character short
                case 5: text.insert(at, 1, '0'); break;                      // and one a character long
                case 6: text.insert(at - std::min(at, uniform(rng, 1, width - 1)), 1, ' '); break;
                default: text.insert(at, eol); break;                        // a blank line
            }
        }
        std::string compact;
        std::vector<size_t> raw;  // where each compacted character lies in the text
        for (size_t i = 0; i < text.size(); ++i)
            if (!is_whitespace(static_cast<uint8_t>(text[i]))) {
                compact += text[i];
                raw.push_back(i);
            }
        if (compact.size() < 5) continue;
        const size_t first = uniform(rng, 1, compact.size() / 5 - (compact.size() % 5 == 0 ? 1 : 0));
        if (5 * first >= compact.size()) continue;
        const size_t a = raw[5 * first];
        size_t b = a;
        while (b < text.size() && !is_whitespace(static_cast<uint8_t>(text[b]))) ++b;
        if (b == text.size()) continue;
        const size_t left = (compact.size() - 5 * first) / 5;
        const size_t room = uniform(rng, 0, 1) ? 4 * left + 64 : uniform(rng, 0, 4 * left + 64);
        Guarded want(4 * left);
        const size_t data = scalar_read(compact, first, left, want.at());
        const uint32_t end_bytes = eol.size() == 1 ? static_cast<uint8_t>(eol[0])
                                                   : static_cast<uint8_t>(eol[0]) | uint32_t{static_cast<uint8_t>(eol[1])} << 8;
        for (const Kernels* k : ks) {
            SCOPED_TRACE(std::string(k->name) + ", round " + std::to_string(round) + ", width " + std::to_string(width));
            Guarded got(room);
            const kernels::ItemWalk w =
                k->read_line_groups(ptr(text), text.size(), a, b, width, eol.size(), end_bytes, got.at(), 0, room);
            ASSERT_EQ(w.p % 4, 0u);
            const size_t read = w.p / 4;
            ASSERT_LE(read, data);
            ASSERT_LE(w.p, room);
            const size_t kept = static_cast<size_t>(std::count_if(text.begin(), text.begin() + static_cast<long>(w.a),
                                                                  [](char c) { return !is_whitespace(static_cast<uint8_t>(c)); }));
            ASSERT_EQ(kept, 5 * (first + read)) << "stopped elsewhere than the start of the groups it read";
            ASSERT_TRUE(std::equal(got.at(), got.at() + w.p, want.at()));
            ASSERT_TRUE(std::all_of(got.at() + room, got.at() + room + GUARD, [](uint8_t x) { return x == GUARD_BYTE; }))
                << "wrote past the room";
            if (damage == 0 || damage >= 8) {
                ASSERT_GE(w.p + 4 * 16, std::min(4 * data, room)) << "stopped early in undamaged lines";
            }
        }
    }
}

// ---- The whole codec -----------------------------------------------------

::testing::AssertionResult same_decoding(const Decoded& got, const Decoded& want) {
    if (got.ok != want.ok) return ::testing::AssertionFailure() << "one decodes, the other fails";
    if (got.ok && !std::equal(got.bytes.begin(), got.bytes.end(), want.bytes.begin(), want.bytes.end())) return ::testing::AssertionFailure() << "other bytes";
    if (!got.ok && (got.error.kind != want.error.kind || got.error.character != want.error.character ||
                    got.error.number != want.error.number))
        return ::testing::AssertionFailure() << "other error fields";
    return ::testing::AssertionSuccess();
}

TEST_P(KernelVsScalar, SharedVectorTable) {
    std::string problem;
    const std::vector<VectorCase> cases = load_vectors(problem);
    ASSERT_TRUE(problem.empty()) << problem;
    for (const VectorCase& c : cases) {
        SCOPED_TRACE("vector line " + std::to_string(c.line));
        if (c.kind == "encode") {
            const RangeEncoding e = detail::encode_range_with(k(), c.input.data(), c.input.size(), 0, c.input.size(), {}, true);
            EXPECT_EQ(e.text, std::string(c.output.begin(), c.output.end()));
        }
        const Bytes& text = c.kind == "encode" ? c.output : c.input;
        const Decoded got = decode_text_with(k(), text.data(), text.size());
        EXPECT_TRUE(same_decoding(got, decode_text_with(scalar(), text.data(), text.size())));
        if (c.kind == "error") {
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error.character, c.character);
            EXPECT_EQ(got.error.number, c.number);
        } else {
            EXPECT_TRUE(got.ok);
        }
    }
}

TEST_P(KernelVsScalar, GeneratedInputsEncodeAndDecodeAlike) {
    Rng rng(8);
    for (int i = 0; i < 300; ++i) {
        const Bytes x = generate_encoder_input(rng, uniform(rng, 0, i < 200 ? 3000 : 70000));
        const RangeEncoding got = detail::encode_range_with(k(), x.data(), x.size(), 0, x.size(), {}, true);
        const RangeEncoding want = detail::encode_range_with(scalar(), x.data(), x.size(), 0, x.size(), {}, true);
        ASSERT_EQ(got.text, want.text) << "input " << i;
        ASSERT_EQ(got.stop, want.stop);
        ASSERT_EQ(got.checkpoints.size(), want.checkpoints.size());
        // Not recording, binary data takes the kernel's fused walk, if it has one.
        ASSERT_EQ(detail::encode_range_with(k(), x.data(), x.size(), 0, x.size(), {}, false).text, want.text)
            << "input " << i;

        // The text, cut or damaged at a random place, or with whitespace.
        std::string text = got.text;
        switch (uniform(rng, 0, 4)) {
            case 0: break;
            case 1: text.resize(uniform(rng, 0, text.size())); break;
            case 2: {  // a character outside Alphabet-N, kept well-formed UTF-8 as callers do
                static const char* const outside[] = {"\"", "\xc2\x80", " ", ",", "\\", "\xc3\xbf", "\x7f"};
                if (!text.empty()) text.replace(uniform(rng, 0, text.size() - 1), 1, outside[uniform(rng, 0, 6)]);
                break;
            }
            case 3: if (!text.empty()) text[uniform(rng, 0, text.size() - 1)] = ALPHABET_N[uniform(rng, 0, 84)]; break;
            default:
                for (int w = 0; w < 20 && !text.empty(); ++w)
                    text.insert(uniform(rng, 0, text.size()), 1, " \t\n\r"[uniform(rng, 0, 3)]);
        }
        ASSERT_TRUE(same_decoding(decode_text_with(k(), ptr(text), text.size()),
                                  decode_text_with(scalar(), ptr(text), text.size())))
            << "input " << i;
    }
}

TEST_P(KernelVsScalar, RandomBytesAndTextAtManySizes) {
    Rng rng(9);
    for (size_t n = 0; n < 600; n += 1 + n / 16) {
        Bytes rand = random_bytes(rng, n);
        Bytes text(n);
        static const char python[] = "def f(x):\n    return x  # \"q\", 'r'; a|b<c>&d\\\t";
        for (auto& c : text) c = static_cast<uint8_t>(python[uniform(rng, 0, sizeof python - 2)]);
        for (const Bytes* x : {&rand, &text}) {
            const std::string a = detail::encode_range_with(k(), x->data(), n, 0, n, {}, false).text;
            const std::string b = detail::encode_range_with(scalar(), x->data(), n, 0, n, {}, false).text;
            ASSERT_EQ(a, b) << "n " << n;
            const Decoded d = decode_text_with(k(), ptr(a), a.size());
            ASSERT_TRUE(d.ok);
            ASSERT_EQ(d.bytes, *x);
        }
    }
}

TEST(KernelDispatch, SelectedKernelIsTheBestTheCpuRuns) {
    const Kernels& chosen = kernels::selected();
    EXPECT_TRUE(kernels::supported(chosen));
    EXPECT_TRUE(kernels::supported(kernels::SCALAR));
    const Kernels* best = &kernels::SCALAR;
    for (const Kernels* k : {kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k && kernels::supported(*k)) best = k;
    EXPECT_EQ(&chosen, best) << "selected " << chosen.name;
    EXPECT_EQ(&kernels::selected(), &chosen);  // chosen once
}

}  // namespace
}  // namespace quorzan::test
