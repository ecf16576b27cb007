// The parallel encoder: the canonical text of a large input written by worker
// threads in two passes into the output itself, with no re-encoding and no
// copying on the calling thread.
//
// The input is cut into chunks of N bytes without regard to groups or items.
// The canonical walk enters chunk k at U_k, its first item start at or after
// the chunk start N_k. Nobody knows U_k before the chunks ahead of it are
// done, but the choice at an item start depends only on the input from there
// on, so the text of chunk k depends only on U_k. A data run visits every
// fourth position, so when the run of the canonical walk crosses N_k, U_k is
// one of N_k, N_k + 1, N_k + 2, N_k + 3: one of four group phases. (Only a
// signal item reaching more than three bytes past N_k puts it further on.)
//
// Pass 1, one worker per chunk: the worker follows four walks at once, the
// lanes, from the four phase positions, deciding items but writing nothing,
// until they meet: two walks that reach the same item start choose the same
// items from there on, so they become one. Over a stretch where no position
// can begin a signal in any phase (next_possible_signal), every lane writes
// plain data groups, so the lanes jump over it at the cost of one scan. Walks
// of different phases meet at a signal that both reach (after a fill, a
// tail or a DP segment that ends at the same place), and that is where text
// and sparse inputs put them together within a few items of the chunk start.
// Once all four have met, the one walk left goes on the same way while the
// chunk is sparse in signals: the trunk starts only where a few KiB of the
// chunk so far (dense_bytes) lie outside the signal-free stretches, at m,
// and the worker encodes it: the chunk's text from m to the chunk's end, the
// same whatever the phase, recording the decision points over its first
// stretch. On text that is within a few KiB of the chunk start. The trunk is
// written into the output (see TrunkPlace): chunk 0's at its place, since
// its walk enters at 0; the last chunk's above every text that can come
// before it. (With three chunks or more, those between write theirs into
// buffers of their own.) When the lanes never meet (random, compressed,
// encrypted data, where no signal occurs), or meet at the few signals of
// mostly signal-free data, the worker has scanned the chunk and knows, for
// each phase, where the walk leaves the chunk and how long its text is:
// plain data groups, 5 characters per 4 bytes, and the few signals it
// decided. (Encoding such a chunk as a trunk would cost the encoding, then
// a move of it.)
//
// Between the passes, the calling thread composes these transfer maps, O(C):
// U_0 = 0; the lane U_k - N_k of chunk k says how long the chunk's text is and
// where the walk leaves it, which is U_(k+1). That gives every chunk's exact
// offset in the output. When a signal item crosses the chunk start by more
// than three bytes (U_k beyond the four lanes), the calling thread follows
// the walk from U_k, deciding only, until it reaches one of the trunk's
// recorded decision points (it usually does within a few items: the walk
// and the lanes are in the same signal-rich stretch) or the chunk's end.
//
// Pass 2, one worker per chunk: each worker writes its chunk's text at its
// offset: the phase-dependent prefix, from U_k to the trunk (or to the
// chunk's end without one), then its trunk text after it, copied from its
// buffer (chunks between the first and the last) or already there (chunk
// 0). The last chunk's trunk is moved down to its place by all the workers
// at once (move_share). Over the signal-free stretches pass 1's scan found
// (it keeps those of 256 bytes and more), the prefix is plain data groups at
// the now known phase, written in place without looking at the bytes again
// (write_data_run); between them the walk writes it in place, in stretches.
// The output is one block with room
// for the longest text and the room above it, allocated before pass 1, so
// with two threads a call allocates nothing else of its size: the block is
// the one a single-threaded call would use, warm from the call before.
//
// Peak memory: the input and the output, whose touched pages are the text
// and the last chunk's trunk where pass 1 wrote it, above the text (at most
// once more the encoding; on text about a quarter of a chunk beyond the
// text's end); with three threads or more, the trunk buffers of the chunks
// between (handed back while they are copied).
// Lanes keep no lists; the trunk keeps decision points over a bounded
// stretch only, and the signal-free stretches are at least 256 bytes long,
// so inputs dense in signals cost no more.
//
// Work: on data without signals, or with few, pass 1 is a scan and pass 2
// the data groups (the single-threaded walk does its own scan and the same
// groups); on text, pass 1 is the encoding and pass 2 a move. Chunk 0 is
// handled like every other chunk (its lanes start at 0 to 3 and U_0 = 0), so
// that the passes stay balanced between the workers on either kind of input.
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "big_buffer.hpp"
#include "check.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "format.hpp"
#include "parallel.hpp"
#include "parallel_internal.hpp"

namespace quorzan::codec {

namespace {

constexpr size_t WORKER_STACK_BYTES = size_t{2} << 20;
constexpr int PHASES = 4;

// The shortest signal-free stretch the first pass records for the second
// (shorter ones are left to the walk: the list stays below 1/16 of a
// chunk's size in memory).
constexpr uint64_t CLEAR_MIN_BYTES = 256;

// Buffers of this size and more are advised for huge pages: their first
// touch then costs about one memset instead of a fault per 4 KiB page.
constexpr uintptr_t HUGE_PAGE_BYTES = uintptr_t{2} << 20;

// ---------------------------------------------------------------------------
// Walks that decide items and count characters without writing them.

// Characters of a data run of m bytes: five per group, the final block one
// more than its bytes.
inline uint64_t data_chars(uint64_t m) { return 5 * (m / 4) + (m % 4 ? m % 4 + 1 : 0); }

// The run of equal bytes last measured by a chunk's walks: [begin, end).
struct RunCache {
    uint64_t begin = 0;
    uint64_t end = 0;
};

struct Walker {
    const uint8_t* in;
    uint64_t length;
    uint64_t end;  // walks stop at their first item start at or after end
    RunCache run;

    // Where the run of equal bytes containing p ends, looked for up to
    // end + MAX_FILL_BYTES (or L): far enough for every fill before end.
    uint64_t run_end(uint64_t p) {
        if (p >= run.begin && p < run.end) return run.end;
        const uint64_t limit = std::min(length, end + MAX_FILL_BYTES);
        uint64_t e = p;
        while (e < limit) {
            const uint64_t n = detail::count_equal(in, e, std::min(limit - e, uint64_t{1} << 16));
            e += n;
            if (e < limit && in[e] != in[p]) break;
        }
        run = {p, e};
        return e;
    }

    // The item at p (< end, < L): moves p past it and adds its characters.
    // Returns true when it was a signal item (p is then a decision point).
    bool step(uint64_t& p, uint64_t& chars) {
        const detail::Item item = detail::choose_item(in, length, p);
        switch (item.kind) {
            case detail::ItemKind::data_group: {
                const uint64_t n = std::min<uint64_t>(4, length - p);
                p += n;
                chars += data_chars(n);
                return false;
            }
            case detail::ItemKind::fill:
                if (item.bytes == MAX_FILL_BYTES) {
                    // A long run: a fill of 2048 at every 2048 bytes while at
                    // least 2048 remain, and no further than the first item
                    // start at or after end.
                    const uint64_t e = run_end(p);
                    const uint64_t fills = std::min((e - p) / MAX_FILL_BYTES,
                                                    (end - p + MAX_FILL_BYTES - 1) / MAX_FILL_BYTES);
                    p += fills * MAX_FILL_BYTES;
                    chars += fills * 5;
                    return true;
                }
                break;
            case detail::ItemKind::dp_segment:
                p += item.bytes;
                chars += 5 + item.bytes;
                return true;
            case detail::ItemKind::tail:
                break;
        }
        p += item.bytes;
        chars += 5;
        return true;
    }

    // A walk at p below f, where no position in [p, f) can begin a signal:
    // data groups up to the first item start at or after f.
    static void jump(uint64_t& p, uint64_t& chars, uint64_t f) {
        const uint64_t groups = (f - p + 3) / 4;
        p += 4 * groups;
        chars += 5 * groups;
    }
};

// The four phase walks of a chunk. A lane that reaches the item start of
// another lane follows it from then on: parent[j] = i, and lane j's text is
// lane i's text plus delta[j] characters (modulo 2^64) from there.
struct Lanes {
    std::array<uint64_t, PHASES> pos{};
    std::array<uint64_t, PHASES> chars{};
    std::array<int, PHASES> parent{};
    std::array<uint64_t, PHASES> delta{};

    int root(int i) const {
        while (parent[i] != i) i = parent[i];
        return i;
    }
    uint64_t delta_to_root(int i) const {
        uint64_t d = 0;
        while (parent[i] != i) {
            d += delta[i];
            i = parent[i];
        }
        return d;
    }
};

// Runs the lanes until all of them have met and dense_bytes of the chunk so
// far lie outside its signal-free stretches (true: the trunk starts at the
// position of lane 0's root), or until every remaining lane has left the
// chunk.
bool run_lanes(Walker& w, Lanes& lanes, uint64_t dense_bytes, std::vector<std::pair<uint64_t, uint64_t>>& clear) {
    const uint64_t start = lanes.pos[0];
    uint64_t clear_bytes = 0;  // in the stretches recorded, all below the lanes
    for (;;) {
        // Lanes that reached the same item start become one.
        for (int j = 0; j < PHASES; ++j) {
            if (lanes.parent[j] != j) continue;
            for (int i = 0; i < j; ++i) {
                if (lanes.parent[i] == i && lanes.pos[i] == lanes.pos[j]) {
                    lanes.parent[j] = i;
                    lanes.delta[j] = lanes.chars[j] - lanes.chars[i];
                    break;
                }
            }
        }
        int roots = 0, lowest = -1;
        for (int i = 0; i < PHASES; ++i) {
            if (lanes.parent[i] != i) continue;
            ++roots;
            if (lanes.pos[i] < w.end && (lowest < 0 || lanes.pos[i] < lanes.pos[lowest])) lowest = i;
        }
        if (lowest < 0) return false;  // every lane has left the chunk
        const uint64_t lo = lanes.pos[lowest];
        if (roots == 1 && lo - start - clear_bytes >= dense_bytes) return true;  // one walk, among signals
        const uint64_t f = detail::next_possible_signal(w.in, w.length, lo, w.end);
        if (f > lo) {
            if (f - lo >= CLEAR_MIN_BYTES) {
                if (!clear.empty() && clear.back().second == lo)
                    clear.back().second = f;
                else
                    clear.emplace_back(lo, f);
                clear_bytes += f - lo;
            }
            for (int i = 0; i < PHASES; ++i)
                if (lanes.parent[i] == i && lanes.pos[i] < f) Walker::jump(lanes.pos[i], lanes.chars[i], f);
        } else {
            w.step(lanes.pos[lowest], lanes.chars[lowest]);
        }
    }
}

// The checkpoint at exactly `position`, if there is one.
const Checkpoint* find_checkpoint(std::span<const Checkpoint> checkpoints, uint64_t position) {
    const auto it = std::lower_bound(checkpoints.begin(), checkpoints.end(), position,
                                     [](const Checkpoint& c, uint64_t p) { return c.position < p; });
    if (it == checkpoints.end() || it->position != position) return nullptr;
    return &*it;
}

// ---------------------------------------------------------------------------
// Chunks and workers.

enum class Outcome : uint8_t { done, out_of_memory, failed };

// What pass 1 learns about a chunk.
struct ChunkMap {
    // Per lane: the characters from the lane's start to the trunk start (with
    // a trunk) or to where the walk leaves the chunk (without), and that exit.
    std::array<uint64_t, PHASES> chars{};
    std::array<uint64_t, PHASES> exit{};
    bool has_trunk = false;
    uint64_t trunk_start = 0;
    RunCache run;  // the last run of equal bytes the lanes measured
    // Stretches [from, to) of at least CLEAR_MIN_BYTES where the lanes' scan
    // found no position that could begin a signal, ascending: the second
    // pass writes them as plain data groups without looking again.
    std::vector<std::pair<uint64_t, uint64_t>> clear;
    // The trunk: the text from trunk_start to trunk_stop (the lanes' exit),
    // trunk_chars characters written at trunk_text, with its decision points
    // over its first stretch (offsets from trunk_text).
    char* trunk_text = nullptr;
    uint64_t trunk_chars = 0;
    uint64_t trunk_stop = 0;
    std::vector<Checkpoint> checkpoints;
};

// Where pass 1 writes a chunk's trunk. Chunk 0's walk enters at 0, so lane 0
// is the canonical walk and its trunk goes straight to its place in the
// output. The last chunk's trunk goes into the output too, above all the
// text that can come before it, and pass 2 moves it down to its place: the
// memory it moves within is the output's own, already in use, where a
// buffer of its own would be fresh pages to fault in and hand back. The
// chunks between (with three threads or more) write theirs into buffers of
// their own, copied into the output in pass 2: a move down within the
// output would overwrite the trunk of the chunk before it before that one
// has moved.
enum class TrunkPlace : uint8_t { in_place, above, own_buffer };

// Where the chunk's text comes from, once U_k is known.
struct Piece {
    bool empty = true;
    uint64_t entry = 0;          // U_k
    uint64_t prefix_end = 0;     // the prefix is the walk's text for [entry, prefix_end)
    bool use_trunk = false;      // then the trunk's text from trunk_offset follows
    uint64_t trunk_offset = 0;
    uint64_t length = 0;         // characters of the whole piece
    uint64_t offset = 0;         // where the piece begins in the output
    uint64_t exit = 0;           // U_(k+1): where the canonical walk leaves the chunk
};

// Pass 2's share of moving the last chunk's trunk down to its place: the
// move of `chars` characters from `from` to `to`, by `shares` workers at
// once. The move goes down by d = from - to, so the text at from + j + d
// lands where the text at from + j lay: only characters d apart depend on
// each other's order. Every block of d characters is cut into the same
// slices, and worker c moves slice c of every block, block after block
// upward: it writes only where it has read already, and reads only where
// no other worker writes.
struct TrunkMove {
    char* from = nullptr;
    char* to = nullptr;
    uint64_t chars = 0;
    uint64_t shares = 1;
};

struct WorkerTask {
    const uint8_t* input = nullptr;
    uint64_t length = 0;
    uint64_t start = 0;   // N_k
    uint64_t end = 0;     // the walks stop at their first item start at or after this
    uint64_t checkpoint_span = 1;
    uint64_t prefix_stretch = 1;
    uint64_t dense_bytes = 0;
    TrunkPlace place = TrunkPlace::own_buffer;
    // The output, all its room, during both passes.
    char* output = nullptr;
    uint64_t output_room = 0;
    // With place own_buffer, reserved on the calling thread: glibc serves a
    // thread from an arena of its own, whose pages go back to the system
    // when the thread's blocks are freed. Reserving touches nothing; the
    // worker writes only the pages its text uses.
    BigBuffer own_buffer;

    ChunkMap map;
    Piece piece;
    size_t index = 0;                  // of the chunk
    const TrunkMove* move = nullptr;   // in pass 2, shared by every worker
    // With a sink, pass 2 writes the prefix a stretch at a time into
    // `scratch` (room for scratch_room characters) and hands each stretch,
    // and then the trunk where it lies, to the sink; nothing is moved or
    // copied into the output.
    const TextSink* sink = nullptr;
    std::unique_ptr<char[]> scratch;
    uint64_t scratch_room = 0;

    int pass = 1;
    Outcome outcome = Outcome::done;
    std::string failure;  // what the escaping exception said, when failed
#if defined(QUORZAN_PARALLEL_FAULT_SEAMS)
    bool inject_fault = false;
    detail::WorkerFault fault = detail::WorkerFault::internal_error;
#endif
};

#if defined(QUORZAN_PARALLEL_FAULT_SEAMS)
struct ForeignFault {};

void throw_fault(detail::WorkerFault fault) {
    switch (fault) {
        case detail::WorkerFault::internal_error:
            throw InternalError("injected worker fault");
        case detail::WorkerFault::out_of_memory:
            throw std::bad_alloc();
        case detail::WorkerFault::foreign:
            throw ForeignFault{};
    }
}
#endif

// Pass 1 for one chunk.
void map_chunk(WorkerTask& task) {
    Walker w{task.input, task.length, task.end, {}};
    Lanes lanes;
    for (int i = 0; i < PHASES; ++i) {
        lanes.pos[i] = std::min(task.start + static_cast<uint64_t>(i), task.length);
        lanes.parent[i] = i;
    }
    ChunkMap& map = task.map;
    map.has_trunk = run_lanes(w, lanes, task.dense_bytes, map.clear);
    map.run = w.run;
    for (int i = 0; i < PHASES; ++i) {
        const int r = lanes.root(i);
        map.chars[i] = lanes.chars[r] + lanes.delta_to_root(i);
        map.exit[i] = lanes.pos[r];
    }
    if (!map.has_trunk) return;

    // The trunk, recording its decision points over its first stretch only,
    // where a walk entering the chunk beyond the lanes meets it; the rest is a
    // second call from where the first stopped (an item start of the walk),
    // so the two texts together are the text of one call.
    const uint64_t m = map.exit[0];
    map.trunk_start = m;
    // Chunk 0's trunk at its place; the last chunk's above the text of
    // [0, m + MAX_ITEM_BYTES): five characters per four bytes at most, so
    // above every text that pass 1 or pass 2 writes before this chunk's
    // trunk (chunk 0's trunk ends at most one item past the next chunk's
    // start).
    char* text = reinterpret_cast<char*>(task.own_buffer.data());
    uint64_t room = task.own_buffer.capacity();
    if (task.place != TrunkPlace::own_buffer) {
        const uint64_t at = std::min(task.output_room, task.place == TrunkPlace::in_place
                                                           ? map.chars[0]
                                                           : detail::text_room(m + detail::MAX_ITEM_BYTES));
        text = task.output + at;
        room = task.output_room - at;
    }
    const uint64_t head_end = std::min(task.end, m + task.checkpoint_span);
    detail::RangeWritten head = detail::encode_range_at(text, room, task.input, task.length, m, head_end, true);
    map.trunk_text = text;
    map.trunk_chars = head.chars;
    map.trunk_stop = head.stop;
    map.checkpoints = std::move(head.checkpoints);
    if (map.trunk_stop < task.end) {
        const detail::RangeWritten rest = detail::encode_range_at(text + head.chars, room - head.chars, task.input,
                                                                  task.length, map.trunk_stop, task.end, false);
        map.trunk_chars += rest.chars;
        map.trunk_stop = rest.stop;
    }
    for (int i = 0; i < PHASES; ++i) map.exit[i] = map.trunk_stop;
}

// Copies n characters from base to dst and hands base's pages back to the
// system as soon as they are copied, a huge page at a time, so that a
// chunk's text and its copy in the output are not both held in full: the
// peak stays near the input plus one encoding. The pages then read as
// zeros, which is all that freeing the buffer afterwards needs.
void copy_releasing(char* dst, char* base, size_t n) {
    const auto first = (reinterpret_cast<uintptr_t>(base) + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    size_t done = std::min(n, static_cast<size_t>(first - reinterpret_cast<uintptr_t>(base)));
    std::memcpy(dst, base, done);
    while (done < n) {
        const size_t step = std::min(n - done, static_cast<size_t>(HUGE_PAGE_BYTES));
        std::memcpy(dst + done, base + done, step);
#if defined(MADV_DONTNEED)
        if (step == HUGE_PAGE_BYTES) madvise(base + done, step, MADV_DONTNEED);
#endif
        done += step;
    }
}

// slice_min: below this many characters a slice, the move is left to one
// worker.
TrunkMove plan_move(char* from, char* to, uint64_t chars, uint64_t workers, uint64_t slice_min) {
    QUORZAN_CHECK(from >= to, "the last chunk's trunk lies above its place");
    const auto d = static_cast<uint64_t>(from - to);
    return {from, to, chars, d / workers >= std::max<uint64_t>(slice_min, 1) && chars > d ? workers : 1};
}

void move_share(const TrunkMove& move, uint64_t c) {
    if (move.chars == 0 || c >= move.shares) return;
    if (move.shares == 1) {
        std::memmove(move.to, move.from, move.chars);
        return;
    }
    const auto d = static_cast<uint64_t>(move.from - move.to);
    const uint64_t slice = d / move.shares;
    const uint64_t lo = slice * c;
    const uint64_t hi = c + 1 == move.shares ? d : slice * (c + 1);
    for (uint64_t block = 0; block + lo < move.chars; block += d) {
        const uint64_t a = block + lo;
        const uint64_t b = std::min(block + hi, move.chars);
        std::memcpy(move.to + a, move.from + a, b - a);  // b - a <= d: no overlap
    }
}

// Input bytes of a data run written in one step of pass 2: with a sink, the
// text of a step is what the scratch holds (a multiple of four, so that a run
// cut into steps keeps its groups).
constexpr uint64_t DATA_STEP_BYTES = 65536;

// Pass 2 for one chunk: its piece written at its offset in the output, or
// handed to the sink stretch by stretch.
void write_piece(WorkerTask& task) {
    const Piece& piece = task.piece;
    // Released at the end of this pass, on this thread.
    const std::vector<std::pair<uint64_t, uint64_t>> clear_list = std::move(task.map.clear);
    BigBuffer own_buffer = std::move(task.own_buffer);
    const std::unique_ptr<char[]> scratch = std::move(task.scratch);
    task.map.checkpoints = {};
    if (piece.empty) return;
    const TextSink* const sink = task.sink;
    char* out = task.output + piece.offset;
    // The prefix's characters: the piece but for the part of the trunk it
    // takes.
    const uint64_t prefix_chars =
        piece.length - (piece.use_trunk ? task.map.trunk_chars - std::min(piece.trunk_offset, task.map.trunk_chars) : 0);
    uint64_t written = 0;
    // Where the next stretch of the prefix is written, and the room there:
    // in place, or at the start of the scratch.
    const auto at = [&]() -> char* { return sink ? scratch.get() : out + written; };
    const auto room_at = [&]() { return sink ? task.scratch_room : prefix_chars - written; };
    const auto hand_over = [&](uint64_t chars) {
        if (sink && chars > 0) sink->put(sink->context, piece.offset + written, scratch.get(), static_cast<size_t>(chars));
        written += chars;
    };
    uint64_t u = piece.entry;
    const auto& clear = clear_list;
    auto next_clear = clear.begin();
    while (u < piece.prefix_end) {
        while (next_clear != clear.end() && next_clear->second <= u) ++next_clear;
        if (next_clear != clear.end() && next_clear->first <= u) {
            // No signal can begin before f: data groups up to the walk's
            // first item start at or after f, written in place.
            const uint64_t f = std::min({next_clear->second, piece.prefix_end, u + DATA_STEP_BYTES});
            const uint64_t t = u + 4 * ((f - u) / 4 + ((f - u) % 4 != 0));
            const uint64_t chars = 5 * ((t - u) / 4);
            QUORZAN_CHECK(t <= piece.prefix_end && written + chars <= prefix_chars && chars <= room_at(),
                          "a chunk's text fits its piece");
            char* const to = at();
            QUORZAN_CHECK(detail::write_data_run(task.input, u, t, to) == to + chars, "a data run is five characters per group");
            hand_over(chars);
            u = t;
            continue;
        }
        // Elsewhere the walk itself, up to the next signal-free stretch (at
        // most a stretch); its room ends where the prefix does.
        uint64_t e = piece.prefix_end - u > task.prefix_stretch ? u + task.prefix_stretch : piece.prefix_end;
        if (next_clear != clear.end()) e = std::min(e, std::max(u + 1, next_clear->first));
        const uint64_t room = std::min(room_at(), prefix_chars - written);
        const detail::RangeWritten stretch =
            detail::encode_range_at(at(), room, task.input, task.length, u, e, false);
        hand_over(stretch.chars);
        u = stretch.stop;
    }
    QUORZAN_CHECK(u == piece.prefix_end && written == prefix_chars, "the prefix walk stops where the piece continues");
    if (piece.use_trunk) {
        const ChunkMap& map = task.map;
        const uint64_t n = map.trunk_chars - piece.trunk_offset;
        QUORZAN_CHECK(piece.trunk_offset <= map.trunk_chars && written + n == piece.length,
                      "a chunk's text fits its piece");
        char* const from = map.trunk_text + piece.trunk_offset;
        if (sink) {
            // The trunk from where pass 1 wrote it, in the order of the text.
            if (n > 0) sink->put(sink->context, piece.offset + written, from, static_cast<size_t>(n));
        } else {
            switch (task.place) {
                case TrunkPlace::in_place:
                    QUORZAN_CHECK(from == out + written, "chunk 0's trunk is written in its place");
                    break;
                case TrunkPlace::above:
                    QUORZAN_CHECK(from == task.move->from && out + written == task.move->to && n == task.move->chars,
                                  "the last chunk's trunk moves to its place");
                    break;
                case TrunkPlace::own_buffer:
                    copy_releasing(out + written, from, n);
                    break;
            }
        }
        written += n;
    }
    QUORZAN_CHECK(written == piece.length, "a chunk's text fills its piece");
}

// How far past its last item start the walk that writes a piece reads the
// input: the choice there looks at most MAX_DP_ANALYSIS_BYTES ahead (and
// its item covers no more), with room for the loads of a vector kernel.
constexpr uint64_t PIECE_READ_REACH = 2 * MAX_DP_ANALYSIS_BYTES;

void write_chunk(WorkerTask& task) {
    write_piece(task);
    move_share(*task.move, task.index);
    // Nobody reads this piece's input again but for its first bytes, which
    // the walk of the piece before may still be looking at.
    const Piece& piece = task.piece;
    if (task.sink != nullptr && task.sink->read_done != nullptr && !piece.empty &&
        piece.exit - piece.entry > PIECE_READ_REACH)
        task.sink->read_done(task.sink->context, piece.entry + PIECE_READ_REACH, piece.exit);
}

// The thread body. Nothing may unwind out of a thread, so every exception is
// caught here and turned into the task's outcome.
void* run_worker(void* arg) noexcept {
    auto& task = *static_cast<WorkerTask*>(arg);
    try {
        if (task.pass == 1)
            map_chunk(task);
        else
            write_chunk(task);
#if defined(QUORZAN_PARALLEL_FAULT_SEAMS)
        if (task.inject_fault) throw_fault(task.fault);
#endif
    } catch (const std::bad_alloc&) {
        task.map = ChunkMap{};
        task.outcome = Outcome::out_of_memory;
    } catch (const std::exception& e) {
        task.map = ChunkMap{};
        task.outcome = Outcome::failed;
        try {
            task.failure = e.what();
        } catch (...) {  // no memory left even for the message
            task.outcome = Outcome::out_of_memory;
        }
    } catch (...) {
        task.map = ChunkMap{};
        task.outcome = Outcome::failed;
        task.failure.clear();  // reported without a message; clearing allocates nothing
    }
    return nullptr;
}

// The started workers. Its destructor joins every worker not yet joined, so no
// path out of encode_parallel (a failure result or an exception) leaves a
// thread running over the caller's input.
class WorkerThreads {
public:
    explicit WorkerThreads(size_t count) { handles_.reserve(count); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { join_all(); }

    // Returns 0 or the error number of the failed creation.
    int start(WorkerTask& task, const pthread_attr_t* attr) {
        pthread_t handle;
        const int err = pthread_create(&handle, attr, run_worker, &task);
        if (err == 0) handles_.push_back(handle);  // capacity reserved: cannot throw
        return err;
    }

    // Joins in chunk order, i.e. in the order of start.
    void join_all() noexcept {
        for (; joined_ < handles_.size(); ++joined_) pthread_join(handles_[joined_], nullptr);
    }

private:
    std::vector<pthread_t> handles_;
    size_t joined_ = 0;
};

// GNU strerror_r returns the text, XSI strerror_r fills the buffer; take both.
[[maybe_unused]] const char* error_text(int, const char* buffer) { return buffer; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

std::string spawn_failure(int err) {
    char buffer[128] = {};
    const char* text = error_text(strerror_r(err, buffer, sizeof buffer), buffer);
    return "failed to spawn thread: " + std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string worker_failure(const std::string& message) {
    return "worker panicked: " + (message.empty() ? std::string("unknown exception") : message);
}

}  // namespace

// A pass handed to the pool: thread k runs task k of the pass, for every k
// below the task count less one; the call runs the last and waits until
// `running` is back to 0.
struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable work;  // a new pass, or the end
    std::condition_variable done;  // running went down to 0
    uint64_t pass = 0;             // passes handed out so far
    std::vector<WorkerTask>* tasks = nullptr;
    size_t running = 0;
    bool ending = false;
    std::vector<pthread_t> threads;
};

struct PoolAccess {
    static WorkerPool::Shared& shared(WorkerPool& pool) { return *pool.shared_; }
};

namespace {

struct PoolThread {
    WorkerPool::Shared* shared;
    size_t index;
    uint64_t seen;  // the passes handed out before the thread started
};

void* serve_pool(void* arg) noexcept {
    const PoolThread me = *static_cast<PoolThread*>(arg);
    delete static_cast<PoolThread*>(arg);
    WorkerPool::Shared& s = *me.shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    uint64_t seen = me.seen;
    for (;;) {
        s.work.wait(lock, [&] { return s.ending || s.pass != seen; });
        if (s.ending) return nullptr;
        seen = s.pass;
        // A thread the pass had no task for may wake only once it is over;
        // the last task is the calling thread's.
        if (s.tasks == nullptr || me.index + 1 >= s.tasks->size()) continue;
        WorkerTask& task = (*s.tasks)[me.index];
        lock.unlock();
        run_worker(&task);  // catches everything
        lock.lock();
        if (--s.running == 0) s.done.notify_one();
    }
}

// Starts threads first to count - 1, each by start_one(attributes, k), with
// the workers' stack size, stopping at the first that fails. Returns 0 or
// the error number of the failed creation.
template <typename StartOne>
int start_threads(size_t first, size_t count, [[maybe_unused]] int pass,
                  [[maybe_unused]] const detail::ParallelSettings& settings, StartOne start_one) {
    pthread_attr_t attr;
    if (const int err = pthread_attr_init(&attr); err != 0) return err;
    int err = pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
    for (size_t k = first; err == 0 && k < count; ++k) {
#if defined(QUORZAN_PARALLEL_FAULT_SEAMS)
        if (settings.fault_pass == pass && k == settings.spawn_failure_at) {
            err = settings.spawn_errno;
            break;
        }
#endif
        err = start_one(&attr, k);
    }
    pthread_attr_destroy(&attr);
    return err;
}

// Starts threads until the pool has `count`. Returns 0 or the error number
// of the failed creation (the threads started stay in the pool).
int grow_pool(WorkerPool::Shared& s, size_t count, int pass, const detail::ParallelSettings& settings) {
    if (s.threads.size() >= count) return 0;
    s.threads.reserve(count);
    return start_threads(s.threads.size(), count, pass, settings, [&s](const pthread_attr_t* attr, size_t k) {
        // The calling thread alone changes s.pass.
        auto* me = new PoolThread{&s, k, s.pass};
        pthread_t handle;
        const int err = pthread_create(&handle, attr, serve_pool, me);
        if (err == 0)
            s.threads.push_back(handle);  // capacity reserved: cannot throw
        else
            delete me;
        return err;
    });
}

// One pass on the pool's threads and the calling thread, which takes the
// last task, all of them done with it before it returns. The calling thread
// keeps its processor, and each of the pool's threads returns to the one it
// left idle at the end of the pass before: woken all by the calling thread,
// which then waited, two of them often shared a processor for the whole
// pass (1 GiB of random bytes on two processors: 0.46 s against 0.28 s).
int run_pass_on_pool(WorkerPool::Shared& s, std::vector<WorkerTask>& tasks, int pass,
                     const detail::ParallelSettings& settings) {
    const size_t handed = tasks.size() - 1;
    if (const int err = grow_pool(s, handed, pass, settings)) return err;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.tasks = &tasks;
    s.running = handed;
    ++s.pass;
    lock.unlock();
    s.work.notify_all();
    run_worker(&tasks.back());  // catches everything
    lock.lock();
    s.done.wait(lock, [&] { return s.running == 0; });
    s.tasks = nullptr;
    return 0;
}

// Runs one pass: a worker per task (on the pool's threads when there is a
// pool), all done before it returns. Returns the failure message, empty when
// every worker did its work; throws std::bad_alloc when a worker ran out of
// memory.
std::string run_pass(std::vector<WorkerTask>& tasks, int pass, const detail::ParallelSettings& settings,
                     WorkerPool* pool) {
    for (size_t k = 0; k < tasks.size(); ++k) {
        tasks[k].pass = pass;
#if defined(QUORZAN_PARALLEL_FAULT_SEAMS)
        tasks[k].inject_fault = settings.fault_pass == pass && k == settings.worker_failure_at;
        tasks[k].fault = settings.worker_fault;
#endif
    }
    if (pool != nullptr) {
        if (const int err = run_pass_on_pool(PoolAccess::shared(*pool), tasks, pass, settings)) return spawn_failure(err);
    } else {
        WorkerThreads workers(tasks.size());  // joins on every way out of this block
        const int err = start_threads(0, tasks.size(), pass, settings, [&](const pthread_attr_t* attr, size_t k) {
            return workers.start(tasks[k], attr);
        });
        workers.join_all();
        if (err != 0) return spawn_failure(err);
    }
    // Every worker has ended; report the first failure in chunk order.
    for (const WorkerTask& t : tasks) {
        if (t.outcome == Outcome::out_of_memory) throw std::bad_alloc();
        if (t.outcome == Outcome::failed) return worker_failure(t.failure);
    }
    return {};
}

// The calling thread's part between the passes: U_k for every chunk, and
// each chunk's piece and offset. Returns the length of the whole text and the
// stop of the last chunk.
std::pair<uint64_t, uint64_t> compose(std::vector<WorkerTask>& tasks) {
    uint64_t u = 0;       // U_k: the canonical walk's first item start at or after N_k
    uint64_t offset = 0;  // the output's length so far
    for (WorkerTask& task : tasks) {
        Piece& piece = task.piece;
        const ChunkMap& map = task.map;
        piece = Piece{};
        piece.offset = offset;
        if (u >= task.end) continue;  // an item before covers the whole chunk
        piece.empty = false;
        piece.entry = u;
        QUORZAN_CHECK(u >= task.start, "the canonical walk enters a chunk at or after its start");
        if (u - task.start < PHASES) {
            const auto lane = static_cast<size_t>(u - task.start);
            piece.length = map.chars[lane];
            if (map.has_trunk) {
                piece.prefix_end = map.trunk_start;
                piece.use_trunk = true;
                piece.length += map.trunk_chars;
            } else {
                piece.prefix_end = map.exit[lane];
            }
            u = map.exit[lane];
        } else {
            // A signal item reached past the lanes: follow the canonical walk
            // from u, deciding only, to one of the trunk's decision points or
            // out of the chunk.
            Walker w{task.input, task.length, task.end, map.run};
            uint64_t p = u, chars = 0;
            const Checkpoint* meet = nullptr;
            while (p < task.end) {
                if (map.has_trunk && (meet = find_checkpoint(map.checkpoints, p))) break;
                const uint64_t f = detail::next_possible_signal(task.input, task.length, p, task.end);
                if (f > p)
                    Walker::jump(p, chars, f);
                else
                    w.step(p, chars);
            }
            piece.prefix_end = p;
            piece.length = chars;
            if (meet) {
                piece.use_trunk = true;
                piece.trunk_offset = meet->offset;
                piece.length += map.trunk_chars - meet->offset;
                u = map.trunk_stop;
            } else {
                u = p;
            }
        }
        piece.exit = u;
        offset += piece.length;
    }
    return {offset, u};
}

// Input bytes the calling thread encodes at a time for a sink, when it does
// the whole range alone: each stretch's text is handed over while it is
// still in the cache.
constexpr uint64_t SINK_STRETCH_BYTES = uint64_t{256} << 10;

// The text of [0, end) on the calling thread, handed to the sink stretch by
// stretch, each written at the start of out: each stretch ends at an item
// start of the walk, where the next one carries on as the whole walk would.
ParallelWritten sink_alone(const TextSink& sink, char* out, uint64_t room, const uint8_t* input, uint64_t length,
                           uint64_t end) {
    uint64_t u = 0, chars = 0;
    do {
        const uint64_t e = end - u > SINK_STRETCH_BYTES ? u + SINK_STRETCH_BYTES : end;
        const detail::RangeWritten r = detail::encode_range_at(out, room, input, length, u, e, false);
        if (r.chars > 0) sink.put(sink.context, chars, out, static_cast<size_t>(r.chars));
        chars += r.chars;
        u = r.stop;
    } while (u < end);
    return {chars, {}, u};
}

// The text of [0, end) written at out, which has room for
// parallel_room(end) characters and may be used whole while the passes run;
// with a sink, handed to it instead (out is then the passes' room only).
ParallelWritten write_chunks(char* out, uint64_t room, const uint8_t* input, uint64_t length, uint64_t end,
                             uint64_t threads, const detail::ParallelSettings& settings, const TextSink* sink,
                             WorkerPool* pool) {
    QUORZAN_CHECK(room >= parallel_room(end), "the output has the room the passes need");
    const std::vector<uint64_t> starts = chunk_starts(end, threads, settings.min_chunk);
    if (starts.size() < 2) {
        // One chunk (or none): the calling thread does it.
        if (sink) return sink_alone(*sink, out, room, input, length, end);
        const detail::RangeWritten r = detail::encode_range_at(out, room, input, length, 0, end, false);
        return {r.chars, {}, r.stop};
    }
    std::vector<WorkerTask> tasks(starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
        WorkerTask& t = tasks[k];
        t.index = k;
        t.input = input;
        t.length = length;
        t.start = starts[k];
        t.end = k + 1 < starts.size() ? starts[k + 1] : end;
        t.checkpoint_span = std::max<uint64_t>(settings.checkpoint_span, 1);
        t.prefix_stretch = std::max<uint64_t>(settings.prefix_stretch, 1);
        t.dense_bytes = settings.dense_bytes;
        t.place = k == 0 ? TrunkPlace::in_place : k + 1 == starts.size() ? TrunkPlace::above : TrunkPlace::own_buffer;
        if (t.place == TrunkPlace::own_buffer)
            t.own_buffer = BigBuffer(static_cast<size_t>(detail::range_room(t.start, t.end)));
        t.output = out;
        t.output_room = room;
        if (sink) {
            t.sink = sink;
            t.scratch_room = detail::text_room(std::max(t.prefix_stretch, DATA_STEP_BYTES) + detail::MAX_ITEM_BYTES);
            t.scratch.reset(new char[static_cast<size_t>(t.scratch_room)]);
        }
    }
    advise_huge_pages(out, static_cast<size_t>(room));

    if (std::string failure = run_pass(tasks, 1, settings, pool); !failure.empty()) return {0, std::move(failure), 0};
    const std::pair<uint64_t, uint64_t> composed = compose(tasks);
    QUORZAN_CHECK(composed.first <= room, "the text fits the output's room");
    TrunkMove move;
    const WorkerTask& last = tasks.back();
    if (!sink && !last.piece.empty && last.piece.use_trunk) {
        const uint64_t n = last.map.trunk_chars - last.piece.trunk_offset;
        move = plan_move(last.map.trunk_text + last.piece.trunk_offset,
                         out + last.piece.offset + (last.piece.length - n), n, tasks.size(),
                         settings.move_slice_min);
    }
    for (WorkerTask& t : tasks) t.move = &move;
    // The text's pages, faulted in while no worker runs (see fault_in_ahead).
    if (!sink) fault_in_ahead(out, static_cast<size_t>(composed.first));
    if (std::string failure = run_pass(tasks, 2, settings, pool); !failure.empty()) return {0, std::move(failure), 0};
    return {composed.first, {}, composed.second};
}

// write_chunks into a string of its own.
ParallelEncoding encode_chunks(const uint8_t* input, uint64_t length, uint64_t end, uint64_t threads,
                               const detail::ParallelSettings& settings) {
    const uint64_t room = parallel_room(end);
    if (room > std::string().max_size()) throw std::bad_alloc();
    ParallelEncoding result;
    std::exception_ptr error;
    const auto fill = [&](char* out) -> size_t {
        try {
            ParallelWritten w = write_chunks(out, room, input, length, end, threads, settings, nullptr, nullptr);
            result.failure = std::move(w.failure);
            result.stop = w.stop;
            return static_cast<size_t>(w.chars);
        } catch (...) {
            error = std::current_exception();
            return 0;
        }
    };
    // The passes use all of the room while they work; the string keeps the
    // text.
    detail::overwrite_string(result.text, static_cast<size_t>(room), fill);
    if (error) std::rethrow_exception(error);
    if (!result.failure.empty()) {
        result.text = std::string();
        result.stop = 0;
    }
    return result;
}

}  // namespace

std::vector<uint64_t> chunk_starts(uint64_t length, uint64_t threads, uint64_t min_chunk) {
    uint64_t n = length / std::max<uint64_t>(threads, 1);
    n = std::max({n, min_chunk, uint64_t{1}});
    std::vector<uint64_t> starts;
    starts.reserve(static_cast<size_t>(length / n + 1));
    for (uint64_t s = 0; s < length; s += n) {
        starts.push_back(s);
        if (n > length - s) break;  // the next start would be past L (or overflow)
    }
    return starts;
}

namespace detail {

ParallelEncoding encode_parallel_with(const uint8_t* input, uint64_t length, uint64_t threads,
                                      const ParallelSettings& settings) {
    return encode_chunks(input, length, length, threads, settings);
}

ParallelEncoding encode_parallel_range_with(const uint8_t* input, uint64_t length, uint64_t end,
                                            uint64_t threads, const ParallelSettings& settings) {
    return encode_chunks(input, length, std::min(end, length), threads, settings);
}

ParallelWritten encode_parallel_range_to_with(const TextSink& sink, char* out, uint64_t room, const uint8_t* input,
                                              uint64_t length, uint64_t end, uint64_t threads,
                                              const ParallelSettings& settings, WorkerPool* pool) {
    return write_chunks(out, room, input, length, std::min(end, length), threads, settings, &sink, pool);
}

}  // namespace detail

ParallelEncoding encode_parallel(const uint8_t* input, uint64_t length, uint64_t threads) {
    return detail::encode_parallel_with(input, length, threads, {});
}

ParallelEncoding encode_parallel_range(const uint8_t* input, uint64_t length, uint64_t end, uint64_t threads) {
    return detail::encode_parallel_range_with(input, length, end, threads, {});
}

uint64_t parallel_room(uint64_t length) { return detail::text_room(length + 2 * detail::MAX_ITEM_BYTES) + 64; }

ParallelWritten encode_parallel_at(char* out, uint64_t room, const uint8_t* input, uint64_t length,
                                   uint64_t threads) {
    return write_chunks(out, room, input, length, length, threads, {}, nullptr, nullptr);
}

ParallelWritten encode_parallel_range_at(char* out, uint64_t room, const uint8_t* input, uint64_t length,
                                         uint64_t end, uint64_t threads, WorkerPool* pool) {
    return write_chunks(out, room, input, length, std::min(end, length), threads, {}, nullptr, pool);
}

ParallelWritten encode_parallel_range_to(const TextSink& sink, char* out, uint64_t room, const uint8_t* input,
                                         uint64_t length, uint64_t end, uint64_t threads, WorkerPool* pool) {
    return detail::encode_parallel_range_to_with(sink, out, room, input, length, end, threads, {}, pool);
}

WorkerPool::WorkerPool() : shared_(std::make_unique<Shared>()) {}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->ending = true;
    }
    shared_->work.notify_all();
    for (const pthread_t handle : shared_->threads) pthread_join(handle, nullptr);
}

}  // namespace quorzan::codec
