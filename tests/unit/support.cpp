/*
 * Gives the tests their data and their view of it: printable dumps of byte strings, cases read
 * from the vector table, random encoder inputs, and a map of where items start in encoded text.
 * Table lines are split at tabs and their byte fields parsed in a small hex notation, with the
 * first malformed line discarding the whole load. Random inputs are glued together from pieces
 * sized around the format's limits. The item walk relies on the codec's own group functions,
 * unlike the reference decoder.
 */
#include "support.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "alphabet.hpp"
#include "format.hpp"

namespace quorzan::test {

std::string show(const Bytes& b) {
    std::string s;
    char buf[8];
    // Long values are cut after 200 bytes, and the suffix then gives the full size.
    const size_t n = std::min<size_t>(b.size(), 200);
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        s += buf;
    }
    if (n < b.size()) s += "... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

// ---- The shared vector table -------------------------------------------

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result has one part more than there are separators, so it is never empty and f[0] in
// load_vectors exists even for a line without tabs. Neighbouring separators give empty parts. The
// parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

template <class T>
bool parse_decimal(std::string_view s, T& value) {
    // The number must fill the whole field: "12x" and an empty field both fail, as does a value
    // too large for T.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// A field starting with '=' is taken literally after that sign. Otherwise it is a list of hex
// tokens parted by single spaces, each with an optional repeat count: "00ff*3" gives 00 ff 00 ff
// 00 ff. An empty field fails, because it splits into one empty token; no bytes at all is written
// as "=" alone. After a failure out may still hold the bytes of earlier tokens.
bool parse_byte_field(std::string_view field, Bytes& out) {
    out.clear();
    if (!field.empty() && field[0] == '=') {
        out.assign(field.begin() + 1, field.end());
        return true;
    }
    for (std::string_view token : split(field, ' ')) {
        const size_t star = token.find('*');
        const std::string_view hex = token.substr(0, star);
        uint64_t repeat = 1;
        if (star != std::string_view::npos && !parse_decimal(token.substr(star + 1), repeat)) return false;
        if (hex.empty() || hex.size() % 2 != 0) return false;
        Bytes once;
        for (size_t i = 0; i < hex.size(); i += 2) {
            const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
            if (hi < 0 || lo < 0) return false;
            once.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        for (uint64_t r = 0; r < repeat; ++r) out.insert(out.end(), once.begin(), once.end());
    }
    return true;
}

// Returns the cases in file order. On failure the list is empty and problem says why; on success
// problem is left as it was, so the caller should pass it in empty.
std::vector<VectorCase> load_vectors(std::string& problem) {
    std::vector<VectorCase> cases;
    std::ifstream in(QUORZAN_VECTORS_FILE, std::ios::binary);
    if (!in) {
        problem = std::string("cannot open ") + QUORZAN_VECTORS_FILE;
        return {};
    }
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number matches the one an editor shows.
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto f = split(line, '\t');
        VectorCase c;
        c.line = line_no;
        c.kind = std::string(f[0]);
        // The size test comes first because f[1] exists only if the line holds a tab.
        bool ok = f.size() >= 2 && parse_byte_field(f[1], c.input);
        // An encode line holds its expected output as plain text, while a decode line holds it in
        // byte-field notation.
        if (c.kind == "encode" && f.size() == 3) {
            c.output.assign(f[2].begin(), f[2].end());
        } else if (c.kind == "decode" && f.size() == 3) {
            ok = ok && parse_byte_field(f[2], c.output);
        } else if (c.kind == "error" && f.size() == 5) {
            c.code = std::string(f[2]);
            // A "-" leaves the field of the new case at its default. The checks are chained so
            // that one bad column is enough to reject the line.
            ok = ok && (f[3] == "-" || parse_decimal(f[3], c.character));
            ok = ok && (f[4] == "-" || parse_decimal(f[4], c.number));
            ok = ok && std::find(std::begin(codec::ERROR_CODES), std::end(codec::ERROR_CODES), c.code) !=
                           std::end(codec::ERROR_CODES);
        } else {
            ok = false;
        }
        if (!ok) {
            problem = "malformed vector line " + std::to_string(line_no);
            return {};
        }
        cases.push_back(std::move(c));
    }
    if (cases.empty()) problem = "the vector table holds no cases";
    return cases;
}

// ---- Encoder inputs ------------------------------------------------------

namespace {

// Characters of every class the DP planning distinguishes.
constexpr std::string_view PLAIN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/";
constexpr std::string_view RESERVED = " \"',;\\|<>&\t\n\r";
// Together with PLAIN these are the 85 characters of the alphabet. '/' sits in PLAIN because no
// profile uses it as a substitute.
constexpr std::string_view PROFILE_CHARS = "!#$%()*+-.:=?@[]^_`{}~";

void append_run(Bytes& out, uint8_t b, uint64_t n) { out.insert(out.end(), n, b); }

// Text whose mix of plain bytes, reserved bytes and profile characters is
// drawn per stretch, so that some stretches stay carriable by some profile
// and others run every profile out of room.
void append_text(Rng& rng, Bytes& out, uint64_t n) {
    // Both weights are percentages of the draw below. At their highest, 0 to 19 picks a reserved
    // byte, 20 to 31 a profile character and 32 to 99 a plain one, so plain bytes stay the
    // majority.
    const uint64_t reserved_weight = uniform(rng, 0, 20);
    const uint64_t profile_weight = uniform(rng, 0, 12);
    const std::string_view reserved = RESERVED.substr(0, uniform(rng, 1, RESERVED.size()));
    // The start is at most the last index, so at least one character remains to draw from.
    const std::string_view profile = PROFILE_CHARS.substr(uniform(rng, 0, PROFILE_CHARS.size() - 1));
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t x = uniform(rng, 0, 99);
        if (x < reserved_weight)
            out.push_back(static_cast<uint8_t>(reserved[uniform(rng, 0, reserved.size() - 1)]));
        else if (x < reserved_weight + profile_weight)
            out.push_back(static_cast<uint8_t>(profile[uniform(rng, 0, profile.size() - 1)]));
        else
            out.push_back(static_cast<uint8_t>(PLAIN[uniform(rng, 0, PLAIN.size() - 1)]));
    }
}

// Bytes outside the text range, with no two neighbours equal.
void append_binary(Rng& rng, Bytes& out, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t b;
        // The comparison also looks at the byte left by the previous piece, so the noise does not
        // lengthen a run that came before it.
        do b = static_cast<uint8_t>(uniform(rng, 0x80, 0xFF));
        while (!out.empty() && out.back() == b);
        out.push_back(b);
    }
}

uint64_t near(Rng& rng, uint64_t centre, uint64_t spread) {
    // Draws from centre - spread to centre + spread, so near(rng, 20, 3) gives 17 to 23. The min
    // stops the unsigned subtraction from wrapping when centre is smaller than spread; the range
    // then starts at 0.
    return centre - std::min(centre, spread) + uniform(rng, 0, 2 * spread);
}

}  // namespace

// Each case appends at least one byte, so the loop ends; a target of 0 gives an empty input.
Bytes generate_encoder_input(Rng& rng, uint64_t target_size) {
    Bytes out;
    while (out.size() < target_size) {
        switch (uniform(rng, 0, 11)) {
            case 0:  // zero run of 1 to 40 at any alignment
                append_run(out, 0, uniform(rng, 1, 40));
                break;
            case 1: {  // equal bytes around the fill and segment thresholds
                // A fill needs 5 bytes, 16 equal bytes end a segment, and at 34 zeros a fill ties
                // with the longest tail. The 2048 limit is only drawn for large targets, since a
                // small one would cut the run off.
                static constexpr uint64_t centres[] = {5, 15, 16, 34, 2048};
                const uint64_t choices = target_size > 2100 ? 4 : 3;
                append_run(out, static_cast<uint8_t>(uniform(rng, 0, 255)),
                           near(rng, centres[uniform(rng, 0, choices)], 2));
                break;
            }
            case 2:  // pair-first tail, zeros possible in the pair
                out.push_back(uniform(rng, 0, 2) == 0 ? 0 : static_cast<uint8_t>(uniform(rng, 0, 255)));
                out.push_back(uniform(rng, 0, 2) == 0 ? 0 : static_cast<uint8_t>(uniform(rng, 0, 255)));
                // The range covers both tail limits, 3 zeros at least and 32 at most, with values
                // on either side.
                append_run(out, 0, uniform(rng, 2, 35));
                break;
            case 3:
            case 4:  // text around the shortest segment, or short
                append_text(rng, out, near(rng, 20, 3));
                break;
            case 5:  // longer text, in long inputs also around the longest segment
                append_text(rng, out,
                            target_size > 2100 && uniform(rng, 0, 3) == 0 ? near(rng, 2048, 3)
                                                                          : uniform(rng, 1, 120));
                break;
            case 6:  // text with a run inside, which may or may not end a segment
                append_text(rng, out, uniform(rng, 0, 30));
                // Only the first three reserved bytes are used: space and the two quotes. Lengths
                // of 14 and 15 can stay inside a segment, while 16 to 18 end it.
                append_run(out, static_cast<uint8_t>(RESERVED[uniform(rng, 0, 2)]), near(rng, 16, 2));
                append_text(rng, out, uniform(rng, 0, 30));
                break;
            case 7:  // binary noise
                append_binary(rng, out, uniform(rng, 1, 60));
                break;
            case 8:  // arbitrary bytes
                for (uint64_t n = uniform(rng, 1, 16); n > 0; --n)
                    out.push_back(static_cast<uint8_t>(uniform(rng, 0, 255)));
                break;
            case 9:  // a profile character first, then reserved bytes: profiles run out
                out.push_back(static_cast<uint8_t>(PROFILE_CHARS[uniform(rng, 0, PROFILE_CHARS.size() - 1)]));
                // Each profile begins with one of these two characters, four with each. One such
                // byte in the text therefore bars half the profiles from carrying any reserved
                // byte.
                out.push_back(static_cast<uint8_t>("~^"[uniform(rng, 0, 1)]));
                append_text(rng, out, uniform(rng, 10, 40));
                break;
            case 10:  // small integers: a non-zero byte in a field of zeros
                for (uint64_t n = uniform(rng, 1, 6); n > 0; --n) {
                    append_run(out, 0, uniform(rng, 1, 7));
                    out.push_back(static_cast<uint8_t>(uniform(rng, 1, 255)));
                }
                break;
            default:  // a single odd byte to shift the alignment
                out.push_back(static_cast<uint8_t>(uniform(rng, 0, 255)));
                break;
        }
    }
    // The last piece usually overshoots, so the cut can leave the input ending in the middle of a
    // run or a text.
    out.resize(target_size);
    return out;
}

// ---- Item starts ---------------------------------------------------------

std::vector<ItemStart> item_starts_of(std::string_view text) {
    using namespace codec;
    // Follows two positions at once, one in the decoded bytes and one in the text. Whitespace is
    // not skipped, so the text must hold none. The list ends with an entry for the end of the
    // walk, so even empty text gives one entry and an empty list means that a group could not be
    // read.
    std::vector<ItemStart> starts;
    uint64_t position = 0, offset = 0;
    bool decision = true;
    while (offset < text.size()) {
        starts.push_back({position, offset, decision});
        const uint64_t rest = text.size() - offset;
        if (rest < 5) {  // the final block
            // A final block of 3 characters stands for 2 bytes.
            position += rest - 1;
            offset = text.size();
            break;
        }
        uint64_t v = 0;
        if (!chars_to_value(ptr(text) + offset, v)) return {};
        offset += 5;
        decision = true;
        switch (classify(v)) {
            case GroupKind::data:
                position += 4;
                // Only a data group clears the flag, so it is false for an item directly behind
                // one and true at the start and behind a signal.
                decision = false;
                break;
            case GroupKind::fill_signal:
                position += unpack_fill(v).length;
                break;
            case GroupKind::tail_signal:
                position += unpack_tail(v).zeros + 2;
                break;
            case GroupKind::dp_signal:
                position += unpack_dp(v).length;
                // A segment also takes up text after its group: with length 20 the position moves
                // by 20 and the offset by 25 in all. Fill and tail signals use only their five
                // characters.
                offset += unpack_dp(v).length;
                break;
            case GroupKind::undefined:
                return {};
        }
    }
    starts.push_back({position, offset, decision});
    return starts;
}

}  // namespace quorzan::test
