#include "input.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quorzan::tool {

namespace {

uint64_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

}  // namespace

MappedInput::~MappedInput() {
    join_ahead();
    unmap(current_);
    unmap(next_);
}

void MappedInput::unmap(Map& m) {
    if (m.data != nullptr) munmap(m.data, m.length);
    m = {};
}

MappedInput::Map MappedInput::map_range(int fd, uint64_t begin, uint64_t end) {
    Map m;
    const uint64_t page = page_size();
    m.offset = begin / page * page;
    m.length = static_cast<size_t>(end - m.offset);
    void* p = mmap(nullptr, m.length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(m.offset));
    if (p == MAP_FAILED) {
        m.err = errno;
        m.length = 0;
        return m;
    }
    m.data = static_cast<uint8_t*>(p);
    return m;
}

bool MappedInput::open(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return false;
    fd_ = fd;
    start_ = static_cast<uint64_t>(at);
    size_ = static_cast<uint64_t>(st.st_size);
    // A file system that cannot map files says so at the first mapping.
    const uint8_t* data = nullptr;
    size_t got = 0;
    if (start_ < size_ && view(0, std::min<uint64_t>(window_, size_ - start_), data, got) != 0) {
        fd_ = -1;
        return false;
    }
    return true;
}

void MappedInput::join_ahead() {
    if (ahead_.joinable()) ahead_.join();
}

void MappedInput::start_ahead() {
    const uint64_t current_end = current_.offset + current_.length;
    if (!read_ahead_ || current_end >= size_ || next_.holds(current_end, current_end)) return;
    const uint64_t begin = current_end - std::min<uint64_t>(overlap_, current_end - current_.offset);
    const uint64_t end = std::min<uint64_t>(size_, current_end + window_);
    unmap(next_);
    try {
        ahead_ = std::thread([this, begin, end] { next_ = map_range(fd_, begin, end); });
    } catch (const std::system_error&) {
        // No thread: the next window is mapped when it is needed.
    }
}

int MappedInput::view(uint64_t pos, size_t n, const uint8_t*& data, size_t& got) {
    const uint64_t at = start_ + pos;
    if (!current_.holds(at, at + n)) {
        join_ahead();
        if (!next_.holds(at, at + n)) {
            // The view reaches beyond the windows mapped: the end of the file,
            // unless it has grown since it was last looked at.
            struct stat st {};
            if (fstat(fd_, &st) != 0) return errno;
            size_ = std::max<uint64_t>(size_, static_cast<uint64_t>(st.st_size));
        }
        if (at >= size_) {
            got = 0;
            return 0;
        }
        const uint64_t end = std::min<uint64_t>(size_, at + n);
        if (!current_.holds(at, end)) {
            unmap(current_);
            if (next_.holds(at, end)) {
                std::swap(current_, next_);
            } else {
                unmap(next_);
                current_ = map_range(fd_, at, std::min<uint64_t>(size_, std::max<uint64_t>(at + window_, end)));
                if (current_.data == nullptr) return current_.err;
            }
            start_ahead();
        }
    }
    data = current_.data + (at - current_.offset);
    got = static_cast<size_t>(std::min<uint64_t>(n, current_.offset + current_.length - at));
    return 0;
}

void MappedInput::seek_to(uint64_t pos) const {
    if (fd_ >= 0) (void)lseek(fd_, static_cast<off_t>(start_ + pos), SEEK_SET);
}

}  // namespace quorzan::tool
