// The three C exports: argument checks, the codec call, which writes its
// result into the malloc block the caller receives, and the translation of
// every failure into a status code.
//
// Nothing may unwind into a C caller. Running out of memory anywhere (the
// result block, the codec's own buffers, the widened text) is status 5. A
// broken invariant inside the codec (InternalError), or any other exception,
// means the library is in a state it was never meant to reach: the process
// ends with std::abort(), which prints nothing (unlike the default terminate
// handler).
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "check.hpp"
#include "decode.hpp"
#include "encode.hpp"
#include "latin1.hpp"
#include "quorzan.h"

static_assert(sizeof(quorzan_status) == 4, "quorzan_status is held in 32 bits");

namespace {

using quorzan::codec::InternalError;

// Runs body() and maps what it throws. std::length_error comes from a
// container asked for more than it can ever hold, which for these buffers
// means the request was too large to allocate.
template <typename Body>
quorzan_status guarded(Body body) noexcept {
    try {
        return body();
    } catch (const InternalError&) {
        std::abort();
    } catch (const std::bad_alloc&) {
        return QUORZAN_ERR_ALLOCATION;
    } catch (const std::length_error&) {
        return QUORZAN_ERR_ALLOCATION;
    } catch (...) {
        std::abort();
    }
}

constexpr const char* STATUS_TEXTS[] = {
    "ok",
    "invalid character (not in Alphabet-N)",
    "unexpected end of stream",
    "undefined signal value (FUTURE_SIGNAL_SPACE)",
    "invalid final block",
    "memory allocation failure",
    "invalid argument",
};
constexpr unsigned STATUS_COUNT = sizeof(STATUS_TEXTS) / sizeof(STATUS_TEXTS[0]);
static_assert(STATUS_COUNT == QUORZAN_ERR_INVALID_ARGUMENT + 1);

}  // namespace

extern "C" {

quorzan_status quorzan_encode(const void* data, size_t data_len, char** out, size_t* out_len) {
    if (out == nullptr || out_len == nullptr) return QUORZAN_ERR_INVALID_ARGUMENT;
    if (data == nullptr && data_len != 0) return QUORZAN_ERR_INVALID_ARGUMENT;
    return guarded([&]() -> quorzan_status {
        static constexpr uint8_t no_bytes[1] = {0};
        const auto* bytes = data != nullptr ? static_cast<const uint8_t*>(data) : no_bytes;
        // The text is written straight into the block the caller receives,
        // sized for the longest text and cut down to the text and its
        // terminator at the end.
        quorzan::codec::BigBuffer text = quorzan::codec::encode_to_block(bytes, data_len);
        const size_t n = text.size();
        text.data()[n] = '\0';
        *out = reinterpret_cast<char*>(text.release_shrunk(1));
        *out_len = n;
        return QUORZAN_OK;
    });
}

quorzan_status quorzan_decode(const char* text, size_t text_len, unsigned char** out, size_t* out_len) {
    if (out == nullptr || out_len == nullptr) return QUORZAN_ERR_INVALID_ARGUMENT;
    if (text == nullptr && text_len != 0) return QUORZAN_ERR_INVALID_ARGUMENT;
    return guarded([&]() -> quorzan_status {
        static constexpr uint8_t no_bytes[1] = {0};
        const auto* bytes = text != nullptr ? reinterpret_cast<const uint8_t*>(text) : no_bytes;
        quorzan::codec::Decoded decoded = quorzan::codec::decode_latin1(bytes, text_len);
        if (!decoded.ok) {
            QUORZAN_CHECK(decoded.error.kind <= quorzan::codec::INVALID_FINAL_BLOCK,
                          "decode error kinds are 0 to 3");
            return static_cast<quorzan_status>(decoded.error.kind + 1);
        }
        // The decoder's own block is the result, cut down to the bytes and
        // one more that is not written: the block holds no terminator.
        const size_t n = decoded.bytes.size();
        *out = decoded.bytes.release_shrunk(1);
        *out_len = n;
        return QUORZAN_OK;
    });
}

const char* quorzan_strerror(quorzan_status code) {
    const auto index = static_cast<unsigned>(code);
    return index < STATUS_COUNT ? STATUS_TEXTS[index] : "unknown status";
}

}  // extern "C"
