// The encoder's walk: from item start to item start, one item each, written
// into a text buffer sized once for five characters per four bytes.
#include "encode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "alphabet.hpp"
#include "big_buffer.hpp"
#include "check.hpp"
#include "dp_plan.hpp"
#include "encode_internal.hpp"
#include "format.hpp"
#include "kernels/group_word.hpp"

namespace quorzan::codec {

namespace detail {

namespace {

// The text buffer. It is sized once for five characters per four bytes and
// grows to x + x / 4 characters (x = written plus the item's length) when an
// item does not fit. Only the first w characters are ever read, all of them
// written by the walk, so the room is left as the allocator gives it instead
// of being zero-filled first: filling it would cost a pass over the whole
// buffer for nothing.
//
// The characters live in one of three stores: a BigBuffer (the whole-input
// encoding, whose block a C caller receives as it stands), a std::string
// (encode_range's result), or a fixed room in memory the caller owns (the
// parallel encoder's output), which is sized for the longest text the walk
// can write and never grows. The walk writes through base and size alone;
// only growing, which is rare, asks the store.
struct TextBuffer {
    char* base = nullptr;
    uint64_t size = 0;  // characters of room from base
    uint64_t w = 0;
    std::string* string_store = nullptr;
    BigBuffer* block_store = nullptr;

    void resize(uint64_t n) {
        QUORZAN_CHECK(block_store != nullptr || string_store != nullptr, "a range's text fits the room given for it");
        if (block_store != nullptr) {
            block_store->set_size(w);
            block_store->reserve(n);
            base = reinterpret_cast<char*>(block_store->data());
            size = block_store->capacity();
        } else {
            overwrite_string(*string_store, n, [n](char*) { return n; });
            base = string_store->data();
            size = n;
        }
    }

    char* reserve(uint64_t need) {
        if (size - w < need) [[unlikely]] {
            const uint64_t x = w + need;
            resize(x + x / 4);
        }
        return base + w;
    }
};

// Appends the data groups of [from, to) and, when the run ends at L with a
// short piece, the final block.
void emit_data_run(const uint8_t* in, uint64_t from, uint64_t to, TextBuffer& buf, const kernels::Kernels& k) {
    const uint64_t m = to - from;
    char* const out = buf.reserve(5 * (m / 4) + (m % 4 ? m % 4 + 1 : 0));
    buf.w += static_cast<uint64_t>(write_data_run(in, from, to, out, k) - out);
}

// A signal's characters as a word (see group_word.hpp), as the kernels
// write theirs: fewer steps than one store per character, at two signals
// per DP segment in text.
inline void emit_signal(uint64_t value, TextBuffer& buf) {
    kernels::group_chars(value, buf.reserve(5));
    buf.w += 5;
}

}  // namespace

Item choose_item(const uint8_t* in, uint64_t L, uint64_t p, const kernels::Kernels& kernel) {
    uint64_t dp_barrier = 0;
    return choose_item(in, L, p, kernel, dp_barrier);
}

namespace {

// choose_item, inlined into the walk.
[[gnu::always_inline]] inline Item choose_item_here(const uint8_t* in, uint64_t L, uint64_t p,
                                                    const kernels::Kernels& kernel, uint64_t& dp_barrier) {
    const uint64_t rem = L - p;
    Item best = tail_or_fill_item(in, L, p);
    if (best.bytes > 0) return best;

    if (rem >= MIN_PASSTHROUGH_BYTES && !(dp_barrier > p && dp_barrier - p < MIN_PASSTHROUGH_BYTES) &&
        may_begin_dp_segment(in + p)) {
        // The plan comes back packed in one word, and its hard stop with it.
        const uint64_t word = planning::plan_word(in, L, p, kernel);
        if (const uint64_t stop = word >> DP_PLAN_HARD_STOP_SHIFT) dp_barrier = p + stop;
        if (const DpPlan plan = unpack_dp_plan(word); plan.length != 0)
            return Item{ItemKind::dp_segment, plan.length, pack_dp({plan.length, plan.mask, plan.profile}), plan};
    }
    best.kind = ItemKind::data_group;
    return best;
}

}  // namespace

Item choose_item(const uint8_t* in, uint64_t L, uint64_t p, const kernels::Kernels& kernel, uint64_t& dp_barrier) {
    return choose_item_here(in, L, p, kernel, dp_barrier);
}

namespace {

// The segment's length, profile and mask are read back from its signal
// value: taken from the item's plan record, which was just stored field by
// field, the walk waited on the stores (text 16 MiB, AVX2: 1518 -> 1545 MB/s).
[[gnu::always_inline]] inline void write_dp_segment(const uint8_t* in, uint64_t p, uint64_t value, TextBuffer& buf,
                                                    const kernels::Kernels& k) {
    const DpSignal plan = unpack_dp(value);
    char* out = buf.reserve(5 + uint64_t{plan.length});
    kernels::group_chars(value, out);
    out += 5;
    const uint8_t* s = in + p;
    if (plan.mask == 0) {
        // No substitutions: every segment byte is written as itself.
        std::memcpy(out, s, plan.length);
    } else {
        k.map_segment_bytes(s, plan.length, plan.profile, plan.mask, out);
    }
    buf.w += 5 + uint64_t{plan.length};
}

// The written text is checked in blocks of at least this many characters,
// each soon after it is written, instead of in one pass at the end.
inline constexpr uint64_t CHECK_BLOCK = 16 * 1024;

// A data run of at least this many characters, which the group writer has
// checked as it wrote them, is not checked again: the text before it is
// checked first and the check goes on after it. Shorter runs are checked
// again with the rest, which costs less than a check of its own before each.
inline constexpr uint64_t CHECKED_RUN_CHARS = 1024;

// The walk over [start, end) into buf, which the entry has sized. Sets
// result.stop and result.checkpoints; the text is left in buf's store.
template <bool kLookahead>
void walk(const uint8_t* in, uint64_t L, uint64_t start, uint64_t end, std::span<const Checkpoint> sync,
          bool record, TextBuffer& buf, RangeEncoding& result, const kernels::Kernels& k) {
    // Every character written is an Alphabet-N character (all of them
    // printable ASCII, so the text is valid UTF-8 for every binding). The
    // characters are checked in order, a block at a time, for membership: a
    // reserved character leaking out of a DP segment fails too. Data runs
    // are checked as they are written.
    uint64_t checked = 0;
    const auto check_written = [&](uint64_t min_block) {
        if (buf.w - checked >= min_block) {
            QUORZAN_CHECK(k.all_alphabet_n(buf.base + checked, buf.w - checked),
                          "encoder emits only Alphabet-N characters");
            checked = buf.w;
        }
    };
    // The text from `before` on was checked as it was written.
    const auto written_checked = [&](uint64_t before) {
        if (buf.w - before >= CHECKED_RUN_CHARS) {
            if (before > checked)
                QUORZAN_CHECK(k.all_alphabet_n(buf.base + checked, before - checked),
                              "encoder emits only Alphabet-N characters");
            checked = buf.w;
        }
    };
    const auto emit_run = [&](uint64_t from, uint64_t to) {
        const uint64_t before = buf.w;
        emit_data_run(in, from, to, buf, k);
        written_checked(before);
    };

    // The kernel's fused walk over binary data, where it has one, serves
    // below fused_limit; it neither records nor stops at listed positions.
    const bool fused = kLookahead && k.walk_binary != nullptr && !record && sync.empty();
    const uint64_t fused_limit =
        L >= kernels::BINARY_WALK_READ_BYTES ? std::min(end, L - kernels::BINARY_WALK_READ_BYTES) : 0;

    const auto listed = [&](uint64_t p) {
        return std::binary_search(sync.begin(), sync.end(), Checkpoint{p, 0},
                                  [](const Checkpoint& x, const Checkpoint& y) { return x.position < y.position; });
    };

    if constexpr (kLookahead) {
        // A short input without an item start where a signal could begin:
        // its one data run, which the group writer checks as it writes.
        if (start == 0 && end >= L && !record && sync.empty() && L <= ONE_RUN_CHECK_MAX_BYTES &&
            one_data_run(in, L, k)) {
            emit_data_run(in, 0, L, buf, k);
            result.stop = L;
            return;
        }
    }

    uint64_t p = start;
    bool pending = false;
    uint64_t r = 0;
    uint64_t dp_barrier = 0;
    for (;;) {
        if (p >= L) break;
        if (!pending) {
            if (p >= end) {
                result.stop = p;
                goto done;
            }
            if (!sync.empty() && p > start && listed(p)) {
                result.stop = p;
                goto done;
            }
            if (record) result.checkpoints.push_back({p, buf.w});
        }
        {
            const Item item = choose_item_here(in, L, p, k, dp_barrier);
            if (item.kind == ItemKind::data_group) {
                if (!pending) {
                    pending = true;
                    r = p;
                }
                uint64_t next = p + std::min<uint64_t>(4, L - p);
                if constexpr (kLookahead) {
                    // Where a DP segment may begin at the next group, as
                    // in text, the run usually ends there and the walk goes
                    // on group by group; elsewhere it looks ahead.
                    if (next < L && !(next + 8 <= L && may_begin_dp_segment(in + next))) {
                        if (fused && next < fused_limit) {
                            const kernels::BinaryWalk w = k.walk_binary(in, L, fused_limit, next, r, buf.base + buf.w,
                                                                        buf.base + buf.size);
                            QUORZAN_CHECK(w.members, "encoder emits only Alphabet-N characters");
                            const uint64_t before = buf.w;
                            buf.w = static_cast<uint64_t>(w.out - buf.base);
                            written_checked(before);
                            check_written(CHECK_BLOCK);
                            p = w.p;
                            r = w.r;
                            pending = r < p;
                            if (pending && p >= end) break;
                            continue;
                        }
                        // At most one stretch per look-ahead: the item start
                        // it returns at the stretch's end is examined in full
                        // as any other, so the text does not change.
                        next = scan_ahead(in, L, next, std::min(end, next + LOOKAHEAD_STRETCH_BYTES), k);
                        if (next - r >= LOOKAHEAD_STRETCH_BYTES && next < L) {
                            // The run goes on; its groups so far are whole
                            // groups, written now.
                            emit_run(r, next);
                            r = next;
                            check_written(CHECK_BLOCK);
                        }
                    }
                }
                p = next;
                if (p >= end) break;
                continue;
            }
            if (pending) {
                emit_run(r, p);
                pending = false;
            }
            if (item.kind == ItemKind::dp_segment) {
                write_dp_segment(in, p, item.value, buf, k);
                p += item.bytes;
                // A segment that ended at its hard stop before a text byte
                // ended at a run of sixteen equal bytes (as in indentation):
                // the item there is that run's fill, as no tail begins at a
                // run of a nonzero byte. It is written at once, its length
                // counted on from the sixteen the planner saw, where the
                // walk may go on without a stop or a checkpoint there.
                if (dp_barrier == p && p < end && !record && sync.empty() && TEXT_BYTE[in[p]]) {
                    const uint64_t n =
                        count_equal_from(in, p, MIN_FILL_IN_SEGMENT_BYTES, std::min(L - p, MAX_FILL_BYTES));
                    emit_signal(pack_fill({in[p], static_cast<uint32_t>(n)}), buf);
                    p += n;
                }
            } else {
                emit_signal(item.value, buf);
                p += item.bytes;
            }
            check_written(CHECK_BLOCK);
        }
    }
    if (pending) emit_run(r, p);
    result.stop = p;

done:
    check_written(0);
}

// The walk into a std::string of its own.
template <bool kLookahead>
RangeEncoding walk_into_string(const uint8_t* in, uint64_t L, uint64_t start, uint64_t end,
                               std::span<const Checkpoint> sync, bool record, const kernels::Kernels& k) {
    RangeEncoding result;
    std::string text;
    TextBuffer buf;
    buf.string_store = &text;
    buf.resize(text_room(end - start));
    walk<kLookahead>(in, L, start, end, sync, record, buf, result, k);
    text.resize(buf.w);
    result.text = std::move(text);
    return result;
}

}  // namespace

RangeWritten encode_range_at(char* out, uint64_t room, const uint8_t* input, uint64_t length, uint64_t start,
                             uint64_t end, bool record) {
    TextBuffer buf;
    buf.base = out;
    buf.size = room;
    RangeEncoding ends;
    walk<true>(input, length, start, end, {}, record, buf, ends, kernels::selected());
    return {buf.w, ends.stop, std::move(ends.checkpoints)};
}

RangeEncoding encode_range_without_lookahead(const uint8_t* input, uint64_t length, uint64_t start, uint64_t end,
                                             std::span<const Checkpoint> sync, bool record) {
    return walk_into_string<false>(input, length, start, end, sync, record, kernels::selected());
}

RangeEncoding encode_range_with(const kernels::Kernels& k, const uint8_t* input, uint64_t length, uint64_t start,
                                uint64_t end, std::span<const Checkpoint> sync, bool record) {
    return walk_into_string<true>(input, length, start, end, sync, record, k);
}

// ---------------------------------------------------------------------------
// For the parallel encoder, which writes each chunk's text straight into the
// output where the walk of a data run is known in advance.

namespace {

// Runs of up to this many groups are written here, without the kernel.
constexpr uint64_t INLINE_RUN_GROUPS = 4;

}  // namespace

char* write_data_run(const uint8_t* in, uint64_t from, uint64_t to, char* out, const kernels::Kernels& k) {
    // The group writer writes nothing past its groups, so nothing after
    // this run's text is touched (another thread may be writing there).
    // The characters are checked as they are written: the group writer
    // checks its own.
    const uint64_t m = to - from;
    const uint64_t tail = m % 4;
    const uint64_t groups = m / 4;
    if (groups <= INLINE_RUN_GROUPS) {
        // The short runs between the signals of binary data: a call into
        // the kernel, whose vector setup they would not repay, costs more
        // than the groups. The pair table holds members only.
        groups_to_chars(in + from, groups, out);
    } else {
        QUORZAN_CHECK(k.write_data_groups(in + from, groups, out), "encoder emits only Alphabet-N characters");
    }
    out += 5 * groups;
    if (tail) {
        encode_final_block(in + from + (m - tail), static_cast<unsigned>(tail), out);
        // Its two to four characters are checked here, each of them among
        // the four looked up (0, 1, tail - 1, tail): a kernel's call, with
        // its set-up for a text of any length, cost more than the block.
        const uint8_t outside = DECODE_TABLE[static_cast<uint8_t>(out[0])] | DECODE_TABLE[static_cast<uint8_t>(out[1])] |
                                DECODE_TABLE[static_cast<uint8_t>(out[tail - 1])] |
                                DECODE_TABLE[static_cast<uint8_t>(out[tail])];
        QUORZAN_CHECK((outside & 0x80) == 0, "encoder emits only Alphabet-N characters");
        out += tail + 1;
    }
    return out;
}

}  // namespace detail

RangeEncoding encode_range(const uint8_t* input, uint64_t length, uint64_t start, uint64_t end,
                           std::span<const Checkpoint> sync, bool record) {
    return detail::walk_into_string<true>(input, length, start, end, sync, record, kernels::selected());
}

std::string encode(const uint8_t* input, uint64_t length) {
    return encode_range(input, length, 0, length, {}, false).text;
}

BigBuffer encode_to_block(const uint8_t* input, uint64_t length) {
    return detail::encode_to_block_with(kernels::selected(), input, length);
}

BigBuffer detail::encode_to_block_with(const kernels::Kernels& k, const uint8_t* input, uint64_t length) {
    if (length > SIZE_MAX - length / 4 - 64) throw std::bad_alloc();
    BigBuffer block(static_cast<size_t>(detail::text_room(length)));
    detail::TextBuffer buf;
    buf.block_store = &block;
    buf.base = reinterpret_cast<char*>(block.data());
    buf.size = block.capacity();
    RangeEncoding ends;
    detail::walk<true>(input, length, 0, length, {}, false, buf, ends, k);
    // One byte of room after the text, for a terminator.
    if (buf.size == buf.w) buf.resize(buf.w + 1);
    block.set_size(buf.w);
    return block;
}

}  // namespace quorzan::codec
