/*
 * Loops over write() until the whole buffer is out, moving on by the count each call accepts, and
 * hands back errno from the first failure other than an interrupt.
 */
#include "io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorzan::tool {

namespace {
constexpr size_t MAX_IO = size_t{1} << 30;  // keeps each call well below SSIZE_MAX
}  // namespace

int write_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, p, std::min(n, MAX_IO));
        if (put < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

}  // namespace quorzan::tool
