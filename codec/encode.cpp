// The encoder's walk: from item start to item start, one item each, written
// into a text buffer sized once for five characters per four bytes.
#include "encode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "alphabet.hpp"
#include "big_buffer.hpp"
#include "check.hpp"
#include "encode_internal.hpp"
#include "format.hpp"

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
// The characters live in one of two stores: a BigBuffer (the whole-input
// encoding, whose block a C caller receives as it stands) or a std::string
// (encode_range's result, which the parallel encoder stitches). The walk
// writes through base and size alone; only growing, which is rare, asks the
// store.
struct TextBuffer {
    char* base = nullptr;
    uint64_t size = 0;  // characters of room from base
    uint64_t w = 0;
    std::string* string_store = nullptr;
    BigBuffer* block_store = nullptr;

    static void set_string_size(std::string& text, uint64_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
        text.resize_and_overwrite(n, [](char*, size_t k) { return k; });
#else
        text.resize(n);
#endif
    }

    void resize(uint64_t n) {
        if (block_store != nullptr) {
            block_store->set_size(w);
            block_store->reserve(n);
            base = reinterpret_cast<char*>(block_store->data());
            size = block_store->capacity();
        } else {
            set_string_size(*string_store, n);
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

inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// PAIR_TABLE as 16-bit words, first character in the low byte, for the
// little-endian group writer: one load each, indexed without scaling.
inline constexpr std::array<uint16_t, 7225> PAIR_WORDS = [] {
    std::array<uint16_t, 7225> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint16_t>(static_cast<uint8_t>(PAIR_TABLE[2 * i]) |
                                     static_cast<uint8_t>(PAIR_TABLE[2 * i + 1]) << 8);
    return t;
}();

// ALPHABET_N with each character already in bits 16 to 23.
inline constexpr std::array<uint32_t, 85> ALPHABET_AT_16 = [] {
    std::array<uint32_t, 85> t{};
    for (size_t d = 0; d < t.size(); ++d) t[d] = uint32_t{static_cast<uint8_t>(ALPHABET_N[d])} << 16;
    return t;
}();

// The five characters of a data value packed little-endian into the low 40
// bits of a word: two pair-table entries and one alphabet entry.
inline uint64_t group_word(uint64_t v) {
    const uint64_t q = v / 7225u;       // first three digits
    const uint64_t lo = v - q * 7225u;  // last two digits
    const uint64_t product = q * RECIPROCAL_85;
    return uint64_t{PAIR_WORDS[div85(product)]} | ALPHABET_AT_16[mod85(product)] | (uint64_t{PAIR_WORDS[lo]} << 24);
}

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Appends the data groups of [from, to) and, when the run ends at L with a
// short piece, the final block.
void emit_data_run(const uint8_t* in, uint64_t from, uint64_t to, TextBuffer& buf) {
    const uint64_t m = to - from;
    const uint64_t tail = m % 4;
    char* out = buf.reserve(5 * (m / 4) + (tail ? tail + 1 : 0) + 3);
    char* const begin = out;
    const uint8_t* s = in + from;
    const uint8_t* const groups_end = s + (m - tail);
    if constexpr (std::endian::native == std::endian::little) {
        // Four groups per pass, 16 bytes to 20 characters: the conversions
        // are independent, and each group leaves in one 8-byte store whose
        // last three bytes the next store overwrites (the reserve above
        // leaves room for the three bytes after the last group).
        while (groups_end - s >= 16) {
            // Two groups per 8-byte load: big-endian, the first is on top.
            const uint64_t v01 = load_be64(s), v23 = load_be64(s + 8);
            const uint64_t g0 = group_word(v01 >> 32), g1 = group_word(v01 & 0xFFFFFFFFu),
                           g2 = group_word(v23 >> 32), g3 = group_word(v23 & 0xFFFFFFFFu);
            std::memcpy(out, &g0, 8);
            std::memcpy(out + 5, &g1, 8);
            std::memcpy(out + 10, &g2, 8);
            std::memcpy(out + 15, &g3, 8);
            s += 16;
            out += 20;
        }
    }
    while (s < groups_end) {
        data_to_chars(load_be32(s), out);
        s += 4;
        out += 5;
    }
    if (tail) {
        encode_final_block(s, static_cast<unsigned>(tail), out);
        out += tail + 1;
    }
    buf.w += static_cast<uint64_t>(out - begin);
}

inline void emit_signal(uint64_t value, TextBuffer& buf) {
    value_to_chars(value, buf.reserve(5));
    buf.w += 5;
}

}  // namespace

Item choose_item(const uint8_t* in, uint64_t L, uint64_t p) {
    const uint64_t rem = L - p;
    const uint8_t c = in[p];
    const uint64_t n = count_equal(in, p, std::min(rem, MAX_FILL_BYTES));

    Item best;
    best.bytes = 0;
    if (n >= MIN_FILL_BYTES) {
        best.kind = ItemKind::fill;
        best.bytes = n;
        best.value = pack_fill({c, static_cast<uint32_t>(n)});
    }
    if (c == 0 && n >= MIN_TAIL_ZEROS) {
        const uint64_t z = std::min(n, MAX_TAIL_ZEROS);
        if (z + 2 <= rem && z + 2 > best.bytes) {
            best.kind = ItemKind::tail;
            best.bytes = z + 2;
            best.value = pack_tail({false, static_cast<uint32_t>(z), in[p + z], in[p + z + 1]});
        }
    }
    if (rem >= 3 && in[p + 2] == 0) {
        const uint64_t limit = std::min(rem - 2, MAX_TAIL_ZEROS);
        uint64_t k = 0;
        while (k < limit && in[p + 2 + k] == 0) ++k;
        if (k >= MIN_TAIL_ZEROS && k + 2 > best.bytes) {
            best.kind = ItemKind::tail;
            best.bytes = k + 2;
            best.value = pack_tail({true, static_cast<uint32_t>(k), in[p], in[p + 1]});
        }
    }
    if (best.bytes > 0) return best;

    if (rem >= MIN_PASSTHROUGH_BYTES) {
        if (const auto plan = plan_dp_segment(in, L, p)) {
            best.kind = ItemKind::dp_segment;
            best.bytes = plan->length;
            best.plan = *plan;
            best.value = pack_dp({plan->length, plan->mask, plan->profile});
            return best;
        }
    }
    best.kind = ItemKind::data_group;
    return best;
}

namespace {

struct CharMapCache {
    uint32_t key = 0xFFFFFFFFu;  // no segment has this key
    // The map over all 256 byte values, zero above 0x7F (no segment byte
    // lies there), so that a byte indexes it as it is.
    std::array<uint8_t, 256> map{};
};

void write_dp_segment(const uint8_t* in, uint64_t p, const Item& item, CharMapCache& cache, TextBuffer& buf) {
    const DpPlan& plan = item.plan;
    char* out = buf.reserve(5 + uint64_t{plan.length});
    value_to_chars(item.value, out);
    out += 5;
    const uint8_t* s = in + p;
    if (plan.mask == 0) {
        // No substitutions: every segment byte is written as itself.
        std::memcpy(out, s, plan.length);
    } else {
        const uint32_t key = plan.profile * 65536u + plan.mask;
        if (key != cache.key) {
            const CharMap low = byte_to_char_map(build_substitutions(plan.profile, plan.mask));
            std::memcpy(cache.map.data(), low.data(), low.size());
            cache.key = key;
        }
        // Eight bytes are looked up per step and their characters stored as
        // one word.
        const uint8_t* const map = cache.map.data();
        uint32_t i = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; i + 8 <= plan.length; i += 8) {
                const uint8_t* q = s + i;
                const uint64_t chars =
                    uint64_t{map[q[0]]} | uint64_t{map[q[1]]} << 8 | uint64_t{map[q[2]]} << 16 |
                    uint64_t{map[q[3]]} << 24 | uint64_t{map[q[4]]} << 32 | uint64_t{map[q[5]]} << 40 |
                    uint64_t{map[q[6]]} << 48 | uint64_t{map[q[7]]} << 56;
                std::memcpy(out + i, &chars, 8);
            }
        }
        for (; i < plan.length; ++i) out[i] = static_cast<char>(map[s[i]]);
    }
    buf.w += 5 + uint64_t{plan.length};
}

// True when the n characters from s all lie in 0x21 to 0x7E: the smallest
// and the largest of them, taken as unsigned bytes, are in range. (A min and
// max reduction the compiler can run on many bytes at once.)
bool all_printable(const char* s, size_t n) {
    uint8_t lo = 0xFF, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<uint8_t>(s[i]);
        lo = c < lo ? c : lo;
        hi = c > hi ? c : hi;
    }
    return n == 0 || (lo >= 0x21 && hi <= 0x7E);
}

// The written text is checked in blocks of at least this many characters,
// each soon after it is written, instead of in one pass at the end.
inline constexpr uint64_t CHECK_BLOCK = 16 * 1024;

inline constexpr uint64_t PAGE_BYTES = 4096;

// The walk over [start, end) into buf, which the entry has sized. Sets
// result.stop and result.checkpoints; the text is left in buf's store.
template <bool kLookahead>
void walk(const uint8_t* in, uint64_t L, uint64_t start, uint64_t end, std::span<const Checkpoint> sync,
          bool record, TextBuffer& buf, RangeEncoding& result) {
    CharMapCache cache;

    // Every character written is an Alphabet-N character, all of them
    // printable ASCII, so the text is valid UTF-8 for every binding. The
    // characters are checked once each, in order, a block at a time.
    uint64_t checked = 0;
    const auto check_written = [&](uint64_t min_block) {
        if (buf.w - checked >= min_block) {
            QUORZAN_CHECK(all_printable(buf.base + checked, buf.w - checked),
                          "encoder emits only Alphabet-N characters");
            checked = buf.w;
        }
    };

    const auto listed = [&](uint64_t p) {
        return std::binary_search(sync.begin(), sync.end(), Checkpoint{p, 0},
                                  [](const Checkpoint& x, const Checkpoint& y) { return x.position < y.position; });
    };

    uint64_t p = start;
    bool pending = false;
    uint64_t r = 0;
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
            const Item item = choose_item(in, L, p);
            if (item.kind == ItemKind::data_group) {
                if (!pending) {
                    pending = true;
                    r = p;
                }
                uint64_t next = p + std::min<uint64_t>(4, L - p);
                if constexpr (kLookahead) {
                    if (next < L && !TEXT_BYTE[in[next]]) {
                        // At most one stretch per look-ahead: the item start
                        // it returns at the stretch's end is examined in full
                        // as any other, so the text does not change.
                        next = scan_ahead(in, L, next, std::min(end, next + LOOKAHEAD_STRETCH_BYTES));
                        if (next - r >= LOOKAHEAD_STRETCH_BYTES && next < L) {
                            // The run goes on; its groups so far are whole
                            // groups, written now.
                            emit_data_run(in, r, next, buf);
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
                emit_data_run(in, r, p, buf);
                pending = false;
            }
            if (item.kind == ItemKind::dp_segment)
                write_dp_segment(in, p, item, cache, buf);
            else
                emit_signal(item.value, buf);
            check_written(CHECK_BLOCK);
            p += item.bytes;
        }
    }
    if (pending) emit_data_run(in, r, p, buf);
    result.stop = p;

done:
    check_written(0);
}

// The walk into a std::string, whose capacity the caller may have reserved:
// the text buffer then starts with all of that capacity when it is more than
// the walk would take, and the room beyond what the walk takes is touched a
// byte per page on this thread, for the caller to append to later.
template <bool kLookahead>
RangeEncoding walk_into_string(const uint8_t* in, uint64_t L, uint64_t start, uint64_t end,
                               std::span<const Checkpoint> sync, bool record, std::string&& buffer) {
    RangeEncoding result;
    std::string text = std::move(buffer);
    const uint64_t size = text_room(end - start);
    TextBuffer buf;
    buf.string_store = &text;
    buf.resize(std::max<uint64_t>(size, text.capacity()));
    for (uint64_t i = size; i < buf.size; i += PAGE_BYTES) buf.base[i] = 0;
    walk<kLookahead>(in, L, start, end, sync, record, buf, result);
    text.resize(buf.w);
    result.text = std::move(text);
    return result;
}

}  // namespace

RangeEncoding encode_range_into(std::string&& buffer, const uint8_t* input, uint64_t length, uint64_t start,
                                uint64_t end, bool record) {
    return walk_into_string<true>(input, length, start, end, {}, record, std::move(buffer));
}

RangeEncoding encode_range_without_lookahead(const uint8_t* input, uint64_t length, uint64_t start, uint64_t end,
                                             std::span<const Checkpoint> sync, bool record) {
    return walk_into_string<false>(input, length, start, end, sync, record, {});
}


// ---------------------------------------------------------------------------
// For the parallel encoder, which writes each chunk's text straight into the
// output where the walk of a data run is known in advance.

char* write_data_run(const uint8_t* in, uint64_t from, uint64_t to, char* out) {
    const uint64_t m = to - from;
    const uint64_t tail = m % 4;
    const uint8_t* s = in + from;
    const uint8_t* const groups_end = s + (m - tail);
    if constexpr (std::endian::native == std::endian::little) {
        // As emit_data_run, four groups per pass in overlapping 8-byte
        // stores, but only while a further group follows, whose characters
        // cover the three bytes the last store writes past its group: the
        // run's last groups are written exactly, and nothing after `out`'s
        // text is touched (another thread may be writing there).
        while (groups_end - s >= 20) {
            const uint64_t v01 = load_be64(s), v23 = load_be64(s + 8);
            const uint64_t g0 = group_word(v01 >> 32), g1 = group_word(v01 & 0xFFFFFFFFu),
                           g2 = group_word(v23 >> 32), g3 = group_word(v23 & 0xFFFFFFFFu);
            std::memcpy(out, &g0, 8);
            std::memcpy(out + 5, &g1, 8);
            std::memcpy(out + 10, &g2, 8);
            std::memcpy(out + 15, &g3, 8);
            s += 16;
            out += 20;
        }
    }
    while (s < groups_end) {
        data_to_chars(load_be32(s), out);
        s += 4;
        out += 5;
    }
    if (tail) {
        encode_final_block(s, static_cast<unsigned>(tail), out);
        out += tail + 1;
    }
    return out;
}

}  // namespace detail

RangeEncoding encode_range(const uint8_t* input, uint64_t length, uint64_t start, uint64_t end,
                           std::span<const Checkpoint> sync, bool record) {
    return detail::walk_into_string<true>(input, length, start, end, sync, record, {});
}

std::string encode(const uint8_t* input, uint64_t length) {
    return encode_range(input, length, 0, length, {}, false).text;
}

BigBuffer encode_to_block(const uint8_t* input, uint64_t length) {
    if (length > SIZE_MAX - length / 4 - 64) throw std::bad_alloc();
    BigBuffer block(static_cast<size_t>(detail::text_room(length)));
    detail::TextBuffer buf;
    buf.block_store = &block;
    buf.base = reinterpret_cast<char*>(block.data());
    buf.size = block.capacity();
    RangeEncoding ends;
    detail::walk<true>(input, length, 0, length, {}, false, buf, ends);
    // One byte of room after the text, for a terminator.
    if (buf.size == buf.w) buf.resize(buf.w + 1);
    block.set_size(buf.w);
    return block;
}

}  // namespace quorzan::codec
