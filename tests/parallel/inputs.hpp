// Generated inputs for the parallel encoder tests: byte strings built from
// pieces that make every kind of item (data runs, fill runs, zero runs that
// become tail signals, small integers, text that becomes DP segments), so that
// chunk starts fall inside and at the edges of every kind of item.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encode.hpp"
#include "random.hpp"

namespace quorzan::test {

enum class Piece : uint8_t { random, text, fill, zeros, small_ints, count };

// Text with the reserved characters (space, quotes, comma, semicolon,
// backslash, bar, angle brackets, ampersand, TAB, LF, CR) mixed in, the way
// source code and prose carry them.
inline void append_text(Rng& rng, Bytes& out, uint64_t n) {
    static const char* const words[] = {"def",   "return", "self", "the",  "x",    "\"q\"",
                                        "a, b",  "i; j",   "p\\n", "a|b",  "<t>",  "&amp",
                                        "0x1F",  "('s')",  "{k:}", "[1]",  "~^%",  "\t",
                                        "\r\n",  "\n    ", "=",    "#!",   "@dec", "+-*/"};
    const uint64_t target = out.size() + n;
    while (out.size() < target) {
        const std::string w = words[uniform(rng, 0, std::size(words) - 1)];
        for (char c : w) {
            if (out.size() == target) break;
            out.push_back(static_cast<uint8_t>(c));
        }
        if (out.size() < target) out.push_back(' ');
    }
}

inline void append_piece(Rng& rng, Bytes& out, Piece kind, uint64_t n) {
    switch (kind) {
        case Piece::random:
            for (uint64_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng()));
            break;
        case Piece::text:
            append_text(rng, out, n);
            break;
        case Piece::fill: {
            // Zero, space (a run of it ends a DP segment) or any byte.
            const uint64_t pick = uniform(rng, 0, 3);
            const auto b = static_cast<uint8_t>(pick == 0 ? 0 : pick == 1 ? ' ' : rng());
            out.insert(out.end(), n, b);
            break;
        }
        case Piece::zeros:
            out.insert(out.end(), n, 0);
            break;
        case Piece::small_ints:
            for (uint64_t i = 0; i < n; ++i)
                out.push_back(i % 4 == 0 ? static_cast<uint8_t>(uniform(rng, 0, 40)) : 0);
            break;
        case Piece::count:
            break;
    }
}

// Lengths around the thresholds of each kind: fill runs near 5 and 2048,
// zero runs near 3 and 32, text near 20 and 2048.
inline uint64_t piece_length(Rng& rng, Piece kind, uint64_t scale) {
    switch (kind) {
        case Piece::fill:
            return uniform(rng, 0, 1) ? uniform(rng, 1, 40) : uniform(rng, 1, 2100 * scale / 64 + 1);
        case Piece::zeros:
            return uniform(rng, 1, 40);
        case Piece::text:
            return uniform(rng, 0, 1) ? uniform(rng, 10, 40) : uniform(rng, 1, 2100 * scale / 64 + 1);
        default:
            return uniform(rng, 1, 16 * scale);
    }
}

// A mixed input of exactly `length` bytes. `scale` stretches the pieces:
// 1 for inputs of a few hundred bytes, 64 for inputs of megabytes.
inline Bytes mixed_input(Rng& rng, uint64_t length, uint64_t scale) {
    Bytes out;
    out.reserve(length + 4096 * scale);
    while (out.size() < length) {
        const auto kind = static_cast<Piece>(uniform(rng, 0, static_cast<uint64_t>(Piece::count) - 1));
        append_piece(rng, out, kind, piece_length(rng, kind, scale));
    }
    out.resize(length);
    return out;
}

// Bytes 0x80 to 0xFF with no five equal in a row: no fill, tail or DP signal
// can begin anywhere, so the encoding is one data run.
inline Bytes signal_free_input(Rng& rng, uint64_t length) {
    Bytes out(length);
    for (uint64_t i = 0; i < length; ++i) {
        auto b = static_cast<uint8_t>(0x80 | rng());
        if (i >= 1 && b == out[i - 1]) b = static_cast<uint8_t>(0x80 | (b + 1));
        out[i] = b;
    }
    return out;
}

// The single-threaded encoding every parallel result must equal.
inline std::string canonical(const Bytes& input) {
    return codec::encode_range(input.data(), input.size(), 0, input.size(), {}, false).text;
}

}  // namespace quorzan::test
