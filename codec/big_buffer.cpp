#include "big_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace quorzan::codec {

namespace {

// n rounded up to whole huge pages; bad_alloc when that does not fit.
size_t huge_page_multiple(size_t n) {
    if (n > SIZE_MAX - HUGE_PAGE_BYTES) throw std::bad_alloc();
    return (n + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
}

// A fresh block of at least n bytes: a large one aligned, whole and advised;
// a small one as malloc gives it. Returns the bytes obtained.
uint8_t* allocate(size_t n, size_t& obtained) {
    if (n >= HUGE_PAGE_BYTES) {
        const size_t whole = huge_page_multiple(n);
        void* p = nullptr;
        if (posix_memalign(&p, HUGE_PAGE_BYTES, whole) != 0 || p == nullptr) throw std::bad_alloc();
        advise_huge_pages(p, whole);
        obtained = whole;
        return static_cast<uint8_t*>(p);
    }
    void* p = std::malloc(n > 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    obtained = n > 0 ? n : 1;
    return static_cast<uint8_t*>(p);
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
    if (capacity >= HUGE_PAGE_BYTES && capacity_ < HUGE_PAGE_BYTES) {
        // A small block becomes a large one: a fresh aligned block, into
        // which the little written so far is copied.
        size_t obtained = 0;
        uint8_t* fresh = allocate(capacity, obtained);
        if (size_ > 0) std::memcpy(fresh, data_, size_);
        std::free(data_);
        data_ = fresh;
        capacity_ = obtained;
        return;
    }
    // realloc keeps the contents and, for a block the allocator mapped by
    // itself, moves pages instead of bytes; it does not keep the alignment,
    // so the new block's whole 2 MiB windows are advised again.
    const size_t target = capacity >= HUGE_PAGE_BYTES ? huge_page_multiple(capacity) : capacity;
    void* p = std::realloc(data_, target);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    capacity_ = target;
    if (target >= HUGE_PAGE_BYTES) advise_huge_pages(data_, target);
}

uint8_t* BigBuffer::release_shrunk(size_t extra) {
    const size_t want = size_ > SIZE_MAX - extra ? SIZE_MAX : size_ + extra;
    const size_t n = want > 0 ? want : 1;
    if (data_ == nullptr) {
        reserve(n);
    } else if (n > capacity_) {
        reserve(n);
    } else if (n < capacity_) {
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

}  // namespace quorzan::codec
