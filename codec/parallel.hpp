// The parallel encoder: chunks encoded on worker threads and assembled into
// exactly the single-threaded encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorzan::codec {

inline constexpr uint64_t PARALLEL_MIN_BYTES = 2097152;  // shorter inputs are never split
inline constexpr uint64_t MIN_CHUNK_BYTES = 1048576;     // lower bound of the chunk size

struct ParallelEncoding {
    std::string text;     // the canonical encoding, when failure is empty
    std::string failure;  // "failed to spawn thread: ..." or "worker panicked: ..."
    uint64_t stop = 0;    // the text stands for input [0, stop)
    bool ok() const { return failure.empty(); }
};

// Requires length >= PARALLEL_MIN_BYTES and threads >= 2 (the callers check).
// Every worker has ended before it returns, on every path. Throws
// std::bad_alloc when memory runs out (also when a worker ran out).
ParallelEncoding encode_parallel(const uint8_t* input, uint64_t length, uint64_t threads);

// The canonical text from position 0 up to the first item start at or after
// `end` (or L), which is reported as `stop`: the text and stop of
// encode_range(input, length, 0, end, {}, false), computed on worker threads.
// The whole input is read as far as the choices need. For a tool that encodes
// a window of a stream and carries on from `stop`. Requires end <= length;
// any end and thread count is allowed (a short range runs on the calling
// thread).
ParallelEncoding encode_parallel_range(const uint8_t* input, uint64_t length, uint64_t end,
                                       uint64_t threads);

// Worker threads kept from one call of the range forms below to the next,
// for a caller that encodes one range after another (the windows of a
// stream): each call then hands its passes to threads already waiting
// instead of starting a thread per chunk and pass. The threads are started
// by the first call that needs them and end when the pool is destroyed; they
// hold nothing of a call once it has returned. A pool serves one call at a
// time. Without one, every call starts and ends its own threads.
class WorkerPool {
public:
    WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();  // ends and joins every thread

    struct Shared;  // what the threads and the calls share

private:
    friend struct PoolAccess;
    std::unique_ptr<Shared> shared_;
};

// The room encode_parallel_at needs for an input of `length` bytes: the
// longest text, and room above it for a chunk's text on its way to its place.
uint64_t parallel_room(uint64_t length);

struct ParallelWritten {
    uint64_t chars = 0;   // the canonical encoding's length, when failure is empty
    std::string failure;  // as ParallelEncoding's
    uint64_t stop = 0;
};

// encode_parallel with the text written at out, which has room for
// parallel_room(length) characters and may be written anywhere in it while
// the call runs: for a caller that copies the text out of its own block.
// Any length and thread count is allowed (a short input or a single chunk
// runs on the calling thread).
ParallelWritten encode_parallel_at(char* out, uint64_t room, const uint8_t* input, uint64_t length,
                                   uint64_t threads);

// encode_parallel_range with the text written at out, which has room for
// parallel_room(end) characters and may be written anywhere in it while the
// call runs: for a caller that encodes one range after another into the same
// block, whose pages then stay in place from one call to the next.
// With a pool, on its threads.
ParallelWritten encode_parallel_range_at(char* out, uint64_t room, const uint8_t* input, uint64_t length,
                                         uint64_t end, uint64_t threads, WorkerPool* pool = nullptr);

// Where encode_parallel_range_to hands its text: put(context, offset, text,
// n) receives the characters [offset, offset + n) of the text. Several
// workers call it at once, each with stretches of its own (in the order of
// the text within a worker's chunk); together the stretches cover the text
// once, without overlap. The characters are valid during the call only.
//
// read_done, when set, is called by a worker once no thread of the call
// will read the input [begin, end) again (begin < end <= the call's stop;
// the ranges of one call are disjoint): a caller that holds the
// input in a mapping can take those pages out while the other workers
// finish, instead of after the call on one thread. Nothing is reported for
// the bytes near the start of each chunk's text, which the worker before may
// still read, nor by a call that runs on the calling thread alone.
struct TextSink {
    void (*put)(void* context, uint64_t offset, const char* text, size_t n) = nullptr;
    void* context = nullptr;
    void (*read_done)(void* context, uint64_t begin, uint64_t end) = nullptr;
};

// encode_parallel_range_at with the text handed to sink by the workers that
// make it, a stretch at a time, instead of being assembled in out: for a
// caller that lays the text out itself (in lines, say) while each stretch
// is still in the cache of the thread that wrote it, on all the threads.
// out, with room for parallel_room(end) characters, is the call's work
// space; what it holds afterwards is unspecified. The result's chars is the
// text's length. On a failure the sink may have received part of the text.
// With a pool, on its threads.
ParallelWritten encode_parallel_range_to(const TextSink& sink, char* out, uint64_t room, const uint8_t* input,
                                         uint64_t length, uint64_t end, uint64_t threads,
                                         WorkerPool* pool = nullptr);

// Chunk starts for a chunk size of max(floor(L / T), min_chunk).
std::vector<uint64_t> chunk_starts(uint64_t length, uint64_t threads, uint64_t min_chunk);

}  // namespace quorzan::codec
