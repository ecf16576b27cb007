// Property: every kernel this CPU runs gives what the scalar kernel gives:
// the same text for the input taken as bytes, and the same DP plan at each
// of its first positions (wherever the walk would ask or not); the same
// bytes, or the same
// error fields, for the input taken as a text, and for the input's own
// encoding left whole, cut short and with one character replaced (the input
// chooses where and by what); the same stops of the parallel encoder's
// any-phase look-ahead, walked from one to the next over the input, with and
// without a limit (the input chooses it); the same stop and bytes of the
// decoder's walk over the input's encoding, whole and damaged, with room to
// spare and with room the input chooses; the same decoding of that encoding
// in lines, whole and damaged.
//
// The decoder's callers hand it well-formed UTF-8; bytes from 0x80 up are
// widened from Latin-1 first, as the byte-string callers do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode.hpp"
#include "encode_internal.hpp"
#include "fuzz_check.hpp"
#include "kernels/kernels.hpp"
#include "latin1_reference.hpp"
#include "parallel_internal.hpp"

namespace {

using namespace quorzan::codec;

bool same(const Decoded& a, const Decoded& b) {
    if (a.ok != b.ok) return false;
    if (a.ok) return std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
    return a.error.kind == b.error.kind && a.error.character == b.error.character && a.error.number == b.error.number;
}

void check_decoding(const kernels::Kernels& k, const uint8_t* text, size_t n) {
    FUZZ_CHECK(same(decode_text_with(k, text, n), decode_text_with(kernels::SCALAR, text, n)),
               "a kernel decodes a text differently from the scalar kernel");
}

// The decoder's walk from the text's start, with the room given: where it
// stops and the bytes it wrote before that (what it writes past them is
// scratch).
void check_walk(const kernels::Kernels& k, const uint8_t* text, size_t n, size_t room) {
    std::vector<uint8_t> got(room), want(room);
    const kernels::ItemWalk g = k.walk_items(text, n, 0, got.data(), 0, room);
    const kernels::ItemWalk w = kernels::SCALAR.walk_items(text, n, 0, want.data(), 0, room);
    FUZZ_CHECK(g.a == w.a && g.p == w.p && std::equal(got.begin(), got.begin() + static_cast<long>(g.p), want.begin()),
               "a kernel's decoder walk stops elsewhere or writes otherwise than the scalar kernel's");
}

// The text in lines of 30 to 109 characters, each ended by LF, CRLF or a
// space, as the seed says.
std::string wrapped(const std::string& text, uint64_t seed) {
    static const char* const ends[] = {"\n", "\r\n", " "};
    const size_t width = 30 + seed % 80;
    const char* end = ends[(seed >> 7) % 3];
    std::string out;
    for (size_t i = 0; i < text.size(); i += width) out.append(text, i, width).append(end);
    return out;
}

void check_scan(const kernels::Kernels& k, const uint8_t* data, size_t size, uint64_t to) {
    for (uint64_t q = 0; q < size;) {
        const uint64_t stop = detail::next_possible_signal_with(k, data, size, q, to);
        FUZZ_CHECK(stop == detail::next_possible_signal_with(kernels::SCALAR, data, size, q, to),
                   "a kernel's any-phase look-ahead stops elsewhere than the scalar kernel's");
        q = stop + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> as_text = latin1_widened(data, size);
    const std::string text = detail::encode_range_with(kernels::SCALAR, data, size, 0, size, {}, false).text;
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());

    // Where to cut and what to put, from the input itself.
    uint64_t seed = 0;
    for (size_t i = 0; i < size && i < 4; ++i) seed = seed * 251 + data[size - 1 - i];
    static const char replacements[] = "0#~\"\\ \n,;|&<>\x7f";

    for (const kernels::Kernels* k : {kernels::avx2_kernels(), kernels::avx512_kernels()}) {
        if (k == nullptr || !kernels::supported(*k)) continue;
        FUZZ_CHECK(detail::encode_range_with(*k, data, size, 0, size, {}, false).text == text,
                   "a kernel encodes differently from the scalar kernel");
        for (uint64_t p = 0; p + 20 <= size && p < 64; ++p) {
            const auto got = detail::plan_dp_segment(data, size, p, *k);
            const auto want = detail::plan_dp_segment(data, size, p, kernels::SCALAR);
            FUZZ_CHECK(got.has_value() == want.has_value() &&
                           (!got || (got->length == want->length && got->profile == want->profile &&
                                     got->mask == want->mask)),
                       "a kernel plans a DP segment differently from the scalar kernel");
        }
        check_scan(*k, data, size, size);
        check_scan(*k, data, size, seed % (size + 1));
        check_decoding(*k, as_text.data(), as_text.size());
        check_decoding(*k, t, text.size());
        check_walk(*k, t, text.size(), size + 64);
        check_walk(*k, t, text.size(), seed % (size + 1));
        if (!text.empty()) {
            check_decoding(*k, t, seed % text.size());
            std::string damaged = text;
            damaged[seed % text.size()] = replacements[(seed >> 16) % (sizeof replacements - 1)];
            check_decoding(*k, reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size());
            check_walk(*k, reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size(), size + 64);
            // In lines (the kernel's reader over lines, where it has one),
            // whole and damaged.
            const std::string lines = wrapped(text, seed);
            check_decoding(*k, reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
            std::string bad_lines = lines;
            bad_lines[(seed >> 8) % lines.size()] = replacements[(seed >> 24) % (sizeof replacements - 1)];
            check_decoding(*k, reinterpret_cast<const uint8_t*>(bad_lines.data()), bad_lines.size());
        }
    }
    return 0;
}
