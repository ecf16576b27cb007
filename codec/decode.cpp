// The decoder's fast pass and its driver.
//
// decode_core reads a whitespace-free text and either succeeds or fails without
// saying why; decode_text retries on a compacted copy when the text holds
// whitespace, and only a text that still fails is read again, slowly, by
// diagnose to describe the first fault.
#include "decode.hpp"

#include <array>
#include <cstring>

#include "alphabet.hpp"
#include "format.hpp"

namespace quorzan::codec {

namespace {

// PLACE_VALUE[i][c]: the digit of c times 85^(4 - i), or INVALID_DIGIT for a
// byte outside Alphabet-N. Five invalid entries sum to less than 2^43, so the
// sum never wraps, and any invalid entry keeps the sum at 2^40 or more.
inline constexpr uint64_t INVALID_DIGIT = 1ull << 40;
inline constexpr auto PLACE_VALUE = [] {
    std::array<std::array<uint64_t, 256>, 5> t{};
    const uint64_t place[5] = {52200625, 614125, 7225, 85, 1};
    for (size_t i = 0; i < 5; ++i)
        for (size_t c = 0; c < 256; ++c)
            t[i][c] = DECODE_TABLE[c] == NOT_A_DIGIT ? INVALID_DIGIT : DECODE_TABLE[c] * place[i];
    return t;
}();

inline void store_be32(uint8_t* out, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(out, &v, 4);
}

// Grows the logical length so that m bytes fit at p: to q + q / 4 with
// q = p + m. The new room is not cleared: every byte of the output is written
// before it is read. Only fill and tail signals, which stand for more bytes
// than characters, get here in the decoder's own block (it starts at the
// text's length); in lent storage sized for data groups, so do the DP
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

DecodeOutput::DecodeOutput(LentOutput lent) : base_(lent.data), size_(lent.size), lent_(true) {}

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

bool decode_core(const uint8_t* text, size_t length, DecodeOutput& out, size_t& written) {
    size_t a = 0;
    size_t p = 0;
    uint32_t cached_key = 0xFFFFFFFFu;  // no DP signal has this key
    PassthroughMap map{};

    for (;;) {
        if (a >= length) {
            written = p;
            return true;
        }
        const size_t left = length - a;
        if (left < 5) break;  // final block

        // Batch of data groups. k bounds both the groups left in the text and
        // the room in the output, so the loop needs no room checks. The five
        // digits are looked up in tables that already hold them multiplied by
        // their place value, with bit 40 set for a character outside
        // Alphabet-N; the sum is below 2^32 exactly when all five characters
        // are valid and the group is a data group, so one comparison checks
        // the whole group. Anything else ends the batch and goes through the
        // single-group path below, which tells the cases apart.
        {
            size_t k = (out.size() - p) / 4;
            if (left / 5 < k) k = left / 5;
            uint8_t* o = out.data() + p;
            const uint8_t* s = text + a;
            size_t done = 0;
            for (; done < k; ++done, s += 5, o += 4) {
                const uint64_t v = PLACE_VALUE[0][s[0]] + PLACE_VALUE[1][s[1]] + PLACE_VALUE[2][s[2]] +
                                   PLACE_VALUE[3][s[3]] + PLACE_VALUE[4][s[4]];
                if (v >= DATA_LIMIT) break;
                store_be32(o, static_cast<uint32_t>(v));
            }
            a += 5 * done;
            p += 4 * done;
            if (done > 0) continue;
        }

        // One group, with room checks; a signal or a data group met with a
        // full output buffer.
        uint64_t v;
        if (!chars_to_value(text + a, v)) return false;
        a += 5;
        switch (classify(v)) {
            case GroupKind::data: {
                uint8_t* o = ensure_room(out, p, 4);
                store_be32(o + p, static_cast<uint32_t>(v));
                p += 4;
                break;
            }
            case GroupKind::undefined:
                return false;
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
                std::memset(o + p, f.byte, f.length);
                p += f.length;
                break;
            }
            case GroupKind::dp_signal: {
                const DpSignal d = unpack_dp(v);
                if (length - a < d.length) return false;
                uint8_t* o = ensure_room(out, p, d.length) + p;
                const uint32_t key = (d.profile << 16) | d.mask;
                if (key != cached_key) {
                    map = passthrough_map(build_substitutions(d.profile, d.mask));
                    cached_key = key;
                }
                // Valid entries are 0..255; invalid ones have the sign bit,
                // so OR-ing the looked-up entries detects any invalid one. Four
                // characters per step, loaded before they are stored.
                const uint8_t* s = text + a;
                int acc = 0;
                uint32_t i = 0;
                for (; i + 4 <= d.length; i += 4) {
                    const int16_t e0 = map[s[i]], e1 = map[s[i + 1]], e2 = map[s[i + 2]], e3 = map[s[i + 3]];
                    acc |= e0 | e1 | e2 | e3;
                    o[i] = static_cast<uint8_t>(e0);
                    o[i + 1] = static_cast<uint8_t>(e1);
                    o[i + 2] = static_cast<uint8_t>(e2);
                    o[i + 3] = static_cast<uint8_t>(e3);
                }
                for (; i < d.length; ++i) {
                    const int16_t e = map[s[i]];
                    acc |= e;
                    o[i] = static_cast<uint8_t>(e);
                }
                if (acc < 0) return false;
                a += d.length;
                p += d.length;
                break;
            }
        }
    }

    // Final block of n = 1 to 4 characters: it must read to n - 1 bytes and be
    // the canonical encoding of those bytes.
    const unsigned n = static_cast<unsigned>(length - a);
    if (n == 1) return false;
    uint8_t bytes[3];
    if (!read_final_block(text + a, n, bytes)) return false;
    if (!is_canonical_final_block(text + a, n, bytes)) return false;
    uint8_t* o = ensure_room(out, p, n - 1);
    std::memcpy(o + p, bytes, n - 1);
    written = p + n - 1;
    return true;
}

// SIGNAL_LEAD[c]: 1 when a group that begins with c may be something other
// than a data group: c is not a digit, or its digit is 82 or more
// (82 * 85^4 + 85^4 - 1 reaches 2^32, 81 * 85^4 + 85^4 - 1 does not).
inline constexpr auto SIGNAL_LEAD = [] {
    std::array<uint8_t, 256> t{};
    for (size_t c = 0; c < 256; ++c) t[c] = DECODE_TABLE[c] >= 82 ? 1 : 0;
    return t;
}();

std::optional<size_t> decoded_length(const uint8_t* text, size_t length) {
    size_t a = 0;
    size_t n = 0;
    while (length - a >= 5) {
        // Four data groups at a time while none of their first characters
        // could begin anything else: one OR of four looked-up flags.
        while (length - a >= 20) {
            const uint8_t* s = text + a;
            if (SIGNAL_LEAD[s[0]] | SIGNAL_LEAD[s[5]] | SIGNAL_LEAD[s[10]] | SIGNAL_LEAD[s[15]]) break;
            a += 20;
            n += 16;
        }
        if (length - a < 5) break;
        if (!SIGNAL_LEAD[text[a]]) {
            a += 5;
            n += 4;
            continue;
        }
        uint64_t v;
        if (!chars_to_value(text + a, v)) return std::nullopt;
        a += 5;
        switch (classify(v)) {
            case GroupKind::data: n += 4; break;
            case GroupKind::undefined: return std::nullopt;
            case GroupKind::tail_signal: n += unpack_tail(v).zeros + 2; break;
            case GroupKind::fill_signal: n += unpack_fill(v).length; break;
            case GroupKind::dp_signal: {
                const uint32_t segment = unpack_dp(v).length;
                if (length - a < segment) return std::nullopt;
                a += segment;
                n += segment;
                break;
            }
        }
    }
    const size_t rest = length - a;
    if (rest == 1) return std::nullopt;
    return rest == 0 ? n : n + rest - 1;
}

namespace {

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

Decoded decode_into(const uint8_t* text, size_t length, DecodeOutput& out, bool describe) {
    size_t written = 0;
    if (decode_core(text, length, out, written)) return finish(out, written);

    size_t spaces = 0;
    for (size_t i = 0; i < length; ++i) spaces += is_whitespace(text[i]);
    if (spaces > 0) {
        // The compacted copy lives only for the retry.
        bool ok = false;
        {
            BigBuffer compact(length - spaces);
            uint8_t* c = compact.data();
            for (size_t i = 0; i < length; ++i)
                if (!is_whitespace(text[i])) *c++ = text[i];
            ok = decode_core(compact.data(), length - spaces, out, written);
        }
        if (ok) return finish(out, written);
    }

    out = DecodeOutput(LentOutput{});  // the output goes before the diagnosis
    Decoded result;
    if (describe) result.error = diagnose(text, length);
    return result;
}

}  // namespace

Decoded decode_text(const uint8_t* text, size_t length) {
    // The room starts at the text's length, more than any text without fill
    // or tail signals decodes to. Room that is never written is address
    // space, not memory (the block's pages are faulted in as they are
    // written), and the caller cuts the block down to the output in place.
    DecodeOutput out(length);
    return decode_into(text, length, out, true);
}

Decoded decode_text(const uint8_t* text, size_t length, LentOutput lent) {
    DecodeOutput out(lent);
    return decode_into(text, length, out, true);
}

Decoded decode_undiagnosed(const uint8_t* text, size_t length) {
    DecodeOutput out(length);
    return decode_into(text, length, out, false);
}

Decoded decode_undiagnosed(const uint8_t* text, size_t length, LentOutput lent) {
    DecodeOutput out(lent);
    return decode_into(text, length, out, false);
}

}  // namespace quorzan::codec
