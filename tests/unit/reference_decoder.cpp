/*
 * Decodes base-85 text by first turning it into a list of non-whitespace characters, each with its
 * byte offset, then walking that list one item at a time. Five characters form a number: below
 * 2^32 it holds four data bytes, above that its range selects a segment, fill or tail signal. One
 * to four characters left over are the final block. Decoding stops at the first fault and drops
 * the bytes collected so far; same_error and describe then compare and print such faults.
 */
#include "reference_decoder.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include "reference_tables.hpp"

namespace quorzan::test {

namespace {

using reference::ALPHABET;
using reference::PROFILES;
using reference::RESERVED;
constexpr uint64_t TWO_32 = 1ull << 32;

struct Char {
    uint32_t code;    // Unicode scalar value
    uint64_t offset;  // byte offset of its first byte
};

// The range test must come before the narrowing cast: U+0141 cut to eight bits would be 0x41 and
// pass for 'A'.
int digit_of(uint32_t code) {
    if (code >= 0x80) return -1;
    const size_t at = ALPHABET.find(static_cast<char>(code));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The non-whitespace characters of a well-formed UTF-8 text.
std::vector<Char> characters(const uint8_t* text, size_t length) {
    std::vector<Char> out;
    size_t i = 0;
    while (i < length) {
        const uint8_t lead = text[i];
        size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t code = n == 1 ? lead : n == 2 ? lead & 0x1Fu : n == 3 ? lead & 0x0Fu : lead & 0x07u;
        // Each continuation byte adds six bits, so C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
        // 0xE9. The bound on i + k keeps a sequence cut off at the end from reading past the text.
        for (size_t k = 1; k < n && i + k < length; ++k) code = (code << 6) | (text[i + k] & 0x3Fu);
        if (code != ' ' && code != '\t' && code != '\n' && code != '\r') out.push_back({code, i});
        i += n;
    }
    return out;
}

codec::DecodeError invalid(const Char& c) { return {codec::INVALID_CHARACTER, c.code, c.offset}; }

// The five characters of a group value, most significant digit first.
std::string five_chars(uint64_t v) {
    std::string s(5, '0');
    for (int i = 4; i >= 0; --i) {
        s[static_cast<size_t>(i)] = ALPHABET[v % 85];
        v /= 85;
    }
    return s;
}

}  // namespace

ReferenceResult reference_decode(const uint8_t* text, size_t length) {
    const std::vector<Char> s = characters(text, length);
    ReferenceResult r;
    auto fail = [&r](codec::DecodeError e) {
        r.error = e;
        r.bytes.clear();
        return r;
    };
    size_t a = 0;
    while (a < s.size()) {
        const size_t left = s.size() - a;
        if (left < 5) {
            // The final block: one character is never enough; otherwise it
            // must read, padded with the last digit, below 2^32 and be the
            // start of the encoding of the bytes it reads as.
            for (size_t k = 0; k < left; ++k)
                if (digit_of(s[a + k].code) < 0) return fail(invalid(s[a + k]));
            if (left == 1) return fail({codec::INVALID_FINAL_BLOCK, 0, 1});
            uint64_t v = 0;
            for (size_t k = 0; k < 5; ++k) v = v * 85 + (k < left ? static_cast<uint64_t>(digit_of(s[a + k].code)) : 84);
            if (v >= TWO_32) return fail({codec::INVALID_FINAL_BLOCK, 0, left});
            const size_t n_bytes = left - 1;
            uint64_t truncated = 0;
            for (size_t k = 0; k < 4; ++k) {
                const uint64_t byte = (v >> (24 - 8 * k)) & 0xFF;
                truncated = truncated * 256 + (k < n_bytes ? byte : 0);
                if (k < n_bytes) r.bytes.push_back(static_cast<uint8_t>(byte));
            }
            // Re-encoding catches digits that carry stray low bits. "01" reads as 1228249, whose
            // top byte is 0, but a zero byte encodes as "00", so "01" is rejected while "00"
            // yields one zero byte.
            const std::string again = five_chars(truncated);
            for (size_t k = 0; k < left; ++k)
                if (static_cast<uint32_t>(static_cast<uint8_t>(again[k])) != s[a + k].code)
                    return fail({codec::INVALID_FINAL_BLOCK, 0, left});
            break;
        }
        uint64_t v = 0;
        for (size_t k = 0; k < 5; ++k) {
            const int d = digit_of(s[a + k].code);
            if (d < 0) return fail(invalid(s[a + k]));
            v = v * 85 + static_cast<uint64_t>(d);
        }
        a += 5;
        if (v < TWO_32) {
            for (int k = 3; k >= 0; --k) r.bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
        } else if (v >= 0x108480000ull) {
            return fail({codec::UNDEFINED_SIGNAL, 0, v});
        } else if (v >= 0x108080000ull) {
            // Bit 21 puts the pair before the zeros, bits 16 to 20 hold the zero count less one,
            // and the low 16 bits are the pair. For v = 0x1082A1234, t is 0x221234, which gives 12
            // 34 00 00 00.
            const uint64_t t = v - 0x108080000ull;
            const size_t zeros = ((t >> 16) & 31) + 1;
            const uint8_t pair[2] = {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
            if ((t >> 21) & 1) r.bytes.insert(r.bytes.end(), pair, pair + 2);
            r.bytes.insert(r.bytes.end(), zeros, 0);
            if (!((t >> 21) & 1)) r.bytes.insert(r.bytes.end(), pair, pair + 2);
        } else if (v >= 0x108000000ull) {
            // The low 11 bits hold the length less one and the bits above them the byte: t =
            // 0x20804 gives five copies of 0x41.
            const uint64_t t = v - 0x108000000ull;
            r.bytes.insert(r.bytes.end(), (t & 0x7FF) + 1, static_cast<uint8_t>(t >> 11));
        } else {
            // Here t is below 2^27, so t >> 24 stays within the eight profiles.
            const uint64_t t = v - TWO_32;
            const size_t n = (t & 0x7FF) + 1;
            const uint64_t mask = (t >> 11) & 0x1FFF;
            const std::string_view profile = PROFILES[t >> 24];
            // The length is tested before the contents, so a segment cut short is reported as an
            // end of stream even when it also holds a bad character.
            if (s.size() - a < n) return fail({codec::UNEXPECTED_END_OF_STREAM, 0, 0});
            // The j-th selected reserved byte is written as the j-th profile
            // character; that character then stands for nothing else.
            int stands_for[128];
            // The map starts as the identity on the alphabet, with -1 for everything else. With
            // profile 0 and mask bits 0 and 3 set, '~' then stands for a space and '^' for a
            // comma.
            for (int c = 0; c < 128; ++c) stands_for[c] = digit_of(static_cast<uint32_t>(c)) >= 0 ? c : -1;
            size_t j = 0;
            for (size_t bit = 0; bit < 13; ++bit)
                if ((mask >> bit) & 1) stands_for[static_cast<uint8_t>(profile[j++])] = RESERVED[bit];
            for (size_t k = 0; k < n; ++k)
                if (s[a + k].code >= 0x80 || stands_for[s[a + k].code] < 0) return fail(invalid(s[a + k]));
            for (size_t k = 0; k < n; ++k) r.bytes.push_back(static_cast<uint8_t>(stands_for[s[a + k].code]));
            a += n;
        }
    }
    r.ok = true;
    return r;
}

bool same_error(const codec::DecodeError& a, const codec::DecodeError& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case codec::INVALID_CHARACTER:
            return a.character == b.character && a.number == b.number;
        case codec::UNEXPECTED_END_OF_STREAM:
            return true;
        default:
            return a.number == b.number;
    }
}

std::string describe(const codec::DecodeError& e) {
    std::string s = e.kind < 4 ? codec::ERROR_CODES[e.kind] : "kind " + std::to_string(e.kind);
    if (e.kind == codec::INVALID_CHARACTER) {
        // Even a full 32-bit value needs only 14 characters and the terminator.
        char buf[16];
        std::snprintf(buf, sizeof buf, " U+%04X at", e.character);
        s += buf;
    }
    return s + " " + std::to_string(e.number);
}

}  // namespace quorzan::test
