// Whole-input reading and output writing on file descriptors, with errno
// results instead of exceptions (except std::bad_alloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorzan::tool {

// Reads fd to its end with read(2) in large blocks. Returns 0 or an errno.
int read_all(int fd, std::vector<uint8_t>& out);

// Writes n bytes, retrying short writes. Returns 0 or an errno.
int write_all(int fd, const void* data, size_t n);

// Writes text in lines of `columns` characters (0: one line), each ending
// with a line feed; empty text writes nothing. Returns 0 or an errno.
int write_wrapped(int fd, std::string_view text, uint64_t columns);

}  // namespace quorzan::tool
