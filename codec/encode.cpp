// The encoder's walk: from item start to item start, one item each, written
// into a text buffer sized once for five characters per four bytes.
#include "encode.hpp"

#include <algorithm>
#include <cstring>

#include "alphabet.hpp"
#include "check.hpp"
#include "encode_internal.hpp"
#include "format.hpp"

namespace quorzan::codec {

namespace detail {

bool all_in_09_7e(uint64_t w) {
    // Per byte, +0x01 sets the top bit for 0x7F..0xFE and the byte itself
    // has it for 0x80..0xFF; +0xF7 (0xF6 plus the carry out of the lane
    // below, which every in-range byte produces) sets it for 0x00..0x08. A
    // lane whose neighbour is out of range may misreport, but the word is
    // rejected by that neighbour anyway, so the test is exact for the word.
    return ((w + 0x0101010101010101ull) | (w + 0xF6F6F6F6F6F6F6F7ull) | w) & 0x8080808080808080ull ? false
                                                                                                      : true;
}

namespace {

// Equal bytes from p on, p included, counted up to limit (limit >= 1).
inline uint64_t count_equal(const uint8_t* in, uint64_t p, uint64_t limit) {
    const uint8_t c = in[p];
    uint64_t n = 1;
    if (n < limit && in[p + 1] != c) return 1;  // the usual case in data
    const uint64_t pattern = 0x0101010101010101ull * c;
    while (n + 8 <= limit) {
        uint64_t w;
        std::memcpy(&w, in + p + n, 8);
        const uint64_t diff = w ^ pattern;
        if (diff) return n + (static_cast<uint64_t>(__builtin_ctzll(diff)) >> 3);
        n += 8;
    }
    while (n < limit && in[p + n] == c) ++n;
    return n;
}

// The text buffer: zero-filled, grows to x + x / 4 characters (x = written
// plus the item's length) when an item does not fit.
struct TextBuffer {
    std::string text;
    uint64_t w = 0;

    char* reserve(uint64_t need) {
        if (text.size() - w < need) {
            const uint64_t x = w + need;
            text.resize(x + x / 4);
        }
        return text.data() + w;
    }
};

inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Appends the data groups of [from, to) and, when the run ends at L with a
// short piece, the final block.
void emit_data_run(const uint8_t* in, uint64_t from, uint64_t to, TextBuffer& buf) {
    const uint64_t m = to - from;
    const uint64_t tail = m % 4;
    char* out = buf.reserve(5 * (m / 4) + (tail ? tail + 1 : 0));
    char* const begin = out;
    const uint8_t* s = in + from;
    const uint8_t* const groups_end = s + (m - tail);
    // Four groups per pass: independent conversions the CPU overlaps.
    while (groups_end - s >= 16) {
        data_to_chars(load_be32(s), out);
        data_to_chars(load_be32(s + 4), out + 5);
        data_to_chars(load_be32(s + 8), out + 10);
        data_to_chars(load_be32(s + 12), out + 15);
        s += 16;
        out += 20;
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
    CharMap map{};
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
            cache.map = byte_to_char_map(build_substitutions(plan.profile, plan.mask));
            cache.key = key;
        }
        const uint8_t* map = cache.map.data();
        for (uint32_t i = 0; i < plan.length; ++i) out[i] = static_cast<char>(map[s[i] & 0x7F]);
    }
    buf.w += 5 + uint64_t{plan.length};
}

template <bool kLookahead>
RangeEncoding walk(const uint8_t* in, uint64_t L, uint64_t start, uint64_t end, std::span<const Checkpoint> sync,
                   bool record) {
    RangeEncoding result;
    TextBuffer buf;
    const uint64_t span = end - start;
    buf.text.resize(span + span / 4 + 32);
    CharMapCache cache;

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
                    if (next < L && !TEXT_BYTE[in[next]]) next = scan_ahead(in, L, next, end);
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
            p += item.bytes;
        }
    }
    if (pending) emit_data_run(in, r, p, buf);
    result.stop = p;

done:
    buf.text.resize(buf.w);
    // Every character written is an Alphabet-N character, all of them
    // printable ASCII: the text is valid UTF-8 for any binding.
    QUORZAN_CHECK(std::all_of(buf.text.begin(), buf.text.end(),
                              [](char ch) { return ch >= 0x21 && ch <= 0x7E; }),
                  "encoder emits only Alphabet-N characters");
    result.text = std::move(buf.text);
    return result;
}

}  // namespace

RangeEncoding encode_range_without_lookahead(const uint8_t* input, uint64_t length, uint64_t start, uint64_t end,
                                             std::span<const Checkpoint> sync, bool record) {
    return walk<false>(input, length, start, end, sync, record);
}

}  // namespace detail

RangeEncoding encode_range(const uint8_t* input, uint64_t length, uint64_t start, uint64_t end,
                           std::span<const Checkpoint> sync, bool record) {
    return detail::walk<true>(input, length, start, end, sync, record);
}

std::string encode(const uint8_t* input, uint64_t length) {
    return encode_range(input, length, 0, length, {}, false).text;
}

}  // namespace quorzan::codec
