// A regular file read through a memory mapping: the bytes are read where the
// page cache holds them, without the copy that read(2) makes (on the
// machines measured, that copy took about as long as decoding the bytes).
// The file is mapped once; its pages are put in the mapping a window at a
// time, all at once rather than by a fault every few pages, and taken out
// again once read past, so the pages mapped stay bounded (two windows at
// most) whatever the file's size. The mapping itself is not changed
// while other threads run, which would stall them.
//
// A file that grows while it is read is read to its new end, as read(2)
// would; one that is cut short while it is read ends the process with
// SIGBUS, as for every program that maps files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

namespace quorzan::tool {

class MappedInput {
public:
    // window: the bytes mapped at a time (whole pages are added around it).
    // overlap: how far before the end of one view the next may begin.
    // read_ahead: the next window is mapped on a thread of its own while the
    // current one is read.
    MappedInput(size_t window, size_t overlap, bool read_ahead)
        : window_(window), overlap_(overlap), read_ahead_(read_ahead) {}
    MappedInput(const MappedInput&) = delete;
    MappedInput& operator=(const MappedInput&) = delete;
    ~MappedInput();

    // True when fd is a regular file of known size that can be mapped: the
    // input is then its bytes from the descriptor's offset on.
    bool open(int fd);

    // Points data at the input bytes [pos, pos + n), or fewer at the input's
    // end (got = 0 there); n is at most the window. Returns 0 or an errno.
    int view(uint64_t pos, size_t n, const uint8_t*& data, size_t& got);

    // Takes out the pages behind pos and its overlap, on a thread of its own
    // when own_thread is set (or here, when none can start), and leaves the
    // pages of the window from pos on to be faulted in by whoever reads them:
    // for a reader that knows where its next view begins while it still has
    // work to do that does not read the mapping, and whose view is read by
    // several threads at once. Faulted in by two threads at once, 1 GiB of
    // pages cost those threads 0.06 s (measured on two processors), where
    // putting them in beforehand took one thread 0.10 s while the other
    // waited. The next view waits for the thread. Without own_thread, for a
    // reader whose threads took out most of those pages already
    // (release_read): the few left cost less than starting a thread.
    void release_behind(uint64_t pos, bool own_thread);

    // Takes out of the mapping the pages that lie wholly inside the input
    // [begin, end), which nobody reads again, from any thread, while views of
    // other parts are read: for the threads that read a view in parts, each
    // as it is done with its own. The pages behind the next view are taken
    // out again by view and release_behind (those already out cost a walk
    // over their page table entries only).
    void release_read(uint64_t begin, uint64_t end) const;

    // Moves the descriptor's offset to just after the first pos bytes of the
    // input, for a reader that carries on with read(2), or for the caller
    // who shares the descriptor (standard input).
    void seek_to(uint64_t pos) const;

private:
    int map_whole();
    void join_ahead();

    size_t window_;
    size_t overlap_;
    bool read_ahead_;
    int fd_ = -1;
    uint64_t start_ = 0;  // file offset of the input's first byte
    uint64_t size_ = 0;   // file size, as last seen
    uint8_t* map_ = nullptr;
    uint64_t map_length_ = 0;  // the file's first map_length_ bytes are mapped
    uint64_t ready_ = 0;       // pages below this page boundary have been put in
    uint64_t released_ = 0;    // pages below this offset have been taken out
    uint64_t ahead_end_ = 0;   // the thread puts in pages up to here
    std::thread ahead_;
};

}  // namespace quorzan::tool
