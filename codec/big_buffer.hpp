// The codec's full-size buffers: a byte block from the C library's allocator
// that can be handed to a C caller as it stands.
//
// The first write to a fresh 4 KiB page costs far more than the bytes written
// to it, and a full-size result is a few thousand such pages. A block of
// 2 MiB or more is therefore advised for transparent huge pages (the whole
// 2 MiB windows inside it) before it is written, so that filling a fresh one
// costs about what a memset of warm memory costs; a block the allocator hands
// out again is warm already. Every block comes from the malloc family
// (malloc, realloc) and never from a raw mapping, so that a caller can
// release it with free() and every allocation passes through the allocator a
// program (or a test that makes allocations fail) sees. Running out of memory
// throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorzan::codec {

inline constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// Advises the whole 2 MiB windows inside [data, data + size) for transparent
// huge pages. Advice only: it never fails and changes no byte. Used for the
// codec's own blocks and for storage a binding lends the codec.
void advise_huge_pages(void* data, size_t size) noexcept;

// An owned block of `capacity()` bytes of which the first `size()` are the
// result. Moves, never copies.
class BigBuffer {
public:
    BigBuffer() = default;
    // A block with room for at least `capacity` bytes (one byte at least);
    // size() is 0.
    explicit BigBuffer(size_t capacity);
    BigBuffer(const BigBuffer&) = delete;
    BigBuffer& operator=(const BigBuffer&) = delete;
    BigBuffer(BigBuffer&& other) noexcept;
    BigBuffer& operator=(BigBuffer&& other) noexcept;
    ~BigBuffer();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }

    // Sets the length of the result; at most capacity().
    void set_size(size_t size);

    // Makes room for at least `capacity` bytes, keeping the first size()
    // bytes; the bytes past size() are not kept.
    void reserve(size_t capacity);

    // Hands the block over with room for at least max(size() + extra, 1)
    // bytes: the caller frees it with free(). The unused room is given back
    // (realloc, in place) when it is more than an eighth of the block. A
    // shrink the allocator refuses leaves the block as it was, which is still
    // a valid result. The buffer is empty afterwards.
    uint8_t* release_shrunk(size_t extra);

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Faults in the whole pages of [data, data + size) for writing, a 2 MiB
// stretch at a time, skipping the stretches whose first page is in memory
// already (a warm block: asking the kernel would cost a walk over 512
// page-table entries per 2 MiB of small pages). Changes no byte. For memory
// that several threads are about to write: on some virtual machines a first
// touch while another processor of the machine is busy costs many times what
// it costs while the others wait (two encoding workers writing 80 MB of
// fresh text took 440 to 570 ms here, one thread 70 ms), so the caller
// faults it in first, alone. Advice only: where the kernel cannot (before
// Linux 5.14), the writes fault as they go.
void fault_in_ahead(void* data, size_t size) noexcept;

}  // namespace quorzan::codec
