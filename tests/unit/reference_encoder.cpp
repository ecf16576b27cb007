/*
 * Encodes greedily from left to right. At each position it measures the run of equal bytes and the
 * zero tails, and writes the candidate covering the most bytes as one five-character signal.
 * Without a candidate it asks plan for a text segment of at least 20 bytes, written as a signal
 * followed by its characters with the reserved ones substituted. Otherwise up to four bytes become
 * a data group, and the search starts afresh behind it.
 */
#include "reference_encoder.hpp"

#include <algorithm>
#include <string_view>

#include "reference_tables.hpp"

namespace quorzan::test {

namespace {

using reference::ALPHABET;
using reference::PROFILES;
using reference::RESERVED;

std::string group(uint64_t v) {
    std::string s(5, '0');
    for (int i = 4; i >= 0; --i, v /= 85) s[static_cast<size_t>(i)] = ALPHABET[v % 85];
    return s;
}

bool is_text(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r'; }

// Can profile q carry these bytes? Their k distinct reserved bytes take the
// first k profile characters, which then may not occur as themselves.
bool carries(size_t q, const uint8_t* s, size_t n) {
    // There are only 128 slots, so the bytes must be ASCII; plan sees to that by cutting at the
    // first non-text byte.
    bool present[128] = {};
    for (size_t i = 0; i < n; ++i) present[s[i]] = true;
    size_t reserved = 0;
    for (char r : RESERVED) reserved += present[static_cast<uint8_t>(r)];
    for (size_t i = 0; i < reserved; ++i)
        if (present[static_cast<uint8_t>(PROFILES[q][i])]) return false;
    return true;
}

struct Segment {
    size_t length = 0;
    size_t profile = 0;
    unsigned mask = 0;
};

Segment plan(const Bytes& x, size_t p) {
    const size_t window = std::min<size_t>(x.size() - p, 2048);
    size_t m = window;
    for (size_t i = 0; i < m; ++i)
        if (!is_text(x[p + i])) m = i;
    for (size_t s = 0; s + 16 <= window && s < m; ++s)
        if (std::all_of(x.begin() + static_cast<ptrdiff_t>(p + s), x.begin() + static_cast<ptrdiff_t>(p + s + 16),
                        [&](uint8_t b) { return b == x[p + s]; }))
            m = s;
    // The longest prefix some profile carries (feasibility only shrinks as
    // the prefix grows, so a binary search finds the boundary).
    auto any_carries = [&](size_t n) {
        for (size_t q = 0; q < 8; ++q)
            if (carries(q, &x[p], n)) return true;
        return false;
    };
    size_t lo = 0, hi = m;  // any_carries(lo) holds
    while (lo < hi) {
        // Rounding up is needed for progress: with lo = 4 and hi = 5, a midpoint of 4 would
        // succeed and leave lo unchanged forever.
        const size_t mid = (lo + hi + 1) / 2;
        if (any_carries(mid)) lo = mid;
        else hi = mid - 1;
    }
    Segment seg;
    seg.length = lo;
    // The caller ignores a segment this short, so profile and mask stay zero. Past this point some
    // profile is known to fit, so the search for the lowest one ends.
    if (seg.length < 20) return seg;
    while (!carries(seg.profile, &x[p], seg.length)) ++seg.profile;
    for (size_t k = 0; k < RESERVED.size(); ++k)
        if (std::find(x.begin() + static_cast<ptrdiff_t>(p), x.begin() + static_cast<ptrdiff_t>(p + seg.length),
                      static_cast<uint8_t>(RESERVED[k])) != x.begin() + static_cast<ptrdiff_t>(p + seg.length))
            seg.mask |= 1u << k;
    return seg;
}

}  // namespace

std::string reference_encode(const Bytes& x) {
    std::string out;
    size_t p = 0;
    const size_t L = x.size();
    while (p < L) {
        const size_t rem = L - p;
        size_t n = 1;
        while (n < std::min<size_t>(rem, 2048) && x[p + n] == x[p]) ++n;
        // Candidates in tie-break order: fill, zeros-first tail, pair-first tail.
        size_t best = 0;
        uint64_t value = 0;
        // Five 'A' bytes give 0x108000000 + 0x20800 + 4 = 0x108020804. The cap of 2048 on n keeps
        // n - 1 within its 11 bits.
        if (n >= 5) best = n, value = 0x108000000ull + (uint64_t{x[p]} << 11) + (n - 1);
        if (x[p] == 0 && n >= 3) {
            const size_t z = std::min<size_t>(n, 32);
            // The strict comparison lets the fill win ties: 34 zeros make a fill of 34, and a tail
            // of 32 zeros plus a pair covers no more.
            if (z + 2 <= rem && z + 2 > best)
                best = z + 2, value = 0x108080000ull + ((z - 1) << 16) + (uint64_t{x[p + z]} << 8) + x[p + z + 1];
        }
        // At least three bytes must remain, or rem - 2 could wrap around.
        if (rem >= 3 && x[p + 2] == 0) {
            size_t k = 0;
            while (k < std::min<size_t>(rem - 2, 32) && x[p + 2 + k] == 0) ++k;
            if (k >= 3 && k + 2 > best)
                best = k + 2, value = 0x108080000ull + (1ull << 21) + ((k - 1) << 16) + (uint64_t{x[p]} << 8) + x[p + 1];
        }
        if (best > 0) {
            out += group(value);
            p += best;
            continue;
        }
        if (rem >= 20) {
            const Segment seg = plan(x, p);
            if (seg.length >= 20) {
                out += group(0x100000000ull + (uint64_t{seg.profile} << 24) + (uint64_t{seg.mask} << 11) + seg.length - 1);
                size_t j = 0;
                // Zero means the byte is written as itself. Substitutes are handed out in
                // ascending mask-bit order, which must match the order the decoder uses.
                char substitute[128] = {};
                for (size_t k = 0; k < RESERVED.size(); ++k)
                    if ((seg.mask >> k) & 1) substitute[static_cast<uint8_t>(RESERVED[k])] = PROFILES[seg.profile][j++];
                for (size_t i = 0; i < seg.length; ++i) {
                    const uint8_t b = x[p + i];
                    out += substitute[b] ? substitute[b] : static_cast<char>(b);
                }
                p += seg.length;
                continue;
            }
        }
        const size_t k = std::min<size_t>(rem, 4);
        uint64_t v = 0;
        // Missing bytes count as zero, and k bytes keep k + 1 digits. A lone FF becomes 0xFF000000
        // and is written "@@"; the decoder pads with the last digit and gets FF back in the top
        // byte.
        for (size_t i = 0; i < 4; ++i) v = v * 256 + (i < k ? x[p + i] : 0);
        out += group(v).substr(0, k == 4 ? 5 : k + 1);
        p += k;
    }
    return out;
}

}  // namespace quorzan::test
