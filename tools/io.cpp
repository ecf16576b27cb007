#include "io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace quorzan::tool {

namespace {
constexpr size_t READ_BLOCK = size_t{1} << 20;   // bytes asked of each read(2)
constexpr size_t WRITE_BLOCK = size_t{1} << 20;  // bytes gathered per write(2)
constexpr size_t MAX_IO = size_t{1} << 30;       // keeps each call well below SSIZE_MAX
}  // namespace

int read_all(int fd, std::vector<uint8_t>& out) {
    out.clear();
    // A regular file announces its size: one allocation (plus one byte, so
    // that the read that sees the end needs no growth).
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) < std::numeric_limits<size_t>::max() / 2) {
        out.reserve(static_cast<size_t>(st.st_size) + 1);
    }
    size_t used = 0;
    for (;;) {
        if (out.size() == used) {
            // Use the reserved room first; beyond it grow geometrically, so
            // that a long stream is copied O(1) times per byte.
            out.resize(out.capacity() > used ? out.capacity() : std::max(used + READ_BLOCK, used + used / 2));
        }
        const size_t room = std::min(out.size() - used, MAX_IO);
        const ssize_t got = read(fd, out.data() + used, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            out.clear();
            return err;
        }
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    out.resize(used);
    return 0;
}

int write_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, p, std::min(n, MAX_IO));
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

int write_wrapped(int fd, std::string_view text, uint64_t columns) {
    if (text.empty()) return 0;
    if (columns == 0 || columns >= text.size()) {
        if (const int err = write_all(fd, text.data(), text.size())) return err;
        return write_all(fd, "\n", 1);
    }
    // Gather whole lines into one block per write(2); a line longer than the
    // block is written on its own.
    const size_t cols = static_cast<size_t>(columns);
    std::vector<char> block;
    block.reserve(std::min(WRITE_BLOCK, text.size() + text.size() / cols + 1));
    size_t at = 0;
    while (at < text.size()) {
        const size_t line = std::min(cols, text.size() - at);
        if (line + 1 > WRITE_BLOCK) {
            if (const int err = write_all(fd, block.data(), block.size())) return err;
            block.clear();
            if (const int err = write_all(fd, text.data() + at, line)) return err;
            if (const int err = write_all(fd, "\n", 1)) return err;
        } else {
            if (block.size() + line + 1 > WRITE_BLOCK) {
                if (const int err = write_all(fd, block.data(), block.size())) return err;
                block.clear();
            }
            block.insert(block.end(), text.data() + at, text.data() + at + line);
            block.push_back('\n');
        }
        at += line;
    }
    return write_all(fd, block.data(), block.size());
}

}  // namespace quorzan::tool
