// The parallel encoder's sink form, collected: every stretch the workers hand
// over put at its offset, with a count of how often each character was
// written, so that a stretch handed over twice, one that overlaps another
// or a gap shows as a fault, not only a text that differs. The input is read
// from a copy of its own, whose pages the ranges the workers report as read
// for the last time are taken out of (any access there afterwards ends the
// test with SIGSEGV).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "parallel_internal.hpp"

namespace quorzan::test {

struct SunkText {
    std::string text;         // the characters received, at their offsets
    std::string failure;      // the call's
    uint64_t chars = 0;       // as the call reported
    uint64_t stop = 0;
    bool covered_once = true;  // every character of [0, chars) received exactly once, none beyond
    // The ranges reported as read for the last time, sorted.
    std::vector<std::pair<uint64_t, uint64_t>> read_done;
    // Each nonempty, below the stop, and apart from the others.
    bool read_done_apart = true;
};

// A copy of n bytes at the start of pages of their own, which read_done
// makes inaccessible.
class GuardedInput {
public:
    GuardedInput(const uint8_t* input, uint64_t n) : page_(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) {
        size_ = (n + page_) / page_ * page_;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(p);
        if (n > 0) std::memcpy(data_, input, n);
    }
    GuardedInput(const GuardedInput&) = delete;
    GuardedInput& operator=(const GuardedInput&) = delete;
    ~GuardedInput() { munmap(data_, size_); }

    const uint8_t* data() const { return data_; }

    // Called by the workers, several at once.
    void read_done(uint64_t begin, uint64_t end) {
        const uint64_t first = (begin + page_ - 1) / page_ * page_;
        const uint64_t last = end / page_ * page_;
        if (last > first) mprotect(data_ + first, last - first, PROT_NONE);
        const std::lock_guard<std::mutex> lock(mutex_);
        ranges_.emplace_back(begin, end);
    }

    std::vector<std::pair<uint64_t, uint64_t>> ranges() const { return ranges_; }

private:
    uint64_t page_;
    uint64_t size_ = 0;
    uint8_t* data_ = nullptr;
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

inline SunkText encode_through_sink(const uint8_t* input, uint64_t length, uint64_t end, uint64_t threads,
                                    const codec::detail::ParallelSettings& settings,
                                    codec::WorkerPool* pool = nullptr) {
    struct Collect {
        std::string text;
        std::vector<uint8_t> times;
        bool beyond = false;
        static void put(void* context, uint64_t offset, const char* text, size_t n) {
            auto& c = *static_cast<Collect*>(context);
            // Workers write disjoint characters, so neither the text nor the
            // counts are shared between two of them at once.
            if (offset > c.text.size() || n > c.text.size() - offset) {
                c.beyond = true;  // read only after the call, like the rest
                return;
            }
            for (size_t i = 0; i < n; ++i) {
                c.text[offset + i] = text[i];
                ++c.times[offset + i];
            }
        }
    };
    struct Context {
        Collect collect;
        GuardedInput input;
    };
    const uint64_t room = codec::parallel_room(end);
    Context context{{std::string(room, '\0'), std::vector<uint8_t>(room, 0), false}, {input, length}};
    Collect& c = context.collect;
    const std::unique_ptr<char[]> work(new char[room]);
    const codec::TextSink sink{[](void* x, uint64_t offset, const char* text, size_t n) {
                                   Collect::put(&static_cast<Context*>(x)->collect, offset, text, n);
                               },
                               &context,
                               [](void* x, uint64_t from, uint64_t to) {
                                   static_cast<Context*>(x)->input.read_done(from, to);
                               }};
    const codec::ParallelWritten w = codec::detail::encode_parallel_range_to_with(
        sink, work.get(), room, context.input.data(), length, end, threads, settings, pool);
    SunkText r;
    r.read_done = context.input.ranges();
    std::sort(r.read_done.begin(), r.read_done.end());
    for (size_t i = 0; i < r.read_done.size(); ++i) {
        const auto [b, e] = r.read_done[i];
        if (b >= e || e > w.stop || (i > 0 && b < r.read_done[i - 1].second)) r.read_done_apart = false;
    }
    r.failure = w.failure;
    r.chars = w.chars;
    r.stop = w.stop;
    r.covered_once = !c.beyond && w.chars <= room;
    for (uint64_t i = 0; i < room && r.covered_once; ++i)
        if (c.times[i] != (i < w.chars ? 1 : 0)) r.covered_once = false;
    c.text.resize(std::min<uint64_t>(w.chars, room));
    r.text = std::move(c.text);
    return r;
}

}  // namespace quorzan::test
