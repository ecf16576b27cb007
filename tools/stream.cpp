#include "stream.hpp"

#include <sched.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "alphabet.hpp"
#include "big_buffer.hpp"
#include "decode_stream.hpp"
#include "encode.hpp"
#include "format.hpp"
#include "input.hpp"
#include "latin1.hpp"
#include "threads.hpp"
#include "utf8.hpp"

namespace quorzan::tool {

namespace {

using Status = StreamResult::Status;

// The threads a run asking for `requested` gets: 0 means one per processor
// this process may run on, as nproc counts them (a run confined to two
// processors by taskset or by a container's processor set gets two, not one
// per processor of the machine, whose windows would be cut into chunks for
// threads that only take turns), else as the codec resolves the count.
uint64_t resolve_threads(uint64_t requested) {
#if defined(__linux__)
    if (requested == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            return static_cast<uint64_t>(CPU_COUNT(&set));
    }
#endif
    return codec::resolve_thread_count(requested);
}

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
// canonical walk; the text goes up to the first item start at or after end
// (the window's length at the end of the stream), which is `stop`. With two
// threads or more, a window of PARALLEL_MIN_BYTES and more is encoded by the
// parallel encoder's range form, which gives the same text and stop.
struct WindowText {
    std::string text;
    uint64_t stop = 0;
};

WindowText encode_window(const uint8_t* window, uint64_t length, uint64_t end, uint64_t threads) {
    if (threads >= 2 && length >= codec::PARALLEL_MIN_BYTES) {
        codec::ParallelEncoding p = codec::encode_parallel_range(window, length, end, threads);
        if (p.ok()) return {std::move(p.text), p.stop};
        // No worker thread could start: the calling thread does it alone.
    }
    codec::RangeEncoding r = codec::encode_range(window, length, 0, end, {}, false);
    return {std::move(r.text), r.stop};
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

namespace {

constexpr size_t CARRY_MAX = CHOICE_REACH - 1;

// Where a window's encoding stops before the end of the input: at `end` or
// a little before it (any end up to the window's length less CARRY_MAX gives
// the stream's own choices), so that T threads get T chunks of the same
// size, a multiple of four bytes, rather than T chunks and one of a few
// bytes left over, whose worker would start and stop for nothing.
uint64_t even_end(uint64_t end, uint64_t threads) {
    if (threads < 2 || threads > end / 4) return end;
    return end - end % (4 * threads);
}

// The parallel encoder's sink for a window's text: each stretch laid out in
// lines by the worker that wrote it.
// The workers also take the pages of the input they are done with out of
// the mapping, each its own, while the others finish.
struct LineSink {
    LineLayout layout;
    char* lines;
    const MappedInput& map;
    uint64_t pos;  // of the window in the input

    static void put(void* context, uint64_t offset, const char* text, size_t n) {
        const auto& sink = *static_cast<const LineSink*>(context);
        sink.layout.place(sink.lines, offset, text, n);
    }
    static void read_done(void* context, uint64_t begin, uint64_t end) {
        const auto& sink = *static_cast<const LineSink*>(context);
        sink.map.release_read(sink.pos + begin, sink.pos + end);
    }
};

// A mapped file: each window is the mapping from the stop of the one before,
// so nothing is carried or copied. Each window is encoded (with two threads
// or more by the parallel encoder, on all of them, whose workers also lay
// the text out in lines, each stretch while it is in the cache of the one
// that wrote it), then written on the calling thread while a thread of its
// own takes the pages behind out of the mapping; the next window's pages
// are faulted in by the workers that read them. Measured on two processors,
// 1 GiB of random bytes (phases summed over the run): putting in the next
// window's pages while the parallel encoder works slowed its workers, which
// wait for each other, from 0.27-0.39 s to 0.43-0.52 s, more than the
// 0.06 s it saved; putting them in between windows took 0.10 s on one
// thread (0.14-0.16 s split over two) against the 0.06 s their faults add
// to the workers; so did wrapping the text of one window beside the
// encoding of the next (0.55 s against 0.33 s). Taking the pages behind
// out costs 0.06 s whether on one thread or split over two, and beside the
// workers on a thread of idle priority it is left until the window's end
// (on shared processors, it gets no time before). Wrapping
// on the encoding threads after the encoder, in parts or in pieces written
// in turn, took longer than on one (0.12-0.14 s against 0.09 s); wrapping
// in the workers as they write takes the lines off the calling thread
// (-t 2: 0.32-0.35 s against 0.41-0.44 s). The text of every window is
// written into the same block, whose pages stay in memory from one window
// to the next (a block of its own per window cost 0.12 s of 0.70 s with one
// thread, most of it in faults of its fresh pages).
StreamResult encode_mapped(MappedInput& map, WrappedText& out, uint64_t workers, size_t cap) {
    // One block holds the text of every window in turn; with two threads or
    // more and lines, the workers lay each window's text out in lines in a
    // second block as they write it, so the text is never copied on one
    // thread. Both blocks keep their pages from one window to the next. The
    // block of lines is in huge pages where the system gives them: its
    // writers cross a 4 KiB page every 4 KiB, and on a virtual machine each
    // such page costs a walk of two page tables (1 GiB of random bytes on two
    // processors: 0.55 s of processor time instead of 0.60).
    const uint64_t room = codec::parallel_room(cap);
    const std::unique_ptr<char[]> text(new char[static_cast<size_t>(room)]);
    const uint64_t columns = out.columns();
    codec::BigBuffer line_block;
    char* lines = nullptr;
    if (workers >= 2 && columns != 0) {
        line_block = codec::BigBuffer(static_cast<size_t>(room + room / columns + 1));
        lines = reinterpret_cast<char*>(line_block.data());
    }
    // The workers wait for the next window on threads of their own rather
    // than being started for each pass of each window.
    codec::WorkerPool pool;
    uint64_t pos = 0;
    for (;;) {
        const uint8_t* window = nullptr;
        size_t have = 0;
        if (const int err = map.view(pos, cap, window, have)) return read_failure(err);
        // A window shorter than asked for ends at the end of the file.
        const bool eof = have < cap;
        const uint64_t threads = have >= codec::PARALLEL_MIN_BYTES ? workers : 1;
        const uint64_t end = eof ? have : even_end(have - CARRY_MAX, threads);
        codec::ParallelWritten step;
        if (lines) {
            LineSink sink{out.layout(), lines, map, pos};
            const codec::TextSink to{LineSink::put, &sink, LineSink::read_done};
            step = codec::encode_parallel_range_to(to, text.get(), room, window, have, end, threads, &pool);
            // No worker thread could start: the calling thread does it alone.
            if (!step.failure.empty()) step = codec::encode_parallel_range_to(to, text.get(), room, window, have, end, 1);
        } else {
            step = codec::encode_parallel_range_at(text.get(), room, window, have, end, threads, &pool);
            if (!step.failure.empty()) step = codec::encode_parallel_range_at(text.get(), room, window, have, end, 1);
        }
        const size_t chars = static_cast<size_t>(step.chars);
        if (workers >= 2 && !eof) map.release_behind(pos + step.stop, lines == nullptr);
        if (const int err = lines ? out.put_lines(lines, chars) : out.put(text.get(), chars))
            return write_failure(err);
        if (eof) {
            map.seek_to(pos + have);
            return {};
        }
        pos += step.stop;
    }
}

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
    // The parallel encoder's range form stops at the same place.
    const uint64_t workers = resolve_threads(threads);
    const uint64_t window_bytes =
        workers < 2 && limits.encode_window_one_thread != 0 ? limits.encode_window_one_thread : limits.encode_window;
    const size_t cap = static_cast<size_t>(std::max<uint64_t>(window_bytes, 2 * CHOICE_REACH + 1));
    MappedInput map(cap, CARRY_MAX + 1, false);
    if (map.open(fd)) return encode_mapped(map, out, workers, cap);

    // Anything else is read. Two buffers take turns: while a window in one is
    // encoded, the next chunk of input is read into the other, behind room
    // for the carry, and the text of the window before is wrapped and
    // written. With one thread the three follow one another; with more, the
    // reading and writing run on a thread of their own while the window is
    // encoded on the others.
    const size_t chunk = cap - CARRY_MAX;
    const std::unique_ptr<uint8_t[]> buffers[2] = {std::unique_ptr<uint8_t[]>(new uint8_t[cap]),
                                                   std::unique_ptr<uint8_t[]>(new uint8_t[cap])};
    size_t carry = 0;
    size_t current = 0;
    std::string written;  // the text of the window before, not written yet
    Chunk next = read_chunk(fd, buffers[current].get() + CARRY_MAX, chunk);
    for (;;) {
        if (next.err != 0) return read_failure(next.err);
        const uint8_t* window = buffers[current].get() + CARRY_MAX - carry;
        const size_t have = carry + next.got;
        const bool eof = next.eof;
        uint8_t* const other = buffers[current ^ 1].get();

        // The reading and writing of this step.
        Chunk ahead;
        int put_err = 0;
        const auto io = [&, fd, other, chunk] {
            if (!written.empty()) put_err = out.put(written.data(), written.size());
            if (!eof && put_err == 0) ahead = read_chunk(fd, other + CARRY_MAX, chunk);
        };
        std::thread helper;
        const JoinOnExit join{helper};
        if (workers >= 2) {
            try {
                helper = std::thread(io);
            } catch (const std::system_error&) {
                // No thread: the reading and writing follow the encoding.
            }
        }

        // Not at the end, the window holds a whole chunk: have > CHOICE_REACH.
        const uint64_t end = eof ? have : have - CARRY_MAX;
        WindowText step = encode_window(window, have, end, helper.joinable() ? workers - 1 : workers);
        if (helper.joinable()) {
            helper.join();
        } else {
            io();
        }
        if (put_err != 0) return write_failure(put_err);
        if (eof) {
            if (const int err = out.put(step.text.data(), step.text.size())) return write_failure(err);
            return {};
        }
        written.swap(step.text);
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
// start of every stretch of input without whitespace. A wrapped text's run of
// lines of one width, each followed by the same whitespace, is one anchor of
// those lines: its characters are `width` a line, `gap` input bytes between
// two lines, the first line `phase` characters in at the anchor.
struct Anchor {
    uint64_t index;
    uint64_t offset;
    uint64_t width = 0;  // 0: a stretch without whitespace
    uint64_t gap = 0;
    uint64_t phase = 0;

    // The input offset of pending[i], for i from index up to the next anchor.
    uint64_t offset_of(uint64_t i) const {
        const uint64_t k = i - index;
        return offset + k + (width == 0 ? 0 : (k + phase) / width * gap);
    }
    // The same characters, anchored at pending[i] instead.
    Anchor from(uint64_t i) const {
        return {i, offset_of(i), width, gap, width == 0 ? 0 : (i - index + phase) % width};
    }
};

// True when some byte of the word is below 0x21, in whichever order it was
// loaded (exact: a borrow runs upward only from such a byte). Whitespace
// lies there; no Alphabet-N character does.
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

    // Drops the text before index keep (at or before head). The anchors
    // left are moved down in place, so that their vector keeps its room: a
    // wrapped text has one per line, and a vector built afresh for each
    // piece of input grew through a copy after copy.
    void drop_before(size_t keep) {
        if (keep == 0) return;
        if (keep == len) {
            anchors.clear();
        } else {
            const size_t from = anchor_of(keep);
            anchors[0] = anchors[from].from(keep);
            anchors[0].index = 0;
            size_t kept = 1;
            for (size_t i = from + 1; i < anchors.size(); ++i) {
                anchors[kept] = anchors[i];
                anchors[kept++].index -= keep;
            }
            anchors.resize(kept);
            std::memmove(pending.data(), pending.data() + keep, len - keep);
        }
        len -= keep;
        head -= keep;
    }

    // Moves the undecoded text to the front.
    void rebase() { drop_before(head); }

    // Appends the characters of s[0, n) other than whitespace. Returns true
    // when all n bytes are ASCII.
    //
    // Each stretch of bytes of 0x21 and above (no whitespace, no control
    // character) is found and copied a vector, or a word, at a time, each
    // piece stored as it is read (those past the stretch's end are written
    // over by what follows); a line of a wrapped text is one stretch. The
    // bytes below 0x21 go one by one. The high bits of every byte are
    // gathered on the way.
    //
    // A stretch of LINE_MIN characters or more, ended by one or two
    // whitespace bytes, may be a line of a wrapped text: the lines after it
    // of its width, each ended by the same bytes, are then copied by
    // copy_lines under one anchor, while they are.
    bool append(const uint8_t* s, size_t n) {
        if (pending.size() < len + n + 8) pending.resize(len + n + 8);
        uint8_t* const d = pending.data();
        uint64_t high = 0;
        // Characters kept since the last whitespace (none: the next one kept
        // starts a new anchor).
        size_t stretch = 0;
        size_t i = 0;
        while (i < n) {
            const size_t run = i + copy_stretch(s + i, n - i, d + len, high);
            if (run > i) {
                if (stretch == 0) anchors.push_back({len, offset + i});
                len += run - i;
                stretch += run - i;
                i = run;
                if (i == n) break;
            }
            const uint8_t c = s[i++];
            if (codec::is_whitespace(c)) {
                if (stretch >= LINE_MIN) {
                    // One or two whitespace bytes, then a line like this one.
                    const size_t gap = i < n && codec::is_whitespace(s[i]) ? 2 : 1;
                    if (gap == 1 || (i + 1 < n && !codec::is_whitespace(s[i + 1]))) {
                        const size_t start = i - 1 + gap;
                        const size_t lines = copy_lines(s, n, start, stretch, gap, d + len);
                        if (lines > 0) {
                            anchors.push_back({len, offset + start, stretch, gap});
                            len += lines * stretch;
                            i = start + lines * (stretch + gap);
                        }
                    }
                }
                stretch = 0;
                continue;
            }
            // A control character is kept too (and rejected by the decoder).
            if (stretch == 0) anchors.push_back({len, offset + i - 1});
            d[len++] = c;
            ++stretch;
        }
        offset += n;
        return (high & 0x8080808080808080ull) == 0;
    }

    // The shortest line copy_lines takes.
    static constexpr size_t LINE_MIN = 16;

    // Copies the lines of s[start, n) to d while each is `width` ASCII
    // characters of 0x21 and above followed by the `gap` whitespace bytes
    // that end the line before start (at s[start - gap]), and returns how
    // many it copied: their characters are d[0, lines * width). d has room
    // for every character of s[start, n).
    static size_t copy_lines(const uint8_t* s, size_t n, size_t start, size_t width, size_t gap, uint8_t* d) {
        const uint8_t first = s[start - gap], last = s[start - 1];  // the same byte when gap is 1
        size_t lines = 0;
        for (size_t at = start; n - at >= width + gap; at += width + gap, ++lines) {
            if (s[at + width] != first || s[at + width + gap - 1] != last || !plain_line(s + at, width, d + lines * width))
                break;
        }
        return lines;
    }

    // Copies the `width` bytes (LINE_MIN or more) at s to d, and says whether
    // each is in 0x21 to 0x7F: no whitespace, no control character below
    // 0x21, nothing outside ASCII.
    static bool plain_line(const uint8_t* s, size_t width, uint8_t* d) {
#if defined(__SSE2__)
        const __m128i space = _mm_set1_epi8(0x20);
        __m128i good = _mm_set1_epi8(-1);
        const auto copy = [&](size_t k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), v);
            // Signed: the bytes from 0x80 on are below 0x20 too.
            good = _mm_and_si128(good, _mm_cmpgt_epi8(v, space));
        };
        size_t k = 0;
        for (; width - k > 16; k += 16) copy(k);
        copy(width - 16);  // the last 16, over some already copied
        return _mm_movemask_epi8(good) == 0xFFFF;
#else
        uint64_t seen = 0;
        bool low = false;
        const auto copy = [&](size_t k) {
            uint64_t w;
            std::memcpy(&w, s + k, 8);
            std::memcpy(d + k, &w, 8);
            seen |= w;
            low |= has_byte_below_21(w);
        };
        size_t k = 0;
        for (; width - k > 8; k += 8) copy(k);
        copy(width - 8);
        return !low && (seen & 0x8080808080808080ull) == 0;
#endif
    }

    // Copies the bytes of 0x21 and above at the start of s[0, n) to d and
    // returns their number; d has room for n bytes, some of which past the
    // stretch may be written too. The bytes read on the way are OR-ed into
    // high.
    static size_t copy_stretch(const uint8_t* s, size_t n, uint8_t* d, uint64_t& high) {
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i floor = _mm_set1_epi8(0x21);
        __m128i seen = _mm_setzero_si128();
        for (; n - i >= 16; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
            seen = _mm_or_si128(seen, v);
            // A byte below 0x21 is one the unsigned maximum with 0x21 changes.
            const auto low = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, floor), v)) & 0xFFFF);
            if (low != 0) {
                if (_mm_movemask_epi8(seen) != 0) high |= 0x80;
                return i + static_cast<size_t>(__builtin_ctz(low));
            }
        }
        if (_mm_movemask_epi8(seen) != 0) high |= 0x80;
#endif
        for (; n - i >= 8; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            std::memcpy(d + i, &w, 8);
            high |= w;
            if (has_byte_below_21(w)) break;
        }
        for (; i < n && s[i] >= 0x21; ++i) {
            high |= s[i];
            d[i] = s[i];
        }
        return i;
    }

    // Reads the next piece of input. Returns 0 or an errno.
    int read_more() {
        rebase();
        size_t have = 0;
        if (const int err = fill(fd, raw.data(), raw.size(), have, eof)) return err;
        utf8.feed(raw.data(), have);
        append(raw.data(), have);
        return 0;
    }

    // The anchor of pending[index]: the last at or before it.
    size_t anchor_of(uint64_t index) const {
        const auto after = std::upper_bound(anchors.begin(), anchors.end(), index,
                                            [](uint64_t i, const Anchor& x) { return i < x.index; });
        return static_cast<size_t>(after - anchors.begin()) - 1;
    }

    uint64_t input_offset(uint64_t index) const { return anchors[anchor_of(index)].offset_of(index); }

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

namespace {

// Reads the next piece of input and appends its text, from the mapping when
// there is one. Returns 0 or an errno.
int next_piece(Decoder& d, MappedInput* mapped) {
    if (mapped == nullptr) {
        size_t have = 0;
        if (const int err = fill(d.fd, d.raw.data(), d.raw.size(), have, d.eof)) return err;
        if (!d.append(d.raw.data(), have) || !d.utf8.valid_at_end()) d.utf8.feed(d.raw.data(), have);
        return 0;
    }
    const uint8_t* piece = nullptr;
    size_t got = 0;
    if (const int err = mapped->view(d.offset, d.raw.size(), piece, got)) return err;
    d.eof = got == 0;
    // ASCII changes nothing in the UTF-8 state between two characters.
    if (!d.append(piece, got) || !d.utf8.valid_at_end()) d.utf8.feed(piece, got);
    return 0;
}

// The fault of a stream read from a mapping is described by reading on
// from the descriptor, from just after the bytes taken so far.
StreamResult fault(Decoder& d, MappedInput* mapped) {
    if (mapped != nullptr) mapped->seek_to(d.offset);
    return d.describe_fault();
}

// Decodes the whole items of the text held (at the end of the stream, its
// final block too) and hands each piece's bytes to sink(bytes, n), which
// returns 0 or an errno. Returns a result only when the run stops here: a
// fault of the text, or sink's error as a write failure.
template <class Sink>
std::optional<StreamResult> decode_held(Decoder& d, MappedInput* mapped, uint64_t budget, Sink&& sink) {
    while (d.head < d.len) {
        const uint8_t* text = d.pending.data() + d.head;
        const size_t left = d.len - d.head;
        if (const codec::ItemSpan read = codec::decode_leading_items(text, left, budget, d.out); read.chars > 0) {
            if (const int err = sink(d.out.data(), static_cast<size_t>(read.bytes))) return write_failure(err);
            d.head += read.chars;
            continue;
        }
        const codec::ItemSpan span = codec::whole_items(text, left, budget);
        // At the end of the stream what is left after the whole items is
        // its final block (or a fault).
        const size_t chars = span.chars > 0 ? span.chars : (d.eof ? left : 0);
        if (chars == 0) break;
        size_t written = 0;
        if (!codec::decode_piece(text, chars, d.out, written)) return fault(d, mapped);
        if (const int err = sink(d.out.data(), written)) return write_failure(err);
        d.head += chars;
    }
    return std::nullopt;
}

// The window of a mapped input: pieces of decode_read bytes are taken from
// it in turn.
constexpr size_t DECODE_MAP_WINDOW = size_t{4} << 20;

}  // namespace

StreamResult decode_stream(int fd, Output& out, const StreamLimits& limits, uint64_t threads) {
    Decoder d{fd, std::vector<uint8_t>(static_cast<size_t>(std::max<uint64_t>(limits.decode_read, 1))), {}, 0, 0, {}, 0,
              false, {}, {}};
    MappedInput map(std::max(DECODE_MAP_WINDOW, d.raw.size()), d.raw.size(),
                    resolve_threads(threads) >= 2);
    MappedInput* const mapped = map.open(fd) ? &map : nullptr;
    const uint64_t budget = std::max<uint64_t>(limits.decode_budget, codec::MAX_FILL_BYTES);
    for (;;) {
        d.rebase();
        if (const int err = next_piece(d, mapped)) return read_failure(err);
        if (auto stop = decode_held(d, mapped, budget,
                                    [&](const uint8_t* bytes, size_t n) { return out.write(bytes, n); }))
            return *stop;
        if (d.eof) {
            if (mapped != nullptr) mapped->seek_to(d.offset);
            return {};
        }
    }
}

// ---------------------------------------------------------------- checking

namespace {

// The most decoded bytes the check holds for re-encoding. What waits for
// comparison is at most the text of one window, so a small window keeps it
// small (and its anchors few) whatever the input's whitespace.
constexpr uint64_t CHECK_WINDOW = uint64_t{256} << 10;

// The canonical text of the decoded bytes, made window by window as
// encode_stream makes it, compared with the whitespace-free input held by
// the decoder as the two come in.
struct Checker {
    Decoder& d;
    std::vector<uint8_t> window;  // decoded bytes from an item start of the canonical walk
    size_t have = 0;
    std::string canonical;        // canonical text; [canonical_head, size) not compared yet
    size_t canonical_head = 0;
    size_t compared = 0;          // d.pending index of the next input character to compare
    bool differs = false;
    uint64_t difference = 0;

    void found(size_t index) {
        differs = true;
        difference = d.input_offset(index);
        canonical = {};
        window = {};
    }

    void compare() {
        if (differs) return;
        const size_t n = std::min(canonical.size() - canonical_head, d.len - compared);
        const char* a = canonical.data() + canonical_head;
        const uint8_t* b = d.pending.data() + compared;
        size_t k = 0;
        while (n - k >= 64 && std::memcmp(a + k, b + k, 64) == 0) k += 64;
        while (k < n && static_cast<uint8_t>(a[k]) == b[k]) ++k;
        if (k < n) return found(compared + k);
        canonical_head += n;
        compared += n;
        if (canonical_head == canonical.size()) {
            canonical.clear();
            canonical_head = 0;
        }
    }

    // Encodes the window up to where its choices are those of the whole
    // stream (all of it at the end), keeps the rest, and compares.
    void encode(bool at_end) {
        const uint64_t end = at_end ? have : have - CARRY_MAX;
        codec::RangeEncoding step = codec::encode_range(window.data(), have, 0, end, {}, false);
        if (canonical.empty()) {
            canonical.swap(step.text);
            canonical_head = 0;
        } else {
            canonical.append(step.text);
        }
        const size_t stop = static_cast<size_t>(step.stop);
        std::memmove(window.data(), window.data() + stop, have - stop);
        have -= stop;
        compare();
    }

    void feed(const uint8_t* bytes, size_t n) {
        while (n > 0 && !differs) {
            const size_t take = std::min(n, window.size() - have);
            std::memcpy(window.data() + have, bytes, take);
            have += take;
            bytes += take;
            n -= take;
            if (have == window.size()) encode(false);
        }
    }

    // Drops the input text before `keep`, which is at or before both the
    // next character to decode and the next to compare.
    void drop_before(size_t keep) {
        d.drop_before(keep);
        compared = compared > keep ? compared - keep : 0;
    }
};

}  // namespace

StreamResult check_stream(int fd, const StreamLimits& limits, uint64_t threads) {
    Decoder d{fd, std::vector<uint8_t>(static_cast<size_t>(std::max<uint64_t>(limits.decode_read, 1))), {}, 0, 0, {}, 0,
              false, {}, {}};
    const size_t cap = static_cast<size_t>(
        std::max<uint64_t>(std::min(limits.encode_window, CHECK_WINDOW), 2 * CHOICE_REACH + 1));
    Checker c{d, std::vector<uint8_t>(cap), 0, {}, 0, 0, false, 0};
    MappedInput map(std::max(DECODE_MAP_WINDOW, d.raw.size()), d.raw.size(),
                    resolve_threads(threads) >= 2);
    MappedInput* const mapped = map.open(fd) ? &map : nullptr;
    const uint64_t budget = std::max<uint64_t>(limits.decode_budget, codec::MAX_FILL_BYTES);
    for (;;) {
        c.drop_before(c.differs ? d.head : std::min(c.compared, d.head));
        if (const int err = next_piece(d, mapped)) return read_failure(err);
        c.compare();
        if (auto stop = decode_held(d, mapped, budget, [&](const uint8_t* bytes, size_t n) {
                c.feed(bytes, n);
                return 0;
            }))
            return *stop;
        if (d.eof) break;
    }
    if (!c.differs) {
        c.encode(true);
        if (!c.differs && c.canonical_head < c.canonical.size()) {
            c.differs = true;
            c.difference = d.offset;  // the input ends where the canonical text goes on
        } else if (!c.differs && c.compared < d.len) {
            c.found(c.compared);
        }
    }
    if (mapped != nullptr) mapped->seek_to(d.offset);
    StreamResult r;
    if (c.differs) {
        r.status = Status::not_canonical;
        r.difference = c.difference;
    }
    return r;
}

}  // namespace quorzan::tool
