// Output writing on file descriptors, with errno results instead of
// exceptions.
#pragma once

#include <cstddef>

namespace quorzan::tool {

// Writes n bytes, retrying short writes. Returns 0 or an errno.
int write_all(int fd, const void* data, size_t n);

}  // namespace quorzan::tool
