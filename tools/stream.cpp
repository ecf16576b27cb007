#include "stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "alphabet.hpp"
#include "decode_stream.hpp"
#include "encode.hpp"
#include "format.hpp"
#include "latin1.hpp"
#include "threads.hpp"
#include "utf8.hpp"

namespace quorzan::tool {

namespace {

using Status = StreamResult::Status;

constexpr size_t MAX_IO = size_t{1} << 30;  // keeps each read(2) well below SSIZE_MAX

// Reads into buf[have, cap) until it is full or the input ends (eof is then
// set). Returns 0 or an errno.
int fill(int fd, uint8_t* buf, size_t cap, size_t& have, bool& eof) {
    while (have < cap) {
        const ssize_t got = read(fd, buf + have, std::min(cap - have, MAX_IO));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) {
            eof = true;
            return 0;
        }
        have += static_cast<size_t>(got);
    }
    return 0;
}

StreamResult read_failure(int err) {
    StreamResult r;
    r.status = Status::read_error;
    r.err = err;
    return r;
}

StreamResult write_failure(int err) {
    StreamResult r;
    r.status = Status::write_error;
    r.err = err;
    return r;
}

// ---------------------------------------------------------------- encoding

// How far past an item start the encoder's choice there can look. The choice
// at item start p reads input[p, p + 2048) at most and depends on the input
// length L only through quantities that are the same for every L >= p + 2048:
//  - the run of equal bytes is counted to min(L - p, MAX_FILL_BYTES = 2048);
//  - a zeros-first tail needs z + 2 <= 34 bytes (z counted to 32 within that
//    run), a pair-first tail counts zeros from p + 2 to min(L - p - 2, 32);
//  - the DP plan examines the window of min(L - p, MAX_DP_ANALYSIS_BYTES =
//    2048) bytes and reads nothing beyond it (its 16-byte run test is cut at
//    the window's end, its word loads stay inside it);
//  - the remaining tests are rem >= 3, rem >= 20 (MIN_PASSTHROUGH_BYTES) and
//    rem < 4 (a final block), rem = L - p.
// The item chosen covers at most 2048 bytes from p (a DP segment or a fill
// signal), so it lies in the same span.
constexpr uint64_t CHOICE_REACH = codec::MAX_DP_ANALYSIS_BYTES;
static_assert(codec::MAX_FILL_BYTES <= CHOICE_REACH && codec::MAX_DP_SEGMENT_CHARS <= CHOICE_REACH &&
              codec::MAX_TAIL_ZEROS + 2 <= CHOICE_REACH);

// The one call into the encoder. The window starts at an item start of the
// canonical walk; end is the window's length at the end of the stream.
//
// Windows are encoded on the calling thread; with two or more threads the
// next chunk is read on another thread meanwhile (see encode_stream). The
// parallel encoder's range form (codec::encode_parallel_range) gives the
// same text, but on two cores it is slower than one thread on high-entropy
// input today, so the tool does not use it.
codec::RangeEncoding encode_window(const uint8_t* window, uint64_t length, uint64_t end) {
    return codec::encode_range(window, length, 0, end, {}, false);
}

}  // namespace

namespace {

// One read of up to n bytes, to the end of the input if it comes first.
struct Chunk {
    size_t got = 0;
    bool eof = false;
    int err = 0;
};

Chunk read_chunk(int fd, uint8_t* at, size_t n) {
    Chunk c;
    c.err = fill(fd, at, n, c.got, c.eof);
    return c;
}

// Joins a thread on every way out of a scope.
struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

StreamResult encode_stream(int fd, WrappedText& out, uint64_t threads, const StreamLimits& limits) {
    // The window holds the input from an item start of the canonical walk.
    // Each step encodes it up to end = length - (CHOICE_REACH - 1). The walk
    // examines only item starts p < end: at a decision point at or after end
    // it stops, and a data run stops at its first group boundary at or after
    // end; the data-run look-ahead tests candidates below end only (it is
    // given end as its limit, and its near-the-end tests, which would look at
    // the window's length, begin 20 bytes before the length, beyond end). So
    // p + CHOICE_REACH <= length for every choice made: each is the choice
    // the whole stream gets there, and the text up to the stop is the
    // canonical text. The stop is an item start of the canonical walk (a
    // decision point, or a group boundary inside a data run), from which a
    // new call continues exactly as the longer walk would; the bytes from it
    // on, at most CHOICE_REACH - 1 of them, are carried into the next window.
    //
    // Two buffers take turns: while a window in one is encoded, the next
    // chunk of input is read into the other (on a second thread when the
    // encoding may use more than one), behind room for the carry.
    constexpr size_t CARRY_MAX = CHOICE_REACH - 1;
    const size_t cap = static_cast<size_t>(std::max<uint64_t>(limits.encode_window, 2 * CHOICE_REACH + 1));
    const size_t chunk = cap - CARRY_MAX;
    const std::unique_ptr<uint8_t[]> buffers[2] = {std::unique_ptr<uint8_t[]>(new uint8_t[cap]),
                                                   std::unique_ptr<uint8_t[]>(new uint8_t[cap])};
    const bool read_ahead = codec::resolve_thread_count(threads) >= 2;
    size_t carry = 0;
    size_t current = 0;
    Chunk next = read_chunk(fd, buffers[current].get() + CARRY_MAX, chunk);
    for (;;) {
        if (next.err != 0) return read_failure(next.err);
        const uint8_t* window = buffers[current].get() + CARRY_MAX - carry;
        const size_t have = carry + next.got;
        const bool eof = next.eof;
        uint8_t* const other = buffers[current ^ 1].get();

        Chunk ahead;
        std::thread reader;
        const JoinOnExit join{reader};
        if (!eof && read_ahead) {
            try {
                reader = std::thread([&ahead, fd, other, chunk] { ahead = read_chunk(fd, other + CARRY_MAX, chunk); });
            } catch (const std::system_error&) {
                // No thread: the chunk is read after the window, as with one.
            }
        }

        // Not at the end, the window holds a whole chunk: have > CHOICE_REACH.
        const uint64_t end = eof ? have : have - CARRY_MAX;
        const codec::RangeEncoding step = encode_window(window, have, end);
        if (const int err = out.put(step.text.data(), step.text.size())) return write_failure(err);
        if (eof) return {};

        if (reader.joinable()) {
            reader.join();
        } else {
            ahead = read_chunk(fd, other + CARRY_MAX, chunk);
        }
        carry = have - static_cast<size_t>(step.stop);
        std::memcpy(other + CARRY_MAX - carry, window + step.stop, carry);
        current ^= 1;
        next = ahead;
    }
}

// ---------------------------------------------------------------- decoding

namespace {

// pending[index] is the input byte at offset, and so are the characters after
// it up to the next anchor: the whitespace-free text keeps an anchor at the
// start of every stretch of input without whitespace.
struct Anchor {
    uint64_t index;
    uint64_t offset;
};

// True when some byte of the little-endian word is below 0x21 (exact: a
// borrow runs upward only from such a byte). Whitespace lies there; no
// Alphabet-N character does.
inline bool has_byte_below_21(uint64_t w) {
    return ((w - 0x2121212121212121ull) & ~w & 0x8080808080808080ull) != 0;
}

// The decoder's state between pieces of the input.
struct Decoder {
    int fd;
    std::vector<uint8_t> raw;      // one read's worth of input
    std::vector<uint8_t> pending;  // whitespace-free text; [head, len) not decoded yet
    size_t head = 0;
    size_t len = 0;
    std::vector<Anchor> anchors;   // increasing index; one at or before every index below len
    uint64_t offset = 0;           // input bytes read so far
    bool eof = false;
    Utf8State utf8;  // of the input read so far
    std::vector<uint8_t> out;

    // Moves the undecoded text to the front.
    void rebase() {
        if (head == 0) return;
        if (head == len) {
            anchors.clear();
        } else {
            auto first = std::upper_bound(anchors.begin(), anchors.end(), uint64_t{head},
                                          [](uint64_t i, const Anchor& a) { return i < a.index; }) -
                         1;
            std::vector<Anchor> kept;
            kept.push_back({0, first->offset + (head - first->index)});
            for (auto a = first + 1; a != anchors.end(); ++a) kept.push_back({a->index - head, a->offset});
            anchors.swap(kept);
            std::memmove(pending.data(), pending.data() + head, len - head);
        }
        len -= head;
        head = 0;
    }

    // Appends the characters of raw[0, n) other than whitespace.
    void append(size_t n) {
        if (pending.size() < len + n) pending.resize(len + n);
        const uint8_t* s = raw.data();
        uint8_t* d = pending.data();
        size_t i = 0;
        while (i < n) {
            while (i < n && codec::is_whitespace(s[i])) ++i;
            if (i == n) break;
            size_t j = i;
            for (;;) {
                while (n - j >= 8) {
                    uint64_t w;
                    std::memcpy(&w, s + j, 8);
                    if (has_byte_below_21(w)) break;
                    j += 8;
                }
                while (j < n && s[j] > 0x20) ++j;
                if (j == n || codec::is_whitespace(s[j])) break;
                ++j;  // a control character, kept (and rejected by the decoder)
            }
            anchors.push_back({len, offset + i});
            std::memcpy(d + len, s + i, j - i);
            len += j - i;
            i = j;
        }
        offset += n;
    }

    // Reads the next piece of input. Returns 0 or an errno.
    int read_more() {
        rebase();
        size_t have = 0;
        if (const int err = fill(fd, raw.data(), raw.size(), have, eof)) return err;
        utf8.feed(raw.data(), have);
        append(have);
        return 0;
    }

    uint64_t input_offset(uint64_t index) const {
        const auto a = std::upper_bound(anchors.begin(), anchors.end(), index,
                                        [](uint64_t i, const Anchor& x) { return i < x.index; }) -
                       1;
        return a->offset + (index - a->index);
    }

    // The first fault of the stream, which lies in pending[head, len): the
    // text before head decoded. diagnose reads from head, an item boundary.
    //
    // The input is read as UTF-8 when the whole of it is UTF-8, else as
    // Latin-1. Once the input read so far is not UTF-8 (or, at its end, stops
    // inside a character), Latin-1 it is; while it is, the text is read as
    // UTF-8, and the question is settled only if the answer could change: the
    // text holds a non-ASCII byte and either the character reported is one,
    // or the result is an end-of-text one.
    //
    // Read as UTF-8 before the end of the input, a character whose last bytes
    // have not been read yet is left out: from its first bytes alone the
    // diagnosis would take it for another character (F1 8E gives the code of
    // 'N', a digit), and what it is, or whether the input is UTF-8 at all, is
    // not known yet. Left out, it reads as the end of the text there, so the
    // caller reads on (the character is not ASCII: a group or DP segment that
    // holds it fails on it, or on a character before it). The character's
    // bytes are the last of the input read, so they are the last held.
    codec::DecodeError diagnose_held() const {
        const uint8_t* text = pending.data() + head;
        if (eof ? utf8.valid_at_end() : utf8.valid_so_far())
            return codec::diagnose(text, len - head - utf8.cut_bytes());
        const codec::BigBuffer wide = codec::widen_latin1(text, len - head);
        return codec::diagnose(wide.data(), wide.size());
    }

    StreamResult describe_fault() {
        StreamResult r;
        r.status = Status::decode_error;
        codec::DecodeError e = diagnose_held();
        // An end-of-text result is the stream's only at its end. Before it, the
        // fault lies in whole items already held, but read as UTF-8 a DP
        // segment is counted in characters, and a non-ASCII character takes
        // several bytes: read on until the diagnosis no longer depends on
        // where the text stops (at most four bytes per segment character).
        // Read as Latin-1 one byte is one character, and the held items
        // settle it.
        while (!eof && (e.kind == codec::UNEXPECTED_END_OF_STREAM || e.kind == codec::INVALID_FINAL_BLOCK)) {
            if (const int err = read_more()) return read_failure(err);
            e = diagnose_held();
        }
        if (!codec::is_ascii(pending.data() + head, len - head)) {
            const bool non_ascii_reported =
                e.kind == codec::INVALID_CHARACTER && pending[head + static_cast<size_t>(e.number)] >= 0x80;
            if (!eof && non_ascii_reported && utf8.valid_so_far()) {
                while (!eof) {
                    size_t have = 0;
                    if (const int err = fill(fd, raw.data(), raw.size(), have, eof)) return read_failure(err);
                    utf8.feed(raw.data(), have);
                }
            }
            if (eof ? !utf8.valid_at_end() : !utf8.valid_so_far()) {
                const codec::BigBuffer wide = codec::widen_latin1(pending.data() + head, len - head);
                e = codec::diagnose(wide.data(), wide.size());
            }
        }
        // Before the offending character every character is ASCII, so its
        // offset in the (widened) text from head is its index in pending.
        if (e.kind == codec::INVALID_CHARACTER) e.number = input_offset(head + e.number);
        r.error = e;
        return r;
    }
};

}  // namespace

StreamResult decode_stream(int fd, Output& out, const StreamLimits& limits) {
    Decoder d{fd, std::vector<uint8_t>(static_cast<size_t>(std::max<uint64_t>(limits.decode_read, 1))), {}, 0, 0, {}, 0,
              false, {}, {}};
    const uint64_t budget = std::max<uint64_t>(limits.decode_budget, codec::MAX_FILL_BYTES);
    for (;;) {
        if (const int err = d.read_more()) return read_failure(err);
        for (;;) {
            const uint8_t* text = d.pending.data() + d.head;
            const size_t left = d.len - d.head;
            const codec::ItemSpan span = codec::whole_items(text, left, budget);
            // At the end of the stream what is left after the whole items is
            // its final block (or a fault).
            const size_t chars = span.chars > 0 ? span.chars : (d.eof ? left : 0);
            if (chars == 0) break;
            size_t written = 0;
            if (!codec::decode_piece(text, chars, d.out, written)) return d.describe_fault();
            if (const int err = out.write(d.out.data(), written)) return write_failure(err);
            d.head += chars;
            if (d.head == d.len) break;
        }
        if (d.eof) return {};
    }
}

}  // namespace quorzan::tool
