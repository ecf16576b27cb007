// The decoder against the reference decoder on generated streams, valid and
// damaged, comparing the bytes or the exact error; and the growth of the
// output buffer past its start size.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alphabet.hpp"
#include "encode.hpp"
#include "decode.hpp"
#include "decode_stream.hpp"
#include "format.hpp"
#include "latin1.hpp"
#include "reference_decoder.hpp"
#include "support.hpp"

namespace quorzan::test {
namespace {

using namespace codec;

// A text as a list of characters, each one UTF-8 sequence, so that damage
// keeps the text well-formed UTF-8 as the decoder's callers guarantee.
using Chars = std::vector<std::string>;

std::string join(const Chars& chars) {
    std::string s;
    for (const std::string& c : chars) s += c;
    return s;
}

void append_group(Chars& out, uint64_t v) {
    char five[5];
    value_to_chars(v, five);
    for (char c : five) out.emplace_back(1, c);
}

char alphabet_char(Rng& rng) { return ALPHABET_N[uniform(rng, 0, ALPHABET_SIZE - 1)]; }

uint64_t small_or_any(Rng& rng, uint64_t max) {
    return uniform(rng, 0, 3) == 0 ? uniform(rng, 1, max) : uniform(rng, 1, std::min<uint64_t>(max, 40));
}

// Random items, valid ones.
void append_items(Rng& rng, Chars& out, uint64_t items) {
    for (; items > 0; --items) {
        switch (uniform(rng, 0, 4)) {
            case 0:
            case 1: {
                const uint64_t edges[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF};
                append_group(out, uniform(rng, 0, 3) == 0 ? edges[uniform(rng, 0, 3)] : uniform(rng, 0, 0xFFFFFFFF));
                break;
            }
            case 2:
                append_group(out, pack_fill({static_cast<uint8_t>(uniform(rng, 0, 255)),
                                             static_cast<uint32_t>(small_or_any(rng, 2048))}));
                break;
            case 3:
                append_group(out, pack_tail({uniform(rng, 0, 1) == 1, static_cast<uint32_t>(uniform(rng, 1, 32)),
                                             static_cast<uint8_t>(uniform(rng, 0, 255)),
                                             static_cast<uint8_t>(uniform(rng, 0, 255))}));
                break;
            default: {
                DpSignal s{};
                s.length = static_cast<uint32_t>(small_or_any(rng, 2048));
                s.profile = static_cast<uint32_t>(uniform(rng, 0, 7));
                s.mask = static_cast<uint32_t>(uniform(rng, 0, 1) ? uniform(rng, 0, 0x1FFF) : 1u << uniform(rng, 0, 12));
                if (uniform(rng, 0, 4) == 0) s.mask = 0;
                append_group(out, pack_dp(s));
                const std::string profile = PROFILES[s.profile];
                const size_t in_use = static_cast<size_t>(__builtin_popcount(s.mask));
                for (uint32_t i = 0; i < s.length; ++i) {
                    char c;
                    if (in_use > 0 && uniform(rng, 0, 3) == 0) {
                        c = profile[uniform(rng, 0, in_use - 1)];  // a substitute: stands for a reserved byte
                    } else {
                        do c = alphabet_char(rng);
                        while (profile.substr(0, in_use).find(c) != std::string::npos);
                    }
                    out.emplace_back(1, c);
                }
            }
        }
    }
}

void append_final_block(Rng& rng, Chars& out) {
    uint8_t bytes[3];
    const unsigned k = static_cast<unsigned>(uniform(rng, 1, 3));
    for (unsigned i = 0; i < k; ++i) bytes[i] = static_cast<uint8_t>(uniform(rng, 0, 255));
    char chars[4];
    encode_final_block(bytes, k, chars);
    for (unsigned i = 0; i <= k; ++i) out.emplace_back(1, chars[i]);
}

// A valid stream of random items; with probability, a final block.
Chars generate_stream(Rng& rng) {
    Chars out;
    append_items(rng, out, uniform(rng, 0, 12));
    if (uniform(rng, 0, 1)) append_final_block(rng, out);
    return out;
}

const char* const INVALID_CHARS[] = {
    "\"", "'", ",", ";", "\\", "|", "<", ">", "&", "\x00", "\x01", "\x08", "\x0b", "\x0c", "\x0e", "\x1f", "\x7f",
    "\xc2\x80", "\xc3\xa9", "\xe2\x82\xac", "\xef\xbf\xbd", "\xf0\x9f\x98\x80",
};
const char* const WHITESPACE[] = {" ", "\t", "\n", "\r"};

std::string pick_invalid(Rng& rng) {
    const size_t i = uniform(rng, 0, std::size(INVALID_CHARS) - 1);
    return INVALID_CHARS[i][0] == '\0' ? std::string(1, '\0') : std::string(INVALID_CHARS[i]);
}

// Damages a valid stream in one to three ways, or leaves it whole.
void damage(Rng& rng, Chars& s) {
    for (uint64_t n = uniform(rng, 0, 3); n > 0; --n) {
        const size_t at = s.empty() ? 0 : uniform(rng, 0, s.size() - 1);
        switch (uniform(rng, 0, 6)) {
            case 0:  // cut: may leave a DP segment short or a bad final block
                s.resize(uniform(rng, 0, s.size()));
                break;
            case 1:  // a character outside the alphabet
                if (!s.empty()) s[at] = pick_invalid(rng);
                break;
            case 2:  // another alphabet character: other group values, other blocks
                if (!s.empty()) s[at] = std::string(1, alphabet_char(rng));
                break;
            case 3: {  // an undefined group at a group boundary or anywhere
                Chars g;
                append_group(g, uniform(rng, 0, 1) ? FUTURE_SIGNAL_BASE : uniform(rng, FUTURE_SIGNAL_BASE, GROUP_VALUE_LIMIT - 1));
                const size_t pos = uniform(rng, 0, 1) ? (s.size() / 5) * 5 : uniform(rng, 0, s.size());
                s.insert(s.begin() + static_cast<ptrdiff_t>(std::min(pos, s.size())), g.begin(), g.end());
                break;
            }
            case 4:  // a random final block of one to four characters
                for (uint64_t k = uniform(rng, 1, 4); k > 0; --k) s.emplace_back(1, alphabet_char(rng));
                break;
            case 5:  // one character less
                if (!s.empty()) s.erase(s.begin() + static_cast<ptrdiff_t>(at));
                break;
            default:  // an invalid character inserted
                s.insert(s.begin() + static_cast<ptrdiff_t>(uniform(rng, 0, s.size())), pick_invalid(rng));
                break;
        }
    }
}

void sprinkle_whitespace(Rng& rng, Chars& s) {
    const uint64_t mode = uniform(rng, 0, 3);
    if (mode == 0) return;
    if (mode == 1) {  // one whitespace character anywhere
        s.insert(s.begin() + static_cast<ptrdiff_t>(uniform(rng, 0, s.size())),
                 WHITESPACE[uniform(rng, 0, std::size(WHITESPACE) - 1)]);
        return;
    }
    // Before each character with a chance of one in two or one in twenty.
    const uint64_t odds = mode == 2 ? 2 : 20;
    Chars out;
    out.reserve(s.size() * 2 + 1);
    for (size_t i = 0; i <= s.size(); ++i) {
        if (uniform(rng, 0, odds - 1) == 0) out.emplace_back(WHITESPACE[uniform(rng, 0, std::size(WHITESPACE) - 1)]);
        if (i < s.size()) out.push_back(std::move(s[i]));
    }
    s = std::move(out);
}

::testing::AssertionResult agrees_with_reference(const std::string& text) {
    const auto* p = ptr(text);
    const Decoded got = decode_text(p, text.size());
    const ReferenceResult want = reference_decode(p, text.size());
    if (got.ok != want.ok)
        return ::testing::AssertionFailure()
               << "text " << show(to_bytes(text)) << ": decoder " << (got.ok ? "succeeds" : describe(got.error))
               << ", reference " << (want.ok ? "succeeds" : describe(want.error));
    if (got.ok && got.bytes != want.bytes)
        return ::testing::AssertionFailure() << "text " << show(to_bytes(text)) << ": bytes " << show(got.bytes)
                                             << ", reference " << show(want.bytes);
    if (!got.ok && !same_error(got.error, want.error))
        return ::testing::AssertionFailure() << "text " << show(to_bytes(text)) << ": " << describe(got.error)
                                             << ", reference " << describe(want.error);
    return ::testing::AssertionSuccess();
}

TEST(DecoderDifferential, ValidStreamsWithAndWithoutWhitespace) {
    Rng rng(101);
    for (int i = 0; i < 1500; ++i) {
        Chars s = generate_stream(rng);
        sprinkle_whitespace(rng, s);
        const std::string text = join(s);
        ASSERT_TRUE(agrees_with_reference(text)) << "stream " << i;
        ASSERT_TRUE(decode_text(ptr(text), text.size()).ok) << "stream " << i;
    }
}

TEST(DecoderDifferential, DamagedStreams) {
    Rng rng(202);
    int by_kind[4] = {};
    for (int i = 0; i < 4000; ++i) {
        Chars s = generate_stream(rng);
        damage(rng, s);
        sprinkle_whitespace(rng, s);
        const std::string text = join(s);
        ASSERT_TRUE(agrees_with_reference(text)) << "stream " << i;
        const Decoded d = decode_text(ptr(text), text.size());
        if (!d.ok) ++by_kind[d.error.kind];
    }
    // The damage must reach every error condition often.
    for (int kind = 0; kind < 4; ++kind) EXPECT_GT(by_kind[kind], 100) << ERROR_CODES[kind];
}

// The text in lines of `width` characters, each ended by `eol`.
Chars wrapped(const Chars& s, size_t width, const char* eol) {
    Chars out;
    for (size_t i = 0; i < s.size(); ++i) {
        out.push_back(s[i]);
        if ((i + 1) % width == 0) out.emplace_back(eol);
    }
    return out;
}

TEST(DecoderDifferential, LongStreamsWrappedOrSprinkled) {
    // Texts of tens of thousands of characters with whitespace are read a
    // stretch at a time: groups, signals and DP segments of every length
    // lie across the stretches' ends, and a fault may lie anywhere, in a
    // line of any width or among whitespace sprinkled at random.
    Rng rng(707);
    for (int i = 0; i < 60; ++i) {
        Chars s;
        append_items(rng, s, uniform(rng, 100, 1200));
        if (uniform(rng, 0, 1)) append_final_block(rng, s);
        if (i % 2 == 1) damage(rng, s);
        switch (i % 6) {
            case 0: case 1: s = wrapped(s, 76, "\n"); break;
            case 2: case 3: s = wrapped(s, uniform(rng, 1, 200), "\r\n"); break;
            default: sprinkle_whitespace(rng, s); break;
        }
        const std::string text = join(s);
        ASSERT_TRUE(agrees_with_reference(text)) << "stream " << i;
        if (i % 2 == 0) {
            ASSERT_TRUE(decode_text(ptr(text), text.size()).ok) << "stream " << i;
        }
    }
}

TEST(DecoderDifferential, ShortStringsOfSelectedCharacters) {
    // Every string of up to three characters over a small set that holds each
    // kind of character: digits at both ends, whitespace, reserved, non-ASCII.
    const std::vector<std::string> set = {"0", "1", "@", "#", "%", "n", " ", "\n", "\"", "\x7f", "\xc3\xa9"};
    std::vector<std::string> texts = {""};
    ASSERT_TRUE(agrees_with_reference(""));
    for (int len = 1; len <= 3; ++len) {
        std::vector<std::string> next;
        for (const std::string& t : texts)
            for (const std::string& c : set) next.push_back(t + c);
        for (const std::string& t : next) ASSERT_TRUE(agrees_with_reference(t));
        texts = std::move(next);
    }
}

TEST(DecoderCore, FastPassMatchesForAnyStartSizeOfTheOutput) {
    // decode_core grows its output by its own rule; whatever size the buffer
    // starts at, the bytes are the same.
    Rng rng(303);
    for (int i = 0; i < 600; ++i) {
        const std::string text = join(generate_stream(rng));
        const ReferenceResult want = reference_decode(ptr(text), text.size());
        ASSERT_TRUE(want.ok);
        for (size_t start : {size_t{0}, size_t{1}, text.size() / 2, text.size()}) {
            DecodeOutput out(start);
            size_t written = 0;
            ASSERT_TRUE(decode_core(ptr(text), text.size(), out, written)) << show(to_bytes(text));
            ASSERT_LE(written, out.size());
            ASSERT_EQ(Bytes(out.data(), out.data() + written), want.bytes) << "start size " << start;
        }
    }
}

TEST(DecoderCore, WholeItemsOfAPieceStopBeforeTheFirstNotWhole) {
    // A piece of a stream cut anywhere, into room of any size: what is read
    // ends at an item boundary (the rest of the stream decodes on its own to
    // the rest of the bytes), and the item there is not whole in the piece or
    // does not fit in the room left.
    Rng rng(311);
    std::vector<uint8_t> out;
    for (int i = 0; i < 300; ++i) {
        const std::string text = join(generate_stream(rng));
        const ReferenceResult want = reference_decode(ptr(text), text.size());
        ASSERT_TRUE(want.ok);
        std::vector<size_t> cuts;
        for (size_t cut = 0; cut <= text.size(); cut += text.size() <= 300 ? 1 : uniform(rng, 1, 40)) cuts.push_back(cut);
        cuts.push_back(text.size());
        for (const size_t cut : cuts) {
            for (const size_t room : {want.bytes.size() + 64, want.bytes.size() / 3, size_t{0}}) {
                out.assign(room + 1, 0xA5);
                size_t written = 0;
                const size_t chars = decode_whole_items(ptr(text), cut, out.data(), room, written);
                SCOPED_TRACE(::testing::Message() << "cut " << cut << ", room " << room << ", text " << show(to_bytes(text)));
                ASSERT_EQ(out[room], 0xA5) << "written past the room";
                ASSERT_LE(chars, cut);
                ASSERT_LE(written, room);
                ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(written)),
                          Bytes(want.bytes.begin(), want.bytes.begin() + static_cast<ptrdiff_t>(written)));
                const Decoded rest = decode_text(ptr(text) + chars, text.size() - chars);
                ASSERT_TRUE(rest.ok);
                ASSERT_EQ(Bytes(rest.bytes.begin(), rest.bytes.end()),
                          Bytes(want.bytes.begin() + static_cast<ptrdiff_t>(written), want.bytes.end()));
                const ItemSpan next = whole_items(ptr(text) + chars, cut - chars, 0);  // the next item alone
                if (next.chars > 0) {
                    ASSERT_GT(written + next.bytes, room) << "a whole item that fits was left";
                }
            }
        }
    }
}

TEST(DecoderBuffer, SignalsExpandingPastTheStartSize) {
    // Five characters for 2048 bytes: the buffer starts at the text length
    // and must grow, also in the middle of a run of data groups.
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"#_3Lg", Bytes(2048, 0xFF)},
        {"#_3Lg#_3Lg#_3Lg", Bytes(6144, 0xFF)},
        {"00000#`f#G0000100000", [] {
             Bytes b(4 + 34 + 8, 0);
             b[4 + 34 + 3] = 1;
             return b;
         }()},
        {"#{~6}#{~6}k%+", [] {
             Bytes b;
             for (int i = 0; i < 2; ++i) {
                 b.push_back(0xFF);
                 b.push_back(0xFF);
                 b.insert(b.end(), 32, 0);
             }
             b.push_back('A');
             b.push_back('B');
             return b;
         }()},
    };
    for (const auto& c : cases) {
        const Decoded d = decode_text(ptr(c.text), c.text.size());
        ASSERT_TRUE(d.ok) << c.text << ": " << describe(d.error);
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
    // Many fills, then data groups and a segment written after the growth.
    std::string text;
    Bytes want;
    for (int i = 0; i < 200; ++i) {
        text += "#_3Lg";
        want.insert(want.end(), 2048, 0xFF);
    }
    for (int i = 0; i < 50; ++i) {
        text += "vpA.S";
        want.insert(want.end(), {'a', 'b', 'c', 'd'});
    }
    text += "%nSckabcdefghijklmnopqrst";
    for (char c : std::string("abcdefghijklmnopqrst")) want.push_back(static_cast<uint8_t>(c));
    const Decoded d = decode_text(ptr(text), text.size());
    ASSERT_TRUE(d.ok) << describe(d.error);
    EXPECT_EQ(d.bytes, want);
}

TEST(DecoderBuffer, LongTextsWhoseStartMispredictsTheOutput) {
    // Past a few hundred KiB the room is estimated from the text's first
    // 64 KiB. Data groups first and fills after outgrow the estimate; fills
    // first predict far more than the room allowed, and the rest outgrows it.
    const auto groups = [](std::string& text, Bytes& want, int n) {
        for (int i = 0; i < n; ++i) {
            text += "vpA.S";
            want.insert(want.end(), {'a', 'b', 'c', 'd'});
        }
    };
    const auto fills = [](std::string& text, Bytes& want, int n) {
        for (int i = 0; i < n; ++i) {
            text += "#_3Lg";
            want.insert(want.end(), 2048, 0xFF);
        }
    };
    for (const bool fills_first : {false, true}) {
        std::string text;
        Bytes want;
        if (fills_first) {
            fills(text, want, 14000);
            groups(text, want, 60000);
            fills(text, want, 100);
        } else {
            groups(text, want, 60000);
            fills(text, want, 5000);
        }
        const Decoded d = decode_text(ptr(text), text.size());
        ASSERT_TRUE(d.ok) << describe(d.error);
        EXPECT_TRUE(d.bytes == want) << fills_first;
    }
}

TEST(DecoderBuffer, LongWrappedTextsMeasuredFromTheirStartCompacted) {
    // A long text whose start holds whitespace has its room predicted from
    // its start compacted: right, too small (fills after data groups) or
    // too large (fills first), and with a DP segment cut by the sample's
    // end, the bytes are the same.
    const std::string fill = "#_3Lg", group = "vpA.S", segment = "%nSckabcdefghijklmnopqrst";
    const Bytes fill_bytes(2048, 0xFF), group_bytes = {'a', 'b', 'c', 'd'};
    const Bytes segment_bytes = to_bytes("abcdefghijklmnopqrst");
    for (int layout = 0; layout < 3; ++layout) {
        std::string text;
        Bytes want;
        const auto add = [&](const std::string& item, const Bytes& bytes, int n) {
            for (int i = 0; i < n; ++i) {
                text += item;
                want.insert(want.end(), bytes.begin(), bytes.end());
            }
        };
        if (layout == 0) {
            add(group, group_bytes, 80000);
            add(fill, fill_bytes, 3000);
        } else if (layout == 1) {
            add(fill, fill_bytes, 14000);
            add(group, group_bytes, 60000);
        } else {
            add(segment, segment_bytes, 20000);
            add(group, group_bytes, 30000);
        }
        for (const char* eol : {"\n", "\r\n"}) {
            std::string lines;
            for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + eol;
            const Decoded d = decode_text(ptr(lines), lines.size());
            ASSERT_TRUE(d.ok) << describe(d.error);
            EXPECT_TRUE(d.bytes == want) << "layout " << layout;
        }
    }
}

TEST(DecoderBuffer, LentStorageOfAnySize) {
    // The output starts in storage the caller lends; it stays there while it
    // fits and moves into the decoder's own block when it does not. Either
    // way the bytes are those of the reference decoder.
    Rng rng(404);
    std::vector<uint8_t> storage;
    for (int i = 0; i < 400; ++i) {
        Chars s = generate_stream(rng);
        if (i % 3 == 0) sprinkle_whitespace(rng, s);
        const std::string text = join(s);
        const ReferenceResult want = reference_decode(ptr(text), text.size());
        ASSERT_TRUE(want.ok);
        const size_t exact = data_group_output_length(text.size());
        for (size_t lent_size : {size_t{0}, exact / 2, exact, want.bytes.size(), want.bytes.size() + 9}) {
            storage.assign(lent_size + 1, 0xA5);
            const Decoded d = decode_text(ptr(text), text.size(), LentOutput{storage.data(), lent_size});
            ASSERT_TRUE(d.ok) << show(to_bytes(text));
            const Bytes got = d.in_lent ? Bytes(storage.begin(), storage.begin() + static_cast<ptrdiff_t>(d.lent_length))
                                        : Bytes(d.bytes.begin(), d.bytes.end());
            ASSERT_EQ(got, want.bytes) << "lent " << lent_size << ", text " << show(to_bytes(text));
            EXPECT_EQ(storage[lent_size], 0xA5) << "written past the lent storage";
            if (lent_size >= want.bytes.size() && text.find_first_of(" \t\r\n") == std::string::npos) {
                EXPECT_TRUE(d.in_lent) << "the output fit but moved";
            }
        }
    }
}

TEST(DecoderBuffer, LentStorageThatMayNotGrowStopsWhereItIsFull) {
    // With stop_at_end the output never leaves the lent storage: the decoder
    // either finishes there or stops before an item that does not fit, and
    // the text from where it stopped, decoded on its own, gives the rest of
    // the output; damaged texts fail, or stop and have a rest that fails.
    Rng rng(406);
    std::vector<uint8_t> storage;
    int stopped = 0;
    for (int i = 0; i < 600; ++i) {
        Chars s = generate_stream(rng);
        if (i % 4 == 1) sprinkle_whitespace(rng, s);
        if (i % 4 == 2) damage(rng, s);
        const std::string text = join(s);
        const ReferenceResult want = reference_decode(ptr(text), text.size());
        const size_t exact = data_group_output_length(text.size());
        for (size_t lent_size : {size_t{0}, exact / 3, exact, want.bytes.size(), want.bytes.size() + 9}) {
            storage.assign(lent_size + 1, 0xA5);
            const Decoded d = decode_text(ptr(text), text.size(), LentOutput{storage.data(), lent_size, true});
            ASSERT_EQ(storage[lent_size], 0xA5) << "written past the lent storage";
            if (!d.stopped) {
                ASSERT_EQ(d.ok, want.ok) << show(to_bytes(text));
                if (!d.ok) continue;
                const Bytes got = d.in_lent ? Bytes(storage.begin(), storage.begin() + static_cast<ptrdiff_t>(d.lent_length))
                                            : Bytes(d.bytes.begin(), d.bytes.end());
                ASSERT_EQ(got, want.bytes) << "lent " << lent_size << ", text " << show(to_bytes(text));
                continue;
            }
            ++stopped;
            ASSERT_TRUE(d.ok && d.in_lent);
            ASSERT_LE(d.lent_length, lent_size);
            ASSERT_LT(d.read, text.size());
            const Decoded rest = decode_text(ptr(text) + d.read, text.size() - d.read);
            ASSERT_EQ(rest.ok, want.ok) << "stopped at " << d.read << ", text " << show(to_bytes(text));
            if (!want.ok) continue;
            Bytes got(storage.begin(), storage.begin() + static_cast<ptrdiff_t>(d.lent_length));
            got.insert(got.end(), rest.bytes.begin(), rest.bytes.end());
            ASSERT_EQ(got, want.bytes) << "lent " << lent_size << ", text " << show(to_bytes(text));
        }
    }
    EXPECT_GT(stopped, 200);
}

TEST(DecoderBuffer, DataGroupsFillTheirOutputExactly) {
    // A text of data groups (and a final block) decodes into a block of
    // exactly its output's size; nothing is grown or wasted.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{4095}, size_t{65537}}) {
        Bytes input(n);
        for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(0x80 | (i * 7919 % 127));
        const std::string text = encode(input.data(), input.size());
        ASSERT_EQ(data_group_output_length(text.size()), n);
        const Decoded d = decode_text(ptr(text), text.size());
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.bytes, input);
        std::vector<uint8_t> storage(n);
        const Decoded lent = decode_text(ptr(text), text.size(), LentOutput{storage.data(), n});
        ASSERT_TRUE(lent.ok && lent.in_lent);
        EXPECT_EQ(lent.lent_length, n);
        EXPECT_EQ(storage, input);
    }
}

TEST(DecoderBuffer, DecodedLengthOfEveryTextThatDecodes) {
    // The cheap measurement agrees with the decoder on every whitespace-free
    // text that decodes, signals and segments included; damaged texts either
    // get no length or fail to decode.
    Rng rng(505);
    int measured_damaged = 0;
    for (int i = 0; i < 3000; ++i) {
        Chars s = generate_stream(rng);
        if (i % 2 == 1) damage(rng, s);
        const std::string text = join(s);
        const Decoded d = decode_text(ptr(text), text.size());
        const std::optional<size_t> length = decoded_length(ptr(text), text.size());
        if (d.ok) {
            ASSERT_TRUE(length.has_value()) << show(to_bytes(text));
            ASSERT_EQ(*length, d.bytes.size()) << show(to_bytes(text));
        } else if (length) {
            ++measured_damaged;  // allowed: the measurement skips most characters
        }
    }
    EXPECT_FALSE(decoded_length(ptr(std::string("vpA.S vpA.S")), 11).has_value());
    EXPECT_FALSE(decoded_length(ptr(std::string("#####")), 5).has_value());
    EXPECT_FALSE(decoded_length(ptr(std::string("%nSc1")), 5).has_value());
    EXPECT_EQ(decoded_length(ptr(std::string("#_3Lg#_3Lg")), 10), 4096u);
    EXPECT_GT(measured_damaged, 0);
}

TEST(DecoderLatin1, SameResultAsDecodingTheWidenedText) {
    // decode_latin1 decodes the bytes as they stand and widens them only to
    // describe a failure; the result must be that of the widened text, for
    // texts that decode and for damaged ones with bytes of 0x80 and above.
    Rng rng(606);
    for (int i = 0; i < 2000; ++i) {
        Chars s = generate_stream(rng);
        if (i % 2 == 1) damage(rng, s);
        std::string text = join(s);
        if (i % 3 == 0 && !text.empty()) text[uniform(rng, 0, text.size() - 1)] = static_cast<char>(uniform(rng, 0x80, 0xFF));
        const auto* p = ptr(text);
        const BigBuffer widened = widen_latin1(p, text.size());
        const Decoded want = decode_text(widened.data(), widened.size());
        const Decoded got = decode_latin1(p, text.size());
        ASSERT_EQ(got.ok, want.ok) << show(to_bytes(text));
        if (want.ok) {
            ASSERT_EQ(Bytes(got.bytes.begin(), got.bytes.end()), Bytes(want.bytes.begin(), want.bytes.end()));
        } else {
            ASSERT_TRUE(same_error(got.error, want.error))
                << show(to_bytes(text)) << ": " << describe(got.error) << " want " << describe(want.error);
        }
    }
}

}  // namespace
}  // namespace quorzan::test
