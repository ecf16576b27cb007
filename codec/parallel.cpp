// The parallel encoder: speculative chunk encodings stitched into the
// canonical text.
//
// The input is cut into chunks of N bytes without regard to groups or items,
// and each chunk is encoded by its own worker as if an encoding began at the
// chunk start. The encoder's choice at an item start depends only on the
// input from there to the end, so once the canonical walk and a worker's walk
// reach the same item start their texts agree from there on. Workers of
// chunks after the first record the decision points they pass (position and
// text offset) over the first MiB of their chunk. After all workers are
// joined, the calling thread walks the chunks in order, keeping U, the input
// position up to which the output holds the canonical text:
//
//  - a worker that stopped at or before U adds nothing;
//  - when U is one of the worker's decision points, the worker's text from
//    that point's offset is canonical and is appended;
//  - otherwise the calling thread encodes from U itself, stopping at the first
//    decision point the worker also recorded (or where the worker stopped),
//    and keeps the worker's text from there.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "parallel.hpp"
#include "parallel_internal.hpp"

namespace quorzan::codec {

namespace {

constexpr size_t WORKER_STACK_BYTES = size_t{2} << 20;

// The output is reserved once for L + floor(L / 4) + 16 characters.
size_t output_room(uint64_t length) { return static_cast<size_t>(length + length / 4 + 16); }

// The calling thread encodes a gap in stretches that double up to 4 MiB.
constexpr uint64_t GAP_MAX_STRETCH = uint64_t{1} << 22;

enum class Outcome : uint8_t { done, out_of_memory, failed };

// One chunk: what the worker reads, and what it hands back at the join.
struct WorkerTask {
    const uint8_t* input = nullptr;
    uint64_t length = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    bool record = false;
    uint64_t record_span = 0;  // decision points recorded in [start, start + record_span)
    // Text buffers, reserved by the calling thread: chunk 0's with room for
    // the whole output; a later chunk's for its recorded first part (head)
    // and for the rest.
    std::string buffer;
    std::string head_buffer;
    bool inject_fault = false;
    detail::WorkerFault fault = detail::WorkerFault::internal_error;

    RangeEncoding result;  // text and checkpoints up to the end of the recorded part
    std::string rest;      // the text after the recorded part; result.stop is the chunk's stop
    Outcome outcome = Outcome::done;
    std::string failure;  // what the escaping exception said, when failed
};

struct ForeignFault {};

void throw_fault(detail::WorkerFault fault) {
    switch (fault) {
        case detail::WorkerFault::internal_error:
            throw InternalError("injected worker fault");
        case detail::WorkerFault::out_of_memory:
            throw std::bad_alloc();
        case detail::WorkerFault::foreign:
            throw ForeignFault{};
    }
}

// A worker's encoding of its chunk. Decision points are recorded only over the
// first record_span bytes: the calling thread meets a worker's walk within a
// few items of the chunk start in practice, and input dense in signals (a tail
// signal every five bytes, say) would otherwise give a 16-byte checkpoint per
// five input bytes over the whole chunk. The rest of the chunk is a second call
// from where the first stopped, an item start of the walk (a decision point or
// a group boundary inside a data run), so the two texts together are exactly
// the text of one call over the chunk.
void encode_chunk(WorkerTask& task) {
    if (!task.record || task.end - task.start <= task.record_span) {
        task.result = detail::encode_range_into(std::move(task.buffer), task.input, task.length, task.start,
                                                task.end, task.record);
        return;
    }
    task.result = detail::encode_range_into(std::move(task.head_buffer), task.input, task.length, task.start,
                                            task.start + task.record_span, true);
    if (task.result.stop < task.end) {
        RangeEncoding rest = detail::encode_range_into(std::move(task.buffer), task.input, task.length,
                                                       task.result.stop, task.end, false);
        task.rest = std::move(rest.text);
        task.result.stop = rest.stop;
    }
}

// The thread body. Nothing may unwind out of a thread, so every exception is
// caught here and turned into the task's outcome.
void* run_worker(void* arg) noexcept {
    auto& task = *static_cast<WorkerTask*>(arg);
    try {
        encode_chunk(task);
        if (task.inject_fault) throw_fault(task.fault);
    } catch (const std::bad_alloc&) {
        task.result = RangeEncoding{};
        task.rest = std::string();
        task.outcome = Outcome::out_of_memory;
    } catch (const std::exception& e) {
        task.result = RangeEncoding{};
        task.rest = std::string();
        task.outcome = Outcome::failed;
        try {
            task.failure = e.what();
        } catch (...) {  // no memory left even for the message
            task.outcome = Outcome::out_of_memory;
        }
    } catch (...) {
        task.result = RangeEncoding{};
        task.rest = std::string();
        task.outcome = Outcome::failed;
        task.failure.clear();  // reported without a message; clearing allocates nothing
    }
    return nullptr;
}

// The started workers. Its destructor joins every worker not yet joined, so no
// path out of encode_parallel (a failure result or an exception) leaves a
// thread running over the caller's input.
class WorkerThreads {
public:
    explicit WorkerThreads(size_t count) { handles_.reserve(count); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { join_all(); }

    // Returns 0 or the error number of the failed creation.
    int start(WorkerTask& task, const pthread_attr_t* attr) {
        pthread_t handle;
        const int err = pthread_create(&handle, attr, run_worker, &task);
        if (err == 0) handles_.push_back(handle);  // capacity reserved: cannot throw
        return err;
    }

    // Joins in chunk order, i.e. in the order of start.
    void join_all() noexcept {
        for (; joined_ < handles_.size(); ++joined_) pthread_join(handles_[joined_], nullptr);
    }

private:
    std::vector<pthread_t> handles_;
    size_t joined_ = 0;
};

// GNU strerror_r returns the text, XSI strerror_r fills the buffer; take both.
[[maybe_unused]] const char* error_text(int, const char* buffer) { return buffer; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

std::string spawn_failure(int err) {
    char buffer[128] = {};
    const char* text = error_text(strerror_r(err, buffer, sizeof buffer), buffer);
    return "failed to spawn thread: " + std::string(text) + " (os error " + std::to_string(err) +
           ")";
}

std::string worker_failure(const std::string& message) {
    return "worker panicked: " + (message.empty() ? std::string("unknown exception") : message);
}

// The checkpoint of a worker at exactly `position`, if it recorded one.
const Checkpoint* find_checkpoint(const std::vector<Checkpoint>& checkpoints, uint64_t position) {
    const auto it =
        std::lower_bound(checkpoints.begin(), checkpoints.end(), position,
                         [](const Checkpoint& c, uint64_t p) { return c.position < p; });
    if (it == checkpoints.end() || it->position != position) return nullptr;
    return &*it;
}

void append_from(std::string& out, const std::string& text, uint64_t offset) {
    QUORZAN_CHECK(offset <= text.size(), "checkpoint offset lies within the worker's text");
    out.append(text, static_cast<size_t>(offset), std::string::npos);
}

// Appends the canonical text from u on until the walk reaches one of the
// worker's checkpoints (returned) or the worker's stop w (u is then advanced
// to where the walk stopped, at or just past w, and nullptr returned).
//
// The walks usually meet within a few items, but encode_range sizes its text
// buffer for the whole stretch it is given, so the gap is
// encoded in stretches that grow geometrically instead of in one call up to w.
// Each stretch stops at an item start of the canonical walk (a decision point,
// or a group boundary inside a data run, from which the next call continues
// the run exactly), and each stop is looked up among the checkpoints: a
// worker's text from any position the canonical walk visits as an item start
// is the canonical text from there.
const Checkpoint* encode_gap(const uint8_t* input, uint64_t length, uint64_t& u, uint64_t w,
                             const std::vector<Checkpoint>& checkpoints, uint64_t first_stretch,
                             std::string& out) {
    uint64_t stretch = std::max<uint64_t>(first_stretch, 1);
    while (u < w) {
        const uint64_t end = w - u > stretch ? u + stretch : w;
        const RangeEncoding piece = encode_range(input, length, u, end, checkpoints, false);
        out.append(piece.text);
        u = piece.stop;
        if (const Checkpoint* meet = find_checkpoint(checkpoints, u)) return meet;
        stretch = std::min(2 * stretch, GAP_MAX_STRETCH);
    }
    return nullptr;
}

// The calling thread's part: joins the chunk encodings R_0 .. R_(C-1) into the
// canonical text. Each worker result is released as soon as it is used.
//
// The output is chunk 0's text, kept whole: its text buffer has room for the
// whole output, and its worker touched the pages beyond its own text, so the
// pages the later texts are appended to were faulted in on a worker thread,
// in parallel with the other chunks, rather than here.
std::string stitch(const uint8_t* input, uint64_t length, std::vector<WorkerTask>& tasks,
                   uint64_t first_gap_stretch) {
    if (tasks.empty()) return {};  // an empty input has no chunks
    std::string out = std::move(tasks[0].result.text);
    out.reserve(output_room(length));
    uint64_t u = tasks[0].result.stop;  // the output is the canonical text of input [0, u)
    for (size_t k = 1; k < tasks.size(); ++k) {
        const RangeEncoding r = std::move(tasks[k].result);
        const std::string rest = std::move(tasks[k].rest);
        const uint64_t w = r.stop;
        // The worker's text from a checkpoint on is the canonical text up to w.
        auto keep_worker_text = [&](const Checkpoint& meet) {
            append_from(out, r.text, meet.offset);
            out.append(rest);
            u = w;
        };
        if (u >= w) continue;  // the previous pieces already cover this chunk
        if (const Checkpoint* meet = find_checkpoint(r.checkpoints, u)) {
            keep_worker_text(*meet);
            continue;
        }
        // The canonical walk is at u, a position the worker passed inside a
        // data run or never visited: encode from u until the two walks share a
        // decision point, or to where the worker stopped.
        if (const Checkpoint* meet = encode_gap(input, length, u, w, r.checkpoints, first_gap_stretch, out))
            keep_worker_text(*meet);
    }
    if (u < length) out.append(encode_range(input, length, u, length, {}, false).text);
    return out;
}

}  // namespace

std::vector<uint64_t> chunk_starts(uint64_t length, uint64_t threads, uint64_t min_chunk) {
    uint64_t n = length / std::max<uint64_t>(threads, 1);
    n = std::max({n, min_chunk, uint64_t{1}});
    std::vector<uint64_t> starts;
    starts.reserve(static_cast<size_t>(length / n + 1));
    for (uint64_t s = 0; s < length; s += n) {
        starts.push_back(s);
        if (n > length - s) break;  // the next start would be past L (or overflow)
    }
    return starts;
}

namespace detail {

ParallelEncoding encode_parallel_with(const uint8_t* input, uint64_t length, uint64_t threads,
                                      const ParallelSettings& settings) {
    const std::vector<uint64_t> starts = chunk_starts(length, threads, settings.min_chunk);
    std::vector<WorkerTask> tasks(starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
        WorkerTask& t = tasks[k];
        t.input = input;
        t.length = length;
        t.start = starts[k];
        t.end = k + 1 < starts.size() ? starts[k + 1] : length;
        t.record = k != 0;  // chunk 0's text is always kept whole
        t.record_span = std::max<uint64_t>(settings.checkpoint_span, 1);
        // Reserved here rather than by the workers: glibc serves a thread
        // from an arena of its own, whose pages go back to the system when
        // the thread's blocks are freed, so every call would fault in fresh
        // pages. Reserving touches nothing; the workers write the pages.
        // The rest of a later chunk starts at or after start + record_span.
        const uint64_t span = t.end - t.start;
        if (k == 0) {
            t.buffer.reserve(output_room(length));
        } else if (span <= t.record_span) {
            t.buffer.reserve(static_cast<size_t>(detail::text_room(span)));
        } else {
            t.head_buffer.reserve(static_cast<size_t>(detail::text_room(t.record_span)));
            t.buffer.reserve(static_cast<size_t>(detail::text_room(span - t.record_span)));
        }
        t.inject_fault = k == settings.worker_failure_at;
        t.fault = settings.worker_fault;
    }

    {
        pthread_attr_t attr;
        if (const int err = pthread_attr_init(&attr); err != 0) return {{}, spawn_failure(err)};
        int err = pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
        WorkerThreads workers(tasks.size());  // joins on every way out of this block
        for (size_t k = 0; err == 0 && k < tasks.size(); ++k) {
            err = k == settings.spawn_failure_at ? settings.spawn_errno
                                                 : workers.start(tasks[k], &attr);
        }
        pthread_attr_destroy(&attr);
        workers.join_all();
        if (err != 0) return {{}, spawn_failure(err)};
    }

    // Every worker has ended; report the first failure in chunk order.
    for (const WorkerTask& t : tasks) {
        if (t.outcome == Outcome::out_of_memory) throw std::bad_alloc();
        if (t.outcome == Outcome::failed) return {{}, worker_failure(t.failure)};
    }
    std::string text = stitch(input, length, tasks, settings.first_gap_stretch);
    return {std::move(text), {}};
}

}  // namespace detail

ParallelEncoding encode_parallel(const uint8_t* input, uint64_t length, uint64_t threads) {
    return detail::encode_parallel_with(input, length, threads, {});
}

}  // namespace quorzan::codec
