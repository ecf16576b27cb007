// The baseline build's entry points for the kernel benchmark: compiled
// against an earlier commit's codec (extracted into the build tree, see
// bench/CMakeLists.txt) and linked with it into a shared object that the
// benchmark loads with dlopen, so that both builds' kernels are timed in
// turn in one run. Only these extern "C" functions are visible; the codec's
// own symbols stay hidden inside the object.
//
// Kernel k: 0 scalar, 1 AVX2, 2 AVX-512.
#include <cstdlib>
#include <cstring>

#include "decode.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "kernels/kernels.hpp"
#include "parallel_internal.hpp"

namespace {

using namespace quorzan::codec;

const kernels::Kernels* kernel(int k) {
    switch (k) {
        case 0: return &kernels::SCALAR;
        case 1: return kernels::avx2_kernels();
        case 2: return kernels::avx512_kernels();
        default: return nullptr;
    }
}

}  // namespace

#define QUORZAN_BASELINE_EXPORT extern "C" __attribute__((visibility("default")))

// The kernel's name when the build has it and this CPU runs it, else null.
QUORZAN_BASELINE_EXPORT const char* quorzan_baseline_kernel(int k) {
    const kernels::Kernels* p = kernel(k);
    return p && kernels::supported(*p) ? p->name : nullptr;
}

// Encodes the whole input (warm view: encode_range); returns the text's
// length and, when out is not null, copies the text there.
QUORZAN_BASELINE_EXPORT size_t quorzan_baseline_encode(int k, const uint8_t* in, size_t n, char* out) {
    const RangeEncoding e = detail::encode_range_with(*kernel(k), in, n, 0, n, {}, false);
    if (out) std::memcpy(out, e.text.data(), e.text.size());
    return e.text.size();
}

// Decodes the text; returns the output's length, or SIZE_MAX when the text
// does not decode. Copies the output to out when out is not null.
QUORZAN_BASELINE_EXPORT size_t quorzan_baseline_decode(int k, const uint8_t* text, size_t n, uint8_t* out) {
    const Decoded d = decode_text_with(*kernel(k), text, n);
    if (!d.ok) return SIZE_MAX;
    if (out) std::memcpy(out, d.bytes.begin(), d.bytes.size());
    return d.bytes.size();
}

// The any-phase look-ahead walked from stop to stop over the input; returns
// the number of stops.
QUORZAN_BASELINE_EXPORT uint64_t quorzan_baseline_scan(int k, const uint8_t* in, size_t n) {
    uint64_t stops = 0;
    for (uint64_t q = 0; q < n; ++stops) q = detail::next_possible_signal_with(*kernel(k), in, n, q, n) + 1;
    return stops;
}

// End to end: the C interface's steps, the block cut down and freed.
QUORZAN_BASELINE_EXPORT size_t quorzan_baseline_encode_block(int k, const uint8_t* in, size_t n) {
    BigBuffer block = detail::encode_to_block_with(*kernel(k), in, n);
    const size_t size = block.size();
    std::free(block.release_shrunk(1));
    return size;
}

QUORZAN_BASELINE_EXPORT size_t quorzan_baseline_decode_block(int k, const uint8_t* text, size_t n) {
    Decoded d = decode_text_with(*kernel(k), text, n);
    if (!d.ok) return SIZE_MAX;
    const size_t size = d.bytes.size();
    std::free(d.bytes.release_shrunk(1));
    return size;
}
