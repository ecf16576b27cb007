// A regular file read through a memory mapping, a window at a time: the
// bytes are read where the page cache holds them, without the copy that
// read(2) makes (on the machines measured, that copy took about as long as
// decoding the bytes). Each window is mapped with its pages filled in at
// once, rather than by a fault per few pages as the reading goes. At most
// two windows are mapped at a time (the current one and the next, when it is
// prepared ahead), so the pages mapped stay bounded whatever the file's size.
//
// A file that grows while it is read is read to its new end, as read(2)
// would; one that is cut short while a window of it is mapped ends the
// process with SIGBUS, as for every program that maps files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

namespace quorzan::tool {

class MappedInput {
public:
    // window: the bytes mapped at a time (whole pages are added around it).
    // overlap: how far before the end of a window the next view may begin.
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

    // Moves the descriptor's offset to just after the first pos bytes of the
    // input, for a reader that carries on with read(2), or for the caller
    // who shares the descriptor (standard input).
    void seek_to(uint64_t pos) const;

private:
    struct Map {
        uint8_t* data = nullptr;
        size_t length = 0;
        uint64_t offset = 0;  // file offset of data[0]
        int err = 0;          // why the mapping failed, when data is null
        bool holds(uint64_t begin, uint64_t end) const {
            return data != nullptr && begin >= offset && end <= offset + length;
        }
    };
    static Map map_range(int fd, uint64_t begin, uint64_t end);
    static void unmap(Map& m);
    void join_ahead();
    void start_ahead();

    size_t window_;
    size_t overlap_;
    bool read_ahead_;
    int fd_ = -1;
    uint64_t start_ = 0;  // file offset of the input's first byte
    uint64_t size_ = 0;   // file size, as last seen
    Map current_;
    Map next_;
    std::thread ahead_;
};

}  // namespace quorzan::tool
