#include "input.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quorzan::tool {

namespace {

uint64_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

uint64_t page_floor(uint64_t offset) { return offset / page_size() * page_size(); }

uint64_t page_ceil(uint64_t offset) { return page_floor(offset + page_size() - 1); }

// Puts the pages that hold [begin, end) in the mapping (best effort: a
// kernel without the advice leaves them to be faulted in as they are read).
// The advice takes a range from a page boundary only (any other start fails
// the call): begin is one.
void populate(uint8_t* map, uint64_t begin, uint64_t end) {
    if (end > begin) (void)madvise(map + begin, static_cast<size_t>(end - begin), MADV_POPULATE_READ);
}

// Takes the pages of [begin, end) out of the mapping.
void release(uint8_t* map, uint64_t begin, uint64_t end) {
    if (end > begin) (void)madvise(map + begin, static_cast<size_t>(end - begin), MADV_DONTNEED);
}

// Maps the first n bytes of fd at an address that is a multiple of 2 MiB,
// as the file's offsets are: where the page cache holds the file in pages of
// 2 MiB (as large writes and read-ahead leave it), each is then mapped with
// one entry instead of 512, put in and taken out again at a fraction of the
// cost. Where the address space cannot be reserved, anywhere.
void* map_file(int fd, size_t n) {
    constexpr size_t ALIGN = size_t{2} << 20;
    void* const reserved =
        n > SIZE_MAX - ALIGN ? MAP_FAILED
                             : mmap(nullptr, n + ALIGN, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    const auto base = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t at = (base + ALIGN - 1) & ~uintptr_t{ALIGN - 1};
    void* const p = mmap(reinterpret_cast<void*>(at), n, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
    if (p == MAP_FAILED) {
        const int err = errno;
        munmap(reserved, n + ALIGN);
        errno = err;
        return MAP_FAILED;
    }
    // The reservation before and after the file's pages is given back.
    if (at > base) munmap(reserved, at - base);
    const uintptr_t mapped_end = at + static_cast<uintptr_t>(page_floor(n + page_size() - 1));
    if (base + n + ALIGN > mapped_end) munmap(reinterpret_cast<void*>(mapped_end), base + n + ALIGN - mapped_end);
    return p;
}

}  // namespace

MappedInput::~MappedInput() {
    join_ahead();
    if (map_ != nullptr) munmap(map_, static_cast<size_t>(map_length_));
}

int MappedInput::map_whole() {
    if (map_ != nullptr) munmap(map_, static_cast<size_t>(map_length_));
    map_ = nullptr;
    void* p = map_file(fd_, static_cast<size_t>(size_));
    if (p == MAP_FAILED) return errno;
    map_ = static_cast<uint8_t*>(p);
    map_length_ = size_;
    (void)madvise(map_, static_cast<size_t>(map_length_), MADV_SEQUENTIAL);
    ready_ = released_ = ahead_end_ = page_floor(start_);
    return 0;
}

bool MappedInput::open(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    if (sizeof(size_t) < sizeof(uint64_t) && static_cast<uint64_t>(st.st_size) > SIZE_MAX) return false;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return false;
    fd_ = fd;
    start_ = static_cast<uint64_t>(at);
    size_ = static_cast<uint64_t>(st.st_size);
    if (map_whole() != 0) {
        fd_ = -1;
        return false;
    }
    return true;
}

void MappedInput::join_ahead() {
    if (!ahead_.joinable()) return;
    ahead_.join();
    ready_ = std::max(ready_, ahead_end_);
}

int MappedInput::view(uint64_t pos, size_t n, const uint8_t*& data, size_t& got) {
    const uint64_t at = start_ + pos;
    uint64_t end = at + n;
    if (end > size_) {
        // The file may have grown since it was last looked at.
        struct stat st {};
        if (fstat(fd_, &st) != 0) return errno;
        if (static_cast<uint64_t>(st.st_size) > size_) {
            join_ahead();
            size_ = static_cast<uint64_t>(st.st_size);
            if (const int err = map_whole()) return err;
        }
        end = std::min(end, size_);
    }
    if (at >= size_) {
        got = 0;
        return 0;
    }
    if (end > ready_) {
        join_ahead();
        if (end > ready_) {
            const uint64_t upto = page_ceil(std::min(size_, std::max(end, at + window_)));
            populate(map_, std::max(ready_, page_floor(at)), upto);
            ready_ = upto;
        }
    }
    // Pages behind the view (and its overlap) are taken out of the mapping:
    // by the thread that puts in the next window's pages when there is one,
    // else here.
    const uint64_t keep = page_floor(at - std::min<uint64_t>(at, overlap_));
    if (read_ahead_ && !ahead_.joinable() && ready_ < size_ && ready_ < end + window_) {
        const uint64_t begin = ready_;
        const uint64_t release_from = released_;
        const uint64_t release_to = std::max(keep, released_);
        ahead_end_ = page_ceil(std::min(size_, begin + window_));
        try {
            ahead_ = std::thread([map = map_, begin, upto = ahead_end_, release_from, release_to] {
                release(map, release_from, release_to);
                populate(map, begin, upto);
            });
            released_ = release_to;
        } catch (const std::system_error&) {
            ahead_end_ = ready_;
        }
    }
    if (keep > released_) {
        release(map_, released_, keep);
        released_ = keep;
    }
    data = map_ + at;
    got = static_cast<size_t>(end - at);
    return 0;
}

void MappedInput::release_behind(uint64_t pos, bool own_thread) {
    join_ahead();
    const uint64_t at = start_ + pos;
    if (at >= size_) return;
    const uint64_t upto = page_ceil(std::min(size_, at + window_));
    const uint64_t release_from = released_;
    const uint64_t release_to = std::max(released_, page_floor(at - std::min<uint64_t>(at, overlap_)));
    released_ = release_to;
    if (own_thread) {
        try {
            ahead_ = std::thread([map = map_, release_from, release_to] { release(map, release_from, release_to); });
            ahead_end_ = std::max(ready_, upto);
            return;
        } catch (const std::system_error&) {
            // Here, then.
        }
    }
    release(map_, release_from, release_to);
    ready_ = std::max(ready_, upto);
}

void MappedInput::release_read(uint64_t begin, uint64_t end) const {
    release(map_, page_ceil(start_ + begin), page_floor(std::min(size_, start_ + end)));
}

void MappedInput::seek_to(uint64_t pos) const {
    if (fd_ >= 0) (void)lseek(fd_, static_cast<off_t>(start_ + pos), SEEK_SET);
}

}  // namespace quorzan::tool
