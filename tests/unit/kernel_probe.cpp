// Names the kernel the codec selects on this CPU and checks it on a round
// trip against the scalar kernel. The test suite runs it natively and under
// qemu-user with older CPU models, where dispatch must fall back to AVX2 and
// then to scalar, and nothing compiled for a newer instruction set may run.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "kernels/kernels.hpp"

int main() {
    using namespace quorzan::codec;
    const kernels::Kernels& k = kernels::selected();
    std::printf("kernel: %s\n", k.name);

    // Data, text and runs, long enough for every vector loop.
    std::vector<uint8_t> x;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; ++i) x.push_back(static_cast<uint8_t>(rng()));
    const std::string py = "def f(x, y):\n    return {'a': x, \"b\": y}  # a|b <c> & d; e\\f\n";
    for (int i = 0; i < 60; ++i) x.insert(x.end(), py.begin(), py.end());
    x.insert(x.end(), 100, 0);
    for (int i = 0; i < 3000; ++i) x.push_back(static_cast<uint8_t>(rng()));

    const std::string text = encode(x.data(), x.size());
    const std::string want = detail::encode_range_with(kernels::SCALAR, x.data(), x.size(), 0, x.size(), {}, false).text;
    const Decoded back = decode_text(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (text != want || !back.ok || !std::equal(back.bytes.begin(), back.bytes.end(), x.begin(), x.end())) {
        std::printf("round trip: FAILED\n");
        return 1;
    }
    std::printf("round trip: ok\n");
    return 0;
}
