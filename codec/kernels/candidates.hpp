// The look-aheads' and DP planning's tests on 64-bit masks of per-byte
// facts, shared by the vector kernels. Internal linkage: every kernel file
// gets its own copy, compiled for its own instruction set.
#pragma once

#include <cstdint>

#include "encode_internal.hpp"
#include "kernels.hpp"

namespace quorzan::codec::kernels {
namespace {

// Candidates of the look-ahead inside a 64-byte block: bytes 0, 4, ..., 44,
// the ones whose 20-byte DP window lies inside the block.
inline constexpr uint64_t BLOCK_CANDIDATES = 0x111111111111ull;
inline constexpr uint64_t BLOCK_CANDIDATE_STEP = 48;

// Bit i of each mask is a fact about byte i of a 64-byte block: zero is
// "byte i is zero", equal "byte i equals byte i + 1", text "byte i is a text
// byte". Returns the candidates at which an item may start: a tail needs a
// zero two bytes on and two zeros before or after it; a fill, five equal
// bytes; a DP segment, twenty text bytes. Bits shifted in from above the block
// are zero, which only the candidates past 44 would read.
inline uint64_t candidates_that_may_start(uint64_t zero, uint64_t equal, uint64_t text) {
    const uint64_t tail = (zero >> 2) & ((zero & (zero >> 1)) | ((zero >> 3) & (zero >> 4)));
    const uint64_t fill = equal & (equal >> 1) & (equal >> 2) & (equal >> 3);
    const uint64_t t2 = text & (text >> 1);
    const uint64_t t4 = t2 & (t2 >> 2);
    const uint64_t t8 = t4 & (t4 >> 4);
    const uint64_t t16 = t8 & (t8 >> 8);
    const uint64_t t20 = t16 & (t4 >> 16);
    return (tail | fill | t20) & BLOCK_CANDIDATES;
}

// DP planning's block of 64 bytes: bit i of equal is "byte i equals byte
// i + 1", bit i of unknown "byte i is of a class not known". Returns, among
// the first KNOWN_BLOCK_BYTES bytes, the unknown bytes that differ from the
// byte before them (the first byte always counts) and the starts of runs of
// sixteen equal bytes (bits i to i + 14 of equal). passed is left zero.
inline KnownBlockStops block_stops(uint64_t equal, uint64_t unknown) {
    const uint64_t e2 = equal & (equal >> 1);
    const uint64_t e4 = e2 & (e2 >> 2);
    const uint64_t e8 = e4 & (e4 >> 4);
    const uint64_t run16 = e8 & (e8 >> 7);
    constexpr uint64_t block = (1ull << KNOWN_BLOCK_BYTES) - 1;
    return {0, unknown & ~(equal << 1) & block, run16 & block};
}

// ---- The any-phase look-ahead ---------------------------------------------
//
// Every byte is looked at once: a kernel turns each block of 64 bytes into
// three masks, bit i a fact about byte i, and the conditions at each of the
// 64 positions are shifts and ANDs of these masks. A condition at position i
// reads facts up to byte i + 19, past the block, so a block's positions are
// settled with the next block's masks at hand: the facts at bit s onward are
// a funnel shift of the two.

// Bit i: byte i is zero; byte i equals byte i + 1; bytes i, i + 1 and
// i + 2 are equal; byte i may be a text byte. The last is what the kernel
// can tell cheaply: a text byte exactly, or a byte in 0x09..0x7E (which
// every text byte is).
struct ByteFacts {
    uint64_t zero;
    uint64_t equal;
    uint64_t three_equal;
    uint64_t may_be_text;
};

// The bytes a block's facts read from its start, and those the facts of a
// block and the next one read.
inline constexpr uint64_t FACTS_READ_BYTES = 66;
inline constexpr uint64_t TWO_FACTS_READ_BYTES = 64 + FACTS_READ_BYTES;

// Bits s to s + 63 of the 128-bit string hi:lo (0 < s < 64), written as a
// 128-bit shift so that it compiles to one double shift (shrd): as two
// shifts and an OR it took three instructions, and the scan ran a quarter
// slower (AVX-512, 24 MiB random: 13.0 -> 17.9 GB/s).
//
// A kernel file that defines QUORZAN_BITS_FROM_TWO_SHIFTS before including
// this header gets the two shifts and the OR instead, the compiler kept
// from joining them back into shrd: on AMD's Zen 3 a double shift is
// several micro-ops and overwrites its operand, and the AVX2 kernel ran
// faster without it (16 MiB, encode: ELF 1097 -> 1128 MB/s, random bytes
// 3850 -> 3955).
__extension__ typedef unsigned __int128 Bits128;
inline uint64_t bits_from(uint64_t lo, uint64_t hi, unsigned s) {
#ifdef QUORZAN_BITS_FROM_TWO_SHIFTS
    uint64_t high = hi << (64 - s);
    __asm__("" : "+r"(high));
    return (lo >> s) | high;
#else
    return static_cast<uint64_t>((static_cast<Bits128>(hi) << 64 | lo) >> s);
#endif
}

// The positions of the block at which a tail or a fill begins, exactly: a
// tail at i needs byte i + 2 zero and either bytes i, i + 1 or bytes i + 3,
// i + 4 zero too; a fill, bytes i to i + 4 equal, that is bytes i to i + 3
// each equal to the next.
inline uint64_t tail_or_fill_starts(const ByteFacts& f, const ByteFacts& next) {
    const uint64_t z = f.zero;
    const uint64_t z1 = bits_from(z, next.zero, 1), z2 = bits_from(z, next.zero, 2);
    const uint64_t z3 = bits_from(z, next.zero, 3), z4 = bits_from(z, next.zero, 4);
    const uint64_t e = f.equal;
    const uint64_t fill = e & bits_from(e, next.equal, 1) & bits_from(e, next.equal, 2) & bits_from(e, next.equal, 3);
    return (z2 & ((z & z1) | (z3 & z4))) | fill;
}

// False when no text window can begin in the block:
// each one, from position 0 to 63, holds a whole aligned byte of the masks,
// one of the block's eight or the next block's first (a window from 57 to
// 63 holds positions 64 to 71). In binary data such a byte is rare (in
// 2% of blocks of random bytes, with the range test), so the windows are
// rarely computed.
inline bool text_window_may_begin(uint64_t may_be_text, uint64_t next_may_be_text) {
    const uint64_t out = ~may_be_text;  // a zero byte where all eight may be text
    const bool whole_byte = ((out - 0x0101010101010101ull) & ~out & 0x8080808080808080ull) != 0;
    return whole_byte || (next_may_be_text & 0xFF) == 0xFF;
}

// The positions of the block from which twenty bytes may be text: runs of
// twenty set bits, by doubling (bit i of t_k: bits i to i + k - 1 all set).
// The next block's parts stay exact over their low bits, which are all that
// the positions of this block read.
inline uint64_t text_window_starts(uint64_t r, uint64_t rn) {
    const uint64_t t2 = r & bits_from(r, rn, 1), t2n = rn & (rn >> 1);
    const uint64_t t4 = t2 & bits_from(t2, t2n, 2), t4n = t2n & (t2n >> 2);
    const uint64_t t8 = t4 & bits_from(t4, t4n, 4), t8n = t4n & (t4n >> 4);
    const uint64_t t16 = t8 & bits_from(t8, t8n, 8);
    return t16 & bits_from(t4, t4n, 16);
}

// How many of the twenty bytes from s lead as text bytes (20: all).
inline uint64_t leading_text_bytes(const uint8_t* s) {
    uint64_t n = 0;
    while (n < 20 && detail::TEXT_BYTE[s[n]]) ++n;
    return n;
}

// The first position of the 64-byte block at b at which a signal item may
// begin, exactly, or 64 when there is none; f and next are the facts of the
// block and of the one after it. A window of twenty bytes that may be text
// is a text window when all twenty are text bytes, which the table says for
// the few such windows before the block's first tail or fill. A byte in
// range that is not a text byte (0x0B, 0x0C, 0x0E to 0x1F) rules out every
// window that holds it, so the windows up to it are passed at once.
//
// Most blocks of binary data hold neither: a tail or a fill at i holds three
// equal bytes at i or (a tail's zeros after its pair) at i + 2, so a block
// without three equal bytes at positions 0 to 65, where no text window may
// begin either, is passed on those two tests alone.
inline uint64_t first_signal_in_block(const uint8_t* b, const ByteFacts& f, const ByteFacts& next) {
    const bool text_may_begin = text_window_may_begin(f.may_be_text, next.may_be_text);
    if (!text_may_begin && (f.three_equal | (next.three_equal & 3)) == 0) return 64;
    const uint64_t hits = tail_or_fill_starts(f, next);
    if (text_may_begin) {
        uint64_t windows = text_window_starts(f.may_be_text, next.may_be_text);
        if (hits) windows &= (hits & -hits) - 1;
        while (windows) {
            const auto i = static_cast<uint64_t>(__builtin_ctzll(windows));
            const uint64_t n = leading_text_bytes(b + i);
            if (n == 20) return i;
            const uint64_t bad = i + n;  // the windows from i to bad hold it
            windows = bad < 63 ? windows & (~uint64_t{0} << (bad + 1)) : 0;
        }
    }
    return hits ? static_cast<uint64_t>(__builtin_ctzll(hits)) : 64;
}

}  // namespace
}  // namespace quorzan::codec::kernels
