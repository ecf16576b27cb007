// The parallel encoder's sink form, collected: every stretch the workers hand
// over put at its offset, with a count of how often each character was
// written, so that a stretch handed over twice, one that overlaps another
// or a gap shows as a fault, not only a text that differs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parallel_internal.hpp"

namespace quorzan::test {

struct SunkText {
    std::string text;         // the characters received, at their offsets
    std::string failure;      // the call's
    uint64_t chars = 0;       // as the call reported
    uint64_t stop = 0;
    bool covered_once = true;  // every character of [0, chars) received exactly once, none beyond
};

inline SunkText encode_through_sink(const uint8_t* input, uint64_t length, uint64_t end, uint64_t threads,
                                    const codec::detail::ParallelSettings& settings) {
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
    const uint64_t room = codec::parallel_room(end);
    Collect c{std::string(room, '\0'), std::vector<uint8_t>(room, 0), false};
    const std::unique_ptr<char[]> work(new char[room]);
    const codec::TextSink sink{Collect::put, &c};
    const codec::ParallelWritten w =
        codec::detail::encode_parallel_range_to_with(sink, work.get(), room, input, length, end, threads, settings);
    SunkText r;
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
