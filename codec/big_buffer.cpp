#include "big_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quorzan::codec {

namespace {

// A fresh block of at least n bytes, from plain malloc; a large one is
// advised for huge pages (its whole 2 MiB windows) before anything touches
// it. Plain malloc, not a 2 MiB-aligned allocation, for two reasons. glibc
// raises its mapping threshold to the size of a large block once it is
// freed, so that the next block of that size comes from the heap, already in
// memory; an aligned request is larger than the chunk it leaves behind, so
// it never gets there and every call would map and clear a fresh region. And
// on the heap an aligned request may not fit the space earlier blocks left
// free, so that the heap would grow by a block on every call. The part
// before the first and after the last 2 MiB boundary stays in 4 KiB pages:
// at most 2 MiB of them, on a fresh block only. Returns the bytes obtained.
uint8_t* allocate(size_t n, size_t& obtained) {
    void* p = std::malloc(n > 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    obtained = n > 0 ? n : 1;
    if (n >= HUGE_PAGE_BYTES) advise_huge_pages(p, n);
    return static_cast<uint8_t*>(p);
}

// Copies n bytes from a block that is about to be freed, giving the source's
// whole pages back to the system a stretch at a time as they are copied, so
// that the two blocks never hold the copy twice in memory. The source is in
// use by us until it is freed, so the allocator keeps nothing inside it.
void copy_releasing_source(uint8_t* to, uint8_t* from, size_t n) {
    constexpr size_t STRETCH = HUGE_PAGE_BYTES;
    constexpr uintptr_t PAGE = 4096;
    uintptr_t released = (reinterpret_cast<uintptr_t>(from) + PAGE - 1) & ~(PAGE - 1);
    for (size_t done = 0; done < n;) {
        const size_t step = n - done < STRETCH ? n - done : STRETCH;
        std::memcpy(to + done, from + done, step);
        done += step;
#if defined(MADV_DONTNEED)
        const uintptr_t upto = (reinterpret_cast<uintptr_t>(from) + done) & ~(PAGE - 1);
        if (upto > released) {
            (void)madvise(reinterpret_cast<void*>(released), upto - released, MADV_DONTNEED);
            released = upto;
        }
#endif
    }
}

}  // namespace

void advise_huge_pages(void* data, size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
    const auto first = reinterpret_cast<uintptr_t>(data);
    if (size < HUGE_PAGE_BYTES || first > UINTPTR_MAX - size) return;
    const uintptr_t start = (first + HUGE_PAGE_BYTES - 1) & ~uintptr_t{HUGE_PAGE_BYTES - 1};
    const uintptr_t stop = (first + size) & ~uintptr_t{HUGE_PAGE_BYTES - 1};
    // Advice: where the kernel declines it, the pages are ordinary ones.
    if (stop > start) (void)madvise(reinterpret_cast<void*>(start), stop - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

BigBuffer::BigBuffer(size_t capacity) { data_ = allocate(capacity, capacity_); }

BigBuffer::BigBuffer(BigBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

BigBuffer& BigBuffer::operator=(BigBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

BigBuffer::~BigBuffer() { std::free(data_); }

void BigBuffer::set_size(size_t size) { size_ = size <= capacity_ ? size : capacity_; }

void BigBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    if (data_ == nullptr) {
        data_ = allocate(capacity, capacity_);
        return;
    }
    if (capacity >= HUGE_PAGE_BYTES) {
        // A fresh block, into which the bytes written so far are
        // copied. realloc cannot move the pages of a block advised for huge
        // pages (the advice splits the allocator's mapping, and mremap
        // refuses a range across mappings), so glibc's realloc would copy
        // into fresh small pages, a fault per 4 KiB, with both blocks whole
        // in memory at the peak.
        size_t obtained = 0;
        uint8_t* fresh = allocate(capacity, obtained);
        if (size_ >= HUGE_PAGE_BYTES) {
            copy_releasing_source(fresh, data_, size_);
        } else if (size_ > 0) {
            std::memcpy(fresh, data_, size_);
        }
        std::free(data_);
        data_ = fresh;
        capacity_ = obtained;
        return;
    }
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    capacity_ = capacity;
}

uint8_t* BigBuffer::release_shrunk(size_t extra) {
    const size_t want = size_ > SIZE_MAX - extra ? SIZE_MAX : size_ + extra;
    const size_t n = want > 0 ? want : 1;
    if (data_ == nullptr) {
        reserve(n);
    } else if (n > capacity_) {
        reserve(n);
    } else if (capacity_ - n > capacity_ / 8) {
        // A block with an eighth or less to spare is handed over as it is:
        // its spare room is not written, so in a fresh block it is address
        // space, not memory. Kept whole, it is what the caller frees, and glibc sizes
        // its mapping threshold by the blocks freed: the next call's block
        // of the same size then comes from the heap, warm, where a block cut
        // down would leave the next request above the threshold and mapped
        // afresh.
        if (void* p = std::realloc(data_, n)) {
            data_ = static_cast<uint8_t*>(p);
            capacity_ = n;
        }
    }
    uint8_t* block = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return block;
}

void fault_in_ahead(void* data, size_t size) noexcept {
#if defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t PAGE = 4096;
    const auto first = reinterpret_cast<uintptr_t>(data);
    if (first > UINTPTR_MAX - size) return;
    const uintptr_t start = (first + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t stop = (first + size) & ~(PAGE - 1);
    for (uintptr_t at = start; at < stop;) {
        const uintptr_t next = std::min<uintptr_t>(stop, (at + HUGE_PAGE_BYTES) & ~uintptr_t{HUGE_PAGE_BYTES - 1});
        unsigned char resident = 0;
        if (mincore(reinterpret_cast<void*>(at), PAGE, &resident) != 0 || (resident & 1) == 0)
            (void)madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE);
        at = next;
    }
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace quorzan::codec
