// Strict UTF-8 validation: the decoder reads its text as UTF-8 and relies on
// it being well formed (no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence). The input may arrive in pieces: a
// sequence may straddle two of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "latin1.hpp"

namespace quorzan::tool {

class Utf8State {
public:
    void feed(const uint8_t* p, size_t n) {
        if (!ok_) return;
        if (need_ == 0 && codec::is_ascii(p, n)) return;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            if (need_ > 0) {
                if (b < lo_ || b > hi_) {
                    ok_ = false;
                    return;
                }
                lo_ = 0x80;  // the allowed range of the second byte
                hi_ = 0xBF;
                --need_;
                ++have_;
                continue;
            }
            if (b < 0x80) continue;
            have_ = 1;
            if (b >= 0xC2 && b <= 0xDF) {
                need_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need_ = 2;
                if (b == 0xE0) lo_ = 0xA0;  // overlong
                if (b == 0xED) hi_ = 0x9F;  // surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                need_ = 3;
                if (b == 0xF0) lo_ = 0x90;  // overlong
                if (b == 0xF4) hi_ = 0x8F;  // above U+10FFFF
            } else {
                ok_ = false;
                return;
            }
        }
    }

    // True when everything fed so far is UTF-8 or the start of it.
    bool valid_so_far() const { return ok_; }

    // True when everything fed so far is UTF-8 and ends on a whole character.
    bool valid_at_end() const { return ok_ && need_ == 0; }

    // While everything fed so far is UTF-8, the bytes at its end that start a
    // character not yet complete (0 to 3); else 0.
    size_t cut_bytes() const { return ok_ && need_ > 0 ? have_ : 0; }

private:
    bool ok_ = true;
    unsigned need_ = 0;  // continuation bytes still to come
    unsigned have_ = 0;  // bytes of the last character seen so far
    uint8_t lo_ = 0x80, hi_ = 0xBF;
};

inline bool is_utf8(const uint8_t* p, size_t n) {
    Utf8State s;
    s.feed(p, n);
    return s.valid_at_end();
}

}  // namespace quorzan::tool
