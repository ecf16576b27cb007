// Format constants and the partition of the code space into data groups and
// signals, with the bit layouts of the three signal kinds.
//
// A group value v lies in [0, 85^5). Below 2^32 it is a data group carrying
// four bytes. Above, each signal range is a power of two whose bits are
// exactly the payload fields, so the fields can be read straight from v.
#pragma once

#include <cstdint>

namespace quorzan::codec {

inline constexpr char SPEC_VERSION[] = "0.5.0";     // format revision
inline constexpr char LIBRARY_VERSION[] = "0.5.1";  // this library

inline constexpr uint64_t GROUP_VALUE_LIMIT = 4437053125ull;  // 85^5
inline constexpr uint64_t DATA_LIMIT = 0x100000000ull;        // 2^32

inline constexpr uint64_t DP_SIGNAL_BASE = 0x100000000ull;
inline constexpr uint64_t FILL_SIGNAL_BASE = 0x108000000ull;
inline constexpr uint64_t TAIL_SIGNAL_BASE = 0x108080000ull;
inline constexpr uint64_t FUTURE_SIGNAL_BASE = 0x108480000ull;
inline constexpr uint64_t TAIL_ZEROS_AFTER_BASE = TAIL_SIGNAL_BASE + (1ull << 21);

inline constexpr uint64_t NUM_PROFILES = 8;
inline constexpr uint64_t MAX_DP_SEGMENT_CHARS = 2048;
inline constexpr uint64_t MAX_FILL_BYTES = 2048;
inline constexpr uint64_t MAX_TAIL_ZEROS = 32;

// Thresholds of the encoder's choices; the decoder never checks them.
inline constexpr uint64_t MIN_TAIL_ZEROS = 3;
inline constexpr uint64_t MIN_FILL_BYTES = 5;
inline constexpr uint64_t MIN_FILL_IN_SEGMENT_BYTES = 16;
inline constexpr uint64_t MIN_PASSTHROUGH_BYTES = 20;
inline constexpr uint64_t MAX_DP_ANALYSIS_BYTES = 2048;

static_assert(FILL_SIGNAL_BASE == DP_SIGNAL_BASE + (1ull << 27));
static_assert(TAIL_SIGNAL_BASE == FILL_SIGNAL_BASE + (1ull << 19));
static_assert(FUTURE_SIGNAL_BASE == TAIL_SIGNAL_BASE + (1ull << 22));
static_assert(FUTURE_SIGNAL_BASE < GROUP_VALUE_LIMIT);

enum class GroupKind : uint8_t { data, dp_signal, fill_signal, tail_signal, undefined };

// Tests in the decoder's order; the ranges do not overlap, so any order agrees.
constexpr GroupKind classify(uint64_t v) {
    if (v < DATA_LIMIT) return GroupKind::data;
    if (v >= FUTURE_SIGNAL_BASE) return GroupKind::undefined;
    if (v >= TAIL_SIGNAL_BASE) return GroupKind::tail_signal;
    if (v >= FILL_SIGNAL_BASE) return GroupKind::fill_signal;
    return GroupKind::dp_signal;
}

struct DpSignal {
    uint32_t length;   // segment characters, 1 to 2048
    uint32_t mask;     // reserved mask, 13 bits in R_SET order
    uint32_t profile;  // profile index, 0 to 7
};

struct FillSignal {
    uint8_t byte;
    uint32_t length;  // 1 to 2048
};

struct TailSignal {
    bool zeros_after;  // false: zeros then pair; true: pair then zeros
    uint32_t zeros;    // 1 to 32
    uint8_t first;
    uint8_t second;
};

constexpr DpSignal unpack_dp(uint64_t v) {
    return {static_cast<uint32_t>(v & 0x7FF) + 1, static_cast<uint32_t>((v >> 11) & 0x1FFF),
            static_cast<uint32_t>((v - DP_SIGNAL_BASE) >> 24)};
}
constexpr uint64_t pack_dp(const DpSignal& s) {
    return DP_SIGNAL_BASE + (uint64_t{s.profile} << 24) + (uint64_t{s.mask} << 11) + (s.length - 1);
}

constexpr FillSignal unpack_fill(uint64_t v) {
    return {static_cast<uint8_t>((v >> 11) & 0xFF), static_cast<uint32_t>(v & 0x7FF) + 1};
}
constexpr uint64_t pack_fill(const FillSignal& s) {
    return FILL_SIGNAL_BASE + (uint64_t{s.byte} << 11) + (s.length - 1);
}

constexpr TailSignal unpack_tail(uint64_t v) {
    const uint64_t t = v - TAIL_SIGNAL_BASE;
    return {v >= TAIL_ZEROS_AFTER_BASE, static_cast<uint32_t>((t >> 16) & 0x1F) + 1,
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
constexpr uint64_t pack_tail(const TailSignal& s) {
    return TAIL_SIGNAL_BASE + (s.zeros_after ? (1ull << 21) : 0) + (uint64_t{s.zeros - 1} << 16) +
           (uint64_t{s.first} << 8) + s.second;
}

}  // namespace quorzan::codec
