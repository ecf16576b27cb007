// Seeded randomness for the C++ test suites: byte strings and a uniform draw.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace quorzan::test {

using Bytes = std::vector<uint8_t>;
using Rng = std::mt19937_64;

inline uint64_t uniform(Rng& rng, uint64_t lo, uint64_t hi) {  // inclusive
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
}

}  // namespace quorzan::test
