// Property: the command-line tool's streaming gives what the codec gives for
// the whole input at once. Window and read sizes come from the input's first
// bytes, so the fuzzer steers where the window boundaries fall.
//  - Encoding: the streamed text is the whole input's encoding.
//  - Decoding that text, with whitespace put in where the input says: the
//    input's bytes.
//  - Decoding the input itself taken as text: the whole decode's bytes, or
//    its error (kind, character, offset) as the tool reads the input (UTF-8
//    when it is UTF-8, else Latin-1).
//  - Checking: an encoding with whitespace put in is canonical; the input
//    taken as text is canonical exactly when its characters other than
//    whitespace are the whole encoding of the bytes it decodes to, else the
//    first difference is the offset of the first character that differs (or
//    the input's length); a malformed input gives the decode's error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "fuzz_check.hpp"
#include "latin1.hpp"
#include "limits.hpp"
#include "output.hpp"
#include "stream.hpp"
#include "utf8.hpp"

namespace {

using namespace quorzan;

// An in-memory file holding the bytes, positioned at its start.
int memory_file(const void* data, size_t n) {
    const int fd = memfd_create("quorzan-fuzz", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "memfd_create failed");
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t put = write(fd, p + done, n - done);
        FUZZ_CHECK(put > 0, "write to a memory file failed");
        done += static_cast<size_t>(put);
    }
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    return fd;
}

std::string contents(int fd) {
    std::string s;
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(got));
    return s;
}

struct Streamed {
    tool::StreamResult result;
    std::string output;
};

Streamed stream(const void* input, size_t n, bool decode, const tool::StreamLimits& limits) {
    const int in = memory_file(input, n);
    const int out_fd = memory_file(nullptr, 0);
    Streamed s;
    {
        tool::Output out;
        out.open_stream(out_fd, 0);
        if (decode) {
            s.result = tool::decode_stream(in, out, limits);
        } else {
            tool::WrappedText text(out, 0);
            // Two threads and more take the pages behind each window out
            // of the mapping on a thread of their own.
            s.result = tool::encode_stream(in, text, 1 + n % 3, limits);
            if (s.result.status == tool::StreamResult::Status::ok)
                FUZZ_CHECK(text.finish() == 0, "writing failed");
        }
        if (s.result.status == tool::StreamResult::Status::ok) FUZZ_CHECK(out.finish() == 0, "writing failed");
    }
    s.output = contents(out_fd);
    close(in);
    close(out_fd);
    return s;
}

tool::StreamResult check(const void* input, size_t n, const tool::StreamLimits& limits) {
    const int in = memory_file(input, n);
    // Two threads and more read the next window of the mapping ahead.
    const tool::StreamResult r = tool::check_stream(in, limits, 1 + n % 3);
    close(in);
    return r;
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The input taken as text, decoded and checked as a stream: the whole
// decode's bytes or its error (kind, character, offset) as the tool reads the
// input (UTF-8 when it is UTF-8, else Latin-1); canonical exactly when its
// characters other than whitespace are the whole encoding of the bytes it
// decodes to, else the first difference is the offset of the first character
// that differs (or the input's length); a malformed input gives the decode's
// error.
void check_taken_as_text(const uint8_t* text, size_t n, const tool::StreamLimits& limits) {
    using Status = tool::StreamResult::Status;
    const codec::Decoded reference =
        tool::is_utf8(text, n) ? codec::decode_text(text, n) : codec::decode_latin1(text, n);
    const Streamed decoded = stream(text, n, true, limits);
    if (reference.ok) {
        FUZZ_CHECK(decoded.result.status == Status::ok, "streamed decoding fails where the whole succeeds");
        FUZZ_CHECK(decoded.output.size() == reference.bytes.size() &&
                       (reference.bytes.empty() ||
                        std::memcmp(decoded.output.data(), reference.bytes.data(), reference.bytes.size()) == 0),
                   "streamed decoding gives other bytes than the whole");
    } else {
        FUZZ_CHECK(decoded.result.status == Status::decode_error, "streamed decoding succeeds where the whole fails");
        const codec::DecodeError& e = decoded.result.error;
        FUZZ_CHECK(e.kind == reference.error.kind && e.character == reference.error.character &&
                       e.number == reference.error.number,
                   "streamed error differs from the whole");
    }

    const tool::StreamResult checked = check(text, n, limits);
    if (!reference.ok) {
        FUZZ_CHECK(checked.status == Status::decode_error, "a malformed text passes the check");
        FUZZ_CHECK(checked.error.kind == reference.error.kind && checked.error.character == reference.error.character &&
                       checked.error.number == reference.error.number,
                   "the check's error differs from the whole decode's");
    } else {
        const std::string canonical = codec::encode(reference.bytes.data(), reference.bytes.size());
        size_t k = 0;  // characters of the input equal to the canonical text's
        size_t at = 0;  // input offset of the first character that differs
        while (at < n && (is_space(text[at]) || (k < canonical.size() && static_cast<uint8_t>(canonical[k]) == text[at]))) {
            if (!is_space(text[at])) ++k;
            ++at;
        }
        if (at == n && k == canonical.size()) {
            FUZZ_CHECK(checked.status == Status::ok, "a canonical text fails the check");
        } else {
            FUZZ_CHECK(checked.status == Status::not_canonical, "a text that is not canonical passes the check");
            FUZZ_CHECK(checked.difference == at, "the check's first difference is elsewhere");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Status = tool::StreamResult::Status;
    const uint64_t knob = size >= 2 ? uint64_t{data[0]} | uint64_t{data[1]} << 8 : 0;
    const tool::StreamLimits limits{4097 + knob % 4099, 1 + knob % 67, 2048 + knob % 2053, 0};

    const std::string whole = codec::encode(data, size);
    const Streamed encoded = stream(data, size, false, limits);
    FUZZ_CHECK(encoded.result.status == Status::ok, "streamed encoding failed");
    FUZZ_CHECK(encoded.output == (whole.empty() ? whole : whole + "\n"), "streamed text differs from the whole");

    std::string spaced;
    for (size_t i = 0; i < whole.size(); ++i) {
        spaced += whole[i];
        const uint8_t b = data[i % size];
        if (b < 8) spaced += " \r\n\t"[b & 3];
    }
    const Streamed back = stream(spaced.data(), spaced.size(), true, limits);
    FUZZ_CHECK(back.result.status == Status::ok, "streamed decoding of an encoding failed");
    FUZZ_CHECK(back.output.size() == size && (size == 0 || std::memcmp(back.output.data(), data, size) == 0),
               "streamed decoding gives other bytes");

    FUZZ_CHECK(check(spaced.data(), spaced.size(), limits).status == Status::ok, "an encoding is not canonical");
    check_taken_as_text(data, size, limits);

    // The same in lines of one width, LF or CR LF, as stored texts are: the
    // input, and the encoding with one of its bytes changed (by the input's
    // last byte, at a place the input's first bytes choose).
    const size_t width = 16 + knob % 61;
    const char* const eol = knob & 0x8000 ? "\r\n" : "\n";
    const auto in_lines = [&](const char* text, size_t n) {
        std::string lines;
        for (size_t i = 0; i < n; i += width) lines.append(text + i, std::min(width, n - i)).append(eol);
        return lines;
    };
    // Reads of up to 4 KiB: many lines to a read.
    tool::StreamLimits line_limits = limits;
    line_limits.decode_read = 1 + knob % 4099;
    const std::string lines = in_lines(reinterpret_cast<const char*>(data), size);
    check_taken_as_text(reinterpret_cast<const uint8_t*>(lines.data()), lines.size(), line_limits);
    std::string damaged = in_lines(whole.data(), whole.size());
    if (!damaged.empty()) damaged[knob * 7919 % damaged.size()] = static_cast<char>(data[size - 1]);
    check_taken_as_text(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size(), line_limits);
    return 0;
}
