// The decoder's fast pass and its driver.
//
// decode_core reads a whitespace-free text and either succeeds or fails without
// saying why; decode_text goes on from the item that failed with the rest of
// the text compacted (whitespace removed) a piece at a time, and only a text
// that still fails is read again, slowly, by diagnose to describe the first
// fault.
#include "decode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "alphabet.hpp"
#include "byte_order.hpp"
#include "check.hpp"
#include "fill.hpp"
#include "format.hpp"

namespace quorzan::codec {

namespace {

// Grows the logical length so that m bytes fit at p: to q + q / 4 with
// q = p + m. The new room is not cleared: every byte of the output is written
// before it is read. Only fill and tail signals, which stand for more bytes
// than characters, get here in the decoder's own block (its room is the
// output the text's start predicts and a sixteenth more, initial_room), and
// only where they are denser than there; in lent storage sized for data groups, so do the DP
// segments and the tail signals that give more bytes than groups would.
inline uint8_t* ensure_room(DecodeOutput& out, size_t p, size_t m) {
    if (out.size() - p < m) [[unlikely]] {
        const size_t q = p + m;
        out.grow(q + q / 4, p);
    }
    return out.data();
}

}  // namespace

// The decoder's block holds one byte more than its room, so that a caller
// that wants a byte after the output (the C interface's result block) finds
// it there whenever the output fills the room.
DecodeOutput::DecodeOutput(size_t size) : block_(size + 1) {
    base_ = block_.data();
    size_ = size;
}

DecodeOutput::DecodeOutput(LentOutput lent)
    : base_(lent.data), size_(lent.size), lent_(true), stop_at_end_(lent.stop_at_end) {}

void DecodeOutput::grow(size_t size, size_t keep) {
    if (size <= size_) return;
    if (lent_) {
        BigBuffer block(size + 1);
        if (keep > 0) std::memcpy(block.data(), base_, keep);
        block_ = std::move(block);
        lent_ = false;
    } else {
        block_.set_size(keep);
        block_.reserve(size + 1);
    }
    base_ = block_.data();
    size_ = size;
}

namespace {

// Whether m more bytes fit at p without growing out of lent storage that may
// not grow.
inline bool fits(const DecodeOutput& out, size_t p, size_t m) {
    return !out.stops_at_end() || out.size() - p >= m;
}

// The bytes the group of value v writes (for a DP signal, the segment's,
// when the `after` characters that follow hold it; else none: the read ends
// there without writing).
inline size_t group_output_bytes(uint64_t v, size_t after) {
    switch (classify(v)) {
        case GroupKind::data: return 4;
        case GroupKind::tail_signal: return unpack_tail(v).zeros + 2;
        case GroupKind::fill_signal: return unpack_fill(v).length;
        case GroupKind::dp_signal: {
            const uint32_t length = unpack_dp(v).length;
            return after < length ? 0 : length;
        }
        case GroupKind::undefined: break;
    }
    return 0;
}

// How a run of decode_items ended.
enum class Items {
    done,    // the text is decoded
    failed,  // the item at a does not decode
    more,    // the text so far is read up to a; the item there needs more
    full,    // the item at a does not fit in lent storage that may not grow
};

// The final block of n = length - a characters (1 to 4), at a: it must read
// to n - 1 bytes and be the canonical encoding of those bytes.
Items read_final_block(const uint8_t* text, size_t length, DecodeOutput& out, size_t& a, size_t& p) {
    const unsigned n = static_cast<unsigned>(length - a);
    uint8_t bytes[3];
    if (n == 1 || !read_canonical_final_block(text + a, n, bytes)) return Items::failed;
    if (!fits(out, p, n - 1)) return Items::full;
    uint8_t* o = ensure_room(out, p, n - 1);
    std::memcpy(o + p, bytes, n - 1);
    a = length;
    p += n - 1;
    return Items::done;
}

// One group at a, with room checks (a fault, a DP signal whose segment is
// cut by the piece's end, or an item the walk left with a full output
// buffer), moving a and p past it: nothing when it is read, else how the
// run ends there.
std::optional<Items> read_group(const uint8_t* text, size_t length, bool last, DecodeOutput& out, size_t& a,
                                size_t& p, const kernels::Kernels& k) {
    uint64_t v;
    if (!chars_to_value(text + a, v)) return Items::failed;
    if (out.stops_at_end() && !fits(out, p, group_output_bytes(v, length - a - 5))) return Items::full;
    switch (classify(v)) {
        case GroupKind::data: {
            uint8_t* o = ensure_room(out, p, 4);
            store_be32(o + p, static_cast<uint32_t>(v));
            p += 4;
            break;
        }
        case GroupKind::undefined: return Items::failed;
        case GroupKind::tail_signal: {
            const TailSignal t = unpack_tail(v);
            uint8_t* o = ensure_room(out, p, t.zeros + 2) + p;
            if (t.zeros_after) {
                o[0] = t.first;
                o[1] = t.second;
                std::memset(o + 2, 0, t.zeros);
            } else {
                std::memset(o, 0, t.zeros);
                o[t.zeros] = t.first;
                o[t.zeros + 1] = t.second;
            }
            p += t.zeros + 2;
            break;
        }
        case GroupKind::fill_signal: {
            const FillSignal f = unpack_fill(v);
            uint8_t* o = ensure_room(out, p, f.length);
            write_fill(o + p, f.byte, f.length);
            p += f.length;
            break;
        }
        case GroupKind::dp_signal: {
            const DpSignal d = unpack_dp(v);
            if (length - a - 5 < d.length) return last ? Items::failed : Items::more;
            uint8_t* o = ensure_room(out, p, d.length) + p;
            if (!k.read_segment_chars(text + a + 5, d.length, d.profile, d.mask, o)) return Items::failed;
            a += d.length;
            p += d.length;
            break;
        }
    }
    a += 5;
    return std::nullopt;
}

// Reads the items of a whitespace-free text from a, writing at p, and moves
// both past the items read. With `last` clear the text is only a piece
// whose end is not the stream's: the read stops before a group that is not
// whole, a DP signal whose segment is not, and the final block, and reports
// `more` with a at the first item not read. On failure a is where the item
// that fails begins (its signal for a DP segment), and p where its bytes
// would go: everything before them decoded as the stream says. (a and p
// are the caller's locals, so that the compiler need not reload them after
// every byte written.)
inline Items read_items(const uint8_t* text, size_t length, bool last, DecodeOutput& out, size_t& a, size_t& p,
                        const kernels::Kernels& k) {
    for (;;) {
        if (a >= length) return last ? Items::done : Items::more;
        if (length - a < 5) return last ? read_final_block(text, length, out, a, p) : Items::more;
        // Data groups, tails, fills and DP segments, read by the kernel's
        // walk while they fit in the room; it leaves the group that is
        // anything else, or that does not fit, to read_group.
        const kernels::ItemWalk w = k.walk_items(text, length, a, out.data(), p, out.size());
        a = w.a;
        p = w.p;
        if (length - a < 5) continue;
        if (const std::optional<Items> end = read_group(text, length, last, out, a, p, k)) return *end;
    }
}

Items decode_items(const uint8_t* text, size_t length, bool last, DecodeOutput& out, size_t& a_io, size_t& p_io,
                   const kernels::Kernels& k) {
    size_t a = a_io;
    size_t p = p_io;
    const Items result = read_items(text, length, last, out, a, p, k);
    a_io = a;
    p_io = p;
    return result;
}

// The pieces of a text with whitespace are compacted into a buffer this size
// and read from there while they are still in the first-level cache: one
// pass over the text, not a compacted copy of it written whole and read back.
inline constexpr size_t COMPACT_PIECE = 16384;
// What a piece's read may leave for the next: a DP signal and all but one
// character of its longest segment.
inline constexpr size_t COMPACT_CARRY = 5 + MAX_DP_SEGMENT_CHARS;

// Lines of one width, each ended by the same number of whitespace bytes:
// what the kernel's group reader over text in lines needs (width 0: the
// text is not in such lines).
struct Lines {
    size_t width = 0;
    size_t end = 0;         // the bytes that end a line: 1 or 2
    uint32_t end_bytes = 0;  // those bytes, the first lowest
};

// The first whitespace byte at or after a, before `limit`; limit when there
// is none.
inline size_t next_whitespace(const uint8_t* text, size_t a, size_t limit) {
    while (a < limit && !is_whitespace(text[a])) ++a;
    return a;
}

// The lines the text from a is in, as its first two line ends after a
// show them: the line between them, of MIN_LINE_WIDTH characters or more,
// ended like the one before it by one or two whitespace bytes. Looks at a
// few kilobytes at most; the group reader checks every line it reads.
Lines find_lines(const uint8_t* text, size_t length, size_t a) {
    constexpr size_t LOOK = 4096;
    const auto run = [&](size_t at) {
        size_t n = 0;
        while (at + n < length && n < 3 && is_whitespace(text[at + n])) ++n;
        return n;
    };
    const size_t first = next_whitespace(text, a, std::min(length, a + LOOK));
    const size_t end = run(first);
    if (end == 0 || end > 2) return {};
    const size_t start = first + end;
    const size_t second = next_whitespace(text, start, std::min(length, start + LOOK));
    if (second - start < kernels::MIN_LINE_WIDTH || run(second) != end) return {};
    const uint32_t end_bytes = end == 1 ? text[first] : text[first] | uint32_t{text[first + 1]} << 8;
    return {second - start, end, end_bytes};
}

// Reads text[a, length) with its whitespace removed, as decode_items does a
// whitespace-free text, from the item start a and the output position p:
// the text is compacted a piece at a time, after the unread end of the
// piece before, and the pieces are read as one stream. A compacted piece is
// the text's next characters in order, so where an item's characters lie
// across two pieces it is read only once both are in the buffer.
bool decode_compacting(const uint8_t* text, size_t length, size_t a, size_t p, DecodeOutput& out,
                       size_t& written, const kernels::Kernels& k) {
    // The kernel may store whole blocks at its write position, so the buffer
    // has room for a whole piece after the carry; a rest that is one piece
    // needs no more than itself.
    BigBuffer buffer(length - a <= COMPACT_PIECE ? length - a : COMPACT_CARRY + COMPACT_PIECE);
    uint8_t* b = buffer.data();
    size_t held = 0;
    // Text in lines of one width (wrapped text) is read by the kernel's
    // group reader over lines where it can, from a group start: at the
    // first, and wherever a piece's read leaves only part of a group, whose
    // characters are then compacted again with the next piece.
    const Lines lines = k.read_line_groups ? find_lines(text, length, a) : Lines{};
    for (;;) {
        if (lines.width != 0 && held == 0) {
            while (a < length && is_whitespace(text[a])) ++a;
            const size_t line_end = next_whitespace(text, a, std::min(length, a + lines.width + 1));
            if (line_end > a && line_end < length) {
                const kernels::ItemWalk w = k.read_line_groups(text, length, a, line_end, lines.width, lines.end,
                                                               lines.end_bytes, out.data(), p, out.size());
                a = w.a;
                p = w.p;
            }
        }
        const size_t piece = length - a < COMPACT_PIECE ? length - a : COMPACT_PIECE;
        held += k.compact_whitespace(text + a, piece, b + held);
        a += piece;
        const bool last = a == length;
        size_t read = 0;
        const Items r = decode_items(b, held, last, out, read, p, k);
        if (r == Items::done) {
            written = p;
            return true;
        }
        if (r == Items::failed) return false;
        held -= read;
        if (lines.width != 0 && held < 5) {
            // The held characters are the text's last ones before a.
            for (size_t back = held; back > 0;)
                if (!is_whitespace(text[--a])) --back;
            held = 0;
        }
        std::memmove(b, b + read, held);
    }
}

}  // namespace

bool decode_core(const uint8_t* text, size_t length, DecodeOutput& out, size_t& written,
                 const kernels::Kernels& k) {
    size_t a = 0;
    size_t p = 0;
    if (decode_items(text, length, true, out, a, p, k) != Items::done) return false;
    written = p;
    return true;
}

size_t decode_whole_items(const uint8_t* text, size_t length, uint8_t* out, size_t room, size_t& written,
                          const kernels::Kernels& k) {
    DecodeOutput target(LentOutput{out, room, true});
    size_t a = 0;
    size_t p = 0;
    // Not the stream's end: the read ends with `more` at the first item
    // not whole, `full` at one that does not fit, `failed` at a fault, each
    // with everything before it decoded.
    decode_items(text, length, false, target, a, p, k);
    QUORZAN_CHECK(target.in_lent(), "a read that stops at the room's end writes only into it");
    written = p;
    return a;
}

// SIGNAL_LEAD[c]: 1 when a group that begins with c may be something other
// than a data group: c is not a digit, or its digit is 82 or more
// (82 * 85^4 + 85^4 - 1 reaches 2^32, 81 * 85^4 + 85^4 - 1 does not).
inline constexpr auto SIGNAL_LEAD = [] {
    std::array<uint8_t, 256> t{};
    for (size_t c = 0; c < 256; ++c) t[c] = DECODE_TABLE[c] >= 82 ? 1 : 0;
    return t;
}();

namespace {

// Walks the groups from the start of the text while fewer than `limit`
// characters are passed (a DP segment is passed whole): sets a to the
// characters passed and n to the bytes they decode to. False when the text
// does not decode as it stands there.
bool measure_groups(const uint8_t* text, size_t length, size_t limit, size_t& a_out, size_t& n_out) {
    size_t a = 0;
    size_t n = 0;
    while (a < limit && length - a >= 5) {
        // Four data groups at a time while none of their first characters
        // could begin anything else: one OR of four looked-up flags.
        while (length - a >= 20 && a < limit) {
            const uint8_t* s = text + a;
            if (SIGNAL_LEAD[s[0]] | SIGNAL_LEAD[s[5]] | SIGNAL_LEAD[s[10]] | SIGNAL_LEAD[s[15]]) break;
            a += 20;
            n += 16;
        }
        if (a >= limit || length - a < 5) break;
        if (!SIGNAL_LEAD[text[a]]) {
            a += 5;
            n += 4;
            continue;
        }
        uint64_t v;
        if (!chars_to_value(text + a, v)) return false;
        a += 5;
        switch (classify(v)) {
            case GroupKind::data: n += 4; break;
            case GroupKind::undefined: return false;
            case GroupKind::tail_signal: n += unpack_tail(v).zeros + 2; break;
            case GroupKind::fill_signal: n += unpack_fill(v).length; break;
            case GroupKind::dp_signal: {
                const uint32_t segment = unpack_dp(v).length;
                if (length - a < segment) return false;
                a += segment;
                n += segment;
                break;
            }
        }
    }
    a_out = a;
    n_out = n;
    return true;
}

// The measure of a text's first `sample` characters with their whitespace
// left out (compacted into a block of their own): the characters kept, and
// the characters read and output of measure_groups over all but the last
// COMPACT_CARRY of them, so that a DP segment the sample's end cuts short
// ends the measure before it. Nothing when the sample is that short or its
// start does not measure.
struct SampleMeasure {
    size_t kept = 0;
    size_t read = 0;
    size_t output = 0;
};

std::optional<SampleMeasure> measure_compacted(const uint8_t* text, size_t sample, const kernels::Kernels& k) {
    BigBuffer compacted(sample);
    SampleMeasure m;
    m.kept = k.compact_whitespace(text, sample, compacted.data());
    if (m.kept <= COMPACT_CARRY ||
        !measure_groups(compacted.data(), m.kept, m.kept - COMPACT_CARRY, m.read, m.output) || m.read == 0)
        return std::nullopt;
    return m;
}

}  // namespace

std::optional<size_t> decoded_length(const uint8_t* text, size_t length) {
    size_t a = 0;
    size_t n = 0;
    if (!measure_groups(text, length, length, a, n)) return std::nullopt;
    const size_t rest = length - a;
    if (rest == 1) return std::nullopt;
    return rest == 0 ? n : n + rest - 1;
}

std::optional<size_t> predicted_data_group_length(const uint8_t* text, size_t length, size_t sample) {
    if (sample == 0 || length < sample) return std::nullopt;
    const std::optional<SampleMeasure> m = measure_compacted(text, sample, kernels::selected());
    if (!m || m->kept == sample || m->output != data_group_output_length(m->read)) return std::nullopt;
    const double share = static_cast<double>(m->kept) / static_cast<double>(sample);
    return data_group_output_length(static_cast<size_t>(static_cast<double>(length) * share));
}

namespace {

// The room the decoder's own block starts with: the output of the whole
// text as its first 64 KiB predict it (bytes per character there), with a
// sixteenth more; at most the text's length and a quarter more, which is
// also the room of short texts and of texts whose start does not decode.
// A start with whitespace (wrapped text) is measured compacted, and its
// prediction scaled by the characters it kept. Data groups decode to four
// bytes per five characters, DP segments to about one per character, fills
// and tails to more; growing past the room copies the whole output, while
// room that is never written is address space, not memory (the block's
// pages are faulted in as they are written). A close estimate also keeps
// the block the same size from call to call, which lets the allocator hand
// a caller's freed result back warm (see BigBuffer::release_shrunk).
size_t initial_room(const uint8_t* text, size_t length, const kernels::Kernels& k) {
    constexpr size_t SAMPLE = 65536;
    const size_t generous = length <= SIZE_MAX / 2 ? length + length / 4 : length;
    if (length < 4 * SAMPLE) return generous;
    size_t a = 0;
    size_t n = 0;
    double per_char = 0;
    if (measure_groups(text, length, SAMPLE, a, n) && a > 0) {
        per_char = static_cast<double>(n) / static_cast<double>(a);
    } else {
        const std::optional<SampleMeasure> m = measure_compacted(text, SAMPLE, k);
        if (!m) return generous;
        per_char =
            static_cast<double>(m->output) / static_cast<double>(m->read) * static_cast<double>(m->kept) / SAMPLE;
    }
    const double estimate = static_cast<double>(length) * per_char;
    const double room = estimate + estimate / 16 + 4096;
    return room < static_cast<double>(generous) ? static_cast<size_t>(room) : generous;
}

Decoded finish(DecodeOutput& out, size_t written) {
    Decoded result;
    result.ok = true;
    if (out.in_lent()) {
        result.in_lent = true;
        result.lent_length = written;
    } else {
        result.bytes = std::move(out.block());
        result.bytes.set_size(written);
    }
    return result;
}

Decoded decode_into(const uint8_t* text, size_t length, DecodeOutput& out, bool describe,
                    const kernels::Kernels& k = kernels::selected()) {
    size_t a = 0;
    size_t p = 0;
    const Items first = decode_items(text, length, true, out, a, p, k);
    if (first == Items::done) return finish(out, p);
    if (first == Items::full) {
        Decoded stopped;
        stopped.ok = true;
        stopped.in_lent = true;
        stopped.lent_length = p;
        stopped.stopped = true;
        stopped.read = a;
        return stopped;
    }
    out.let_grow();

    // The text before the item that failed holds no whitespace (every item
    // read is made of Alphabet-N characters), so it decodes as it would
    // compacted: the rest is read compacted from that item on, in one pass.
    // A rest without whitespace fails there again, at once.
    size_t written = 0;
    if (decode_compacting(text, length, a, p, out, written, k)) return finish(out, written);

    out = DecodeOutput(LentOutput{});  // the output goes before the diagnosis
    Decoded result;
    if (describe) result.error = diagnose(text, length);
    return result;
}

}  // namespace

Decoded decode_text(const uint8_t* text, size_t length) {
    return decode_text_with(kernels::selected(), text, length);
}

Decoded decode_text(const uint8_t* text, size_t length, LentOutput lent) {
    DecodeOutput out(lent);
    return decode_into(text, length, out, true);
}

Decoded decode_text_with(const kernels::Kernels& k, const uint8_t* text, size_t length) {
    DecodeOutput out(initial_room(text, length, k));
    return decode_into(text, length, out, true, k);
}

Decoded decode_undiagnosed(const uint8_t* text, size_t length) {
    DecodeOutput out(initial_room(text, length, kernels::selected()));
    return decode_into(text, length, out, false);
}

Decoded decode_undiagnosed(const uint8_t* text, size_t length, LentOutput lent) {
    DecodeOutput out(lent);
    return decode_into(text, length, out, false);
}

}  // namespace quorzan::codec
