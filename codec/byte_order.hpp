// Words read from bytes and written to bytes, each in a named byte order.
//
// The format fixes the order of the multi-byte values it holds (a data
// group's four bytes are its value, big-endian), and some word tricks of the
// hot loops fix the order of their lanes (lane 0 the first byte: little-
// endian). Neither may follow the host's order, so the portable code loads
// and stores such words through these: one unaligned access, plus a byte
// swap where the host's order differs from the one named (on x86 a plain
// access for little-endian, movbe or bswap for big-endian). Only the x86
// kernels, and code compiled for little-endian hosts alone, access words in
// the host's order directly.
//
// load_host64 is for the tests that treat every byte of the word alike (a
// zero byte anywhere, all bytes in a range, all bytes equal, lane-wise
// operations between words loaded the same way): they hold in either order,
// and a swap would only cost.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorzan::codec {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the host must be little-endian or big-endian");

inline constexpr bool HOST_LITTLE_ENDIAN = std::endian::native == std::endian::little;

inline uint64_t load_host64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t load_le64(const uint8_t* p) {
    const uint64_t v = load_host64(p);
    return HOST_LITTLE_ENDIAN ? v : __builtin_bswap64(v);
}

inline uint64_t load_be64(const uint8_t* p) {
    const uint64_t v = load_host64(p);
    return HOST_LITTLE_ENDIAN ? __builtin_bswap64(v) : v;
}

inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return HOST_LITTLE_ENDIAN ? __builtin_bswap32(v) : v;
}

inline void store_be32(uint8_t* out, uint32_t v) {
    if constexpr (HOST_LITTLE_ENDIAN) v = __builtin_bswap32(v);
    std::memcpy(out, &v, 4);
}

}  // namespace quorzan::codec
