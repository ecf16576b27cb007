// The hot loops of the encoder and the decoder, one table of functions per
// instruction set: the portable scalar kernel (the reference every other one
// must match byte for byte), an AVX2 kernel and an AVX-512 kernel
// (F/BW/VL/VBMI/VBMI2/IFMA/BITALG). The codec calls through the table chosen
// once per process from the CPU's features; the internal entry points that
// take a table let the tests and the benchmark run each kernel in turn.
//
// Each function does one step of the format, whole: a vector kernel hands
// the pieces too short for its registers to the scalar step. What it reports
// and writes is exactly what the scalar step would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorzan::codec::kernels {

// DP planning's blocks: each block step reports on KNOWN_BLOCK_BYTES bytes
// and reads KNOWN_BLOCK_READ_BYTES from the block's start.
inline constexpr uint64_t KNOWN_BLOCK_BYTES = 48;
inline constexpr uint64_t KNOWN_BLOCK_READ_BYTES = 65;

// What DP planning's block step reports (see take_known_blocks).
struct KnownBlockStops {
    uint64_t passed;   // blocks taken in whole
    uint64_t unknown;  // of the block after them
    uint64_t runs;
};

// DP planning's state as its block step sees it: the set of classes met so
// far (one bit per class, see dp_classes.hpp) and the known bytes, the bytes
// of those classes, as the rows of a sixteen-entry nibble bitmap: byte b
// (below 0x80) is known when bit (b & 7) * 8 + (b >> 4) of row (b >> 3) & 1
// is set (little-endian); no byte from 0x80 up is known. The rows serve the
// kernels that test bytes against them; a kernel that tests classes against
// `seen` may leave them behind it.
struct KnownClasses {
    uint64_t seen;
    uint64_t row_lo;
    uint64_t row_hi;
};

// Where the fused walk over binary data stopped (see walk_binary).
struct BinaryWalk {
    uint64_t p;    // the item start reached
    uint64_t r;    // where the data run pending at p began (r == p: none)
    char* out;     // the end of the text written
    bool members;  // every character written is an Alphabet-N character
};

// The bytes walk_binary's block facts may read past its limit v (a fill
// found below v is read to its end, which lies below l).
inline constexpr uint64_t BINARY_WALK_READ_BYTES = 194;

// Where the decoder's walk stopped (see walk_items).
struct ItemWalk {
    size_t a;  // the text read up to here: the group the walk left to its caller
    size_t p;  // the bytes written up to here
};

// The narrowest lines read_line_groups takes: a step of six groups then
// crosses at most one line end.
inline constexpr size_t MIN_LINE_WIDTH = 30;

struct Kernels {
    const char* name;

    // Encoder.

    // The data-group writer: `groups` groups of four bytes (big-endian) from
    // s become five Alphabet-N characters each at out, and nothing is written
    // past them. Returns true when every character written is an Alphabet-N
    // character: the encoder's final check, made on the characters as they
    // are written (the vector kernels check their digits, each of which is a
    // member's exactly when it is below 85; the scalar writer's tables hold
    // members only, which group_word.hpp asserts at compile time).
    bool (*write_data_groups)(const uint8_t* s, uint64_t groups, char* out);

    // The look-ahead's candidates from a (a + 4k, all below v, v + 20 <= l)
    // at which no signal item can begin are passed: returns the first one
    // at which a tail or a fill begins or from which twenty text bytes
    // follow, or the first candidate at or past v when there is none.
    // Reads below l only.
    uint64_t (*pass_data_candidates)(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l);

    // The parallel encoder's look-ahead, for a walk of any group phase: the
    // first position q in [a, v) (v + 20 <= l) at which a signal item could
    // begin, that is three zero bytes at q or at q + 2, five equal bytes at
    // q, or twenty text bytes from q; v when there is none. Exact at every
    // position. Reads below l only.
    uint64_t (*first_possible_signal)(const uint8_t* in, uint64_t a, uint64_t v, uint64_t l);

    // The encoder's walk over binary data, with its look-ahead and its
    // writing fused: from the item start p, with the data run pending there
    // that began at r (r <= p, same phase; r == p: none), it goes from item
    // start to item start exactly as the walk does, joining data groups to
    // the run and writing each tail or fill after the run before it, and
    // returns at the first item start that is at or past v, or from which
    // twenty text bytes follow and no tail or fill begins (DP planning's,
    // which the caller does), or whose run and signal would not fit below
    // out_end. A long run's groups are written as it goes. Writes at out,
    // nothing past the text it returns; reads below l only, where v +
    // BINARY_WALK_READ_BYTES <= l. Null where the look-ahead and the group
    // writer serve instead.
    BinaryWalk (*walk_binary)(const uint8_t* in, uint64_t l, uint64_t v, uint64_t p, uint64_t r, char* out,
                              const char* out_end);

    // DP planning's fast path over `blocks` blocks of KNOWN_BLOCK_BYTES
    // bytes from s, each block reading KNOWN_BLOCK_READ_BYTES bytes from its
    // start. In a block, byte i is unknown when it is not known and differs
    // from byte i - 1 (byte 0: whatever byte -1 is), and a run starts at i
    // when bytes i to i + 15 are equal. A block's unknown bytes before its
    // first run are taken in when some profile can carry their classes with
    // those seen: the classes join `seen` (and the bytes the rows). The step
    // stops at the first block with a run, reporting the runs (its unknown
    // bytes before the first one taken in, unknown zero), or with unknown
    // bytes before its first run that no profile can carry with the rest,
    // reporting the runs and some of those bytes, among them the one that
    // ends the segment, with the block's bytes before it that are not
    // reported taken in (none, or all before a non-text byte reported
    // alone): taken in one by one, the reported bytes end the segment where
    // the byte steps would. passed = blocks when there is none. Null in the
    // scalar kernel, whose planner runs its own word loop instead.
    KnownBlockStops (*take_known_blocks)(const uint8_t* s, uint64_t blocks, KnownClasses& known);

    // DP segment writing: n bytes (all below 0x80) through the byte-to-
    // character map of a profile and reserved mask: the identity but for the
    // reserved bytes of the mask, which take the profile's first characters
    // in mask bit order. Each kernel builds the map its own way, in
    // registers where it can: a table just stored byte by byte would stall
    // the loads that read it whole.
    void (*map_segment_bytes)(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, char* out);

    // The encoder's final check: every one of the n characters is a member
    // of Alphabet-N.
    bool (*all_alphabet_n)(const char* s, size_t n);

    // Decoder.

    // The group batch: reads up to `groups` groups of five characters and
    // writes the four bytes of each while it is a data group made of
    // Alphabet-N characters. Returns the number of such leading groups; may
    // write up to 4 * groups bytes.
    size_t (*read_data_groups)(const uint8_t* text, size_t groups, uint8_t* out);

    // DP segment reading: the n characters of a DP segment with the given
    // profile and reserved mask, each through the segment's map
    // (passthrough_map of the substitutions build_substitutions gives):
    // writes n bytes; false when a character is not one the map reads.
    // Each kernel builds the map itself, in registers where it can, as
    // map_segment_bytes does.
    bool (*read_segment_chars)(const uint8_t* s, uint64_t n, uint32_t profile, uint32_t mask, uint8_t* out);

    // Whitespace compaction: the n bytes without TAB, LF, CR and space, at
    // out. Returns how many.
    size_t (*compact_whitespace)(const uint8_t* text, size_t n, uint8_t* out);

    // The decoder's walk over data groups, tails, fills and DP segments
    // (the mirror of walk_binary): from the group at a of a whitespace-free
    // text of `length` characters, writing at out + p, it reads item after
    // item while each is one of those and its bytes fit below out + room,
    // and returns at the first group that is anything else (an undefined
    // value, a group with a character outside Alphabet-N, a DP signal whose
    // segment does not lie whole in the text or holds a character the
    // segment does not read) or does not fit (a tail takes 34 bytes of room,
    // whatever its zero count), or with fewer than five characters left. Reads below text + length
    // only, and writes below out + room only; what it writes past the
    // position it returns is scratch.
    ItemWalk (*walk_items)(const uint8_t* text, size_t length, size_t a, uint8_t* out, size_t p, size_t room);

    // The group batch over text in lines, the line ends passed over as the
    // compacted text would not hold them: from the group start a (a > 0),
    // in a line whose end is at b > a, every line after it `width`
    // characters (at least MIN_LINE_WIDTH) and every line end the `end`
    // bytes (1 or 2) of end_bytes (first byte lowest; all whitespace), it
    // reads data groups made of Alphabet-N characters, writing their bytes
    // at out + p, and returns at the first group it cannot vouch for: one
    // that is anything else, that holds other bytes where a line end should
    // be or a whitespace byte inside a line, that is close to the text's
    // end, or that does not fit below out + room. It may stop some groups
    // before such a group; what it read is what the compacted text's groups
    // give. Returns where it stopped as the walk does. Writes below
    // out + room only (what it writes past the position it returns is
    // scratch), reads from text + a - 1 to below text + length only. Null
    // where the compaction serves instead.
    ItemWalk (*read_line_groups)(const uint8_t* text, size_t length, size_t a, size_t b, size_t width, size_t end,
                                 uint32_t end_bytes, uint8_t* out, size_t p, size_t room);
};

extern const Kernels SCALAR;

// The kernels built for this target, or nullptr (always nullptr off x86-64).
// Running one on a CPU without its features is undefined; see supported().
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();

// True when this CPU (and its operating system) can run the kernel.
bool supported(const Kernels& k);

// The kernel the codec uses: the best supported one, chosen on first use.
const Kernels& selected();

}  // namespace quorzan::codec::kernels
