// Property: the parallel encoder gives the single-threaded text, whatever the
// chunking. The first four bytes, the seventh and the eighth steer the
// settings (a chunk bound of 1 to 64 bytes, 2 to 65 threads, the stretch and
// checkpoint sizes, where the trunk begins, how the last trunk is moved), so
// that on small inputs chunk starts fall inside and at the edges of every
// kind of item; the range form is checked against encode_range at an end
// taken from the fifth and sixth, in its block form and through a sink that
// puts each stretch at its offset (each character handed over once), with
// and without a pool of threads kept from one call to the next.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encode.hpp"
#include "fuzz_check.hpp"
#include "parallel_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorzan::codec;
    const auto at = [&](size_t i) -> uint64_t { return i < size ? data[i] : 0; };
    detail::ParallelSettings settings;
    settings.min_chunk = 1 + at(0) % 64;
    const uint64_t threads = 2 + at(1) % 64;
    settings.prefix_stretch = 1 + at(2) % 50;
    settings.checkpoint_span = 1 + at(3) % 200;
    settings.dense_bytes = at(6) % 64;
    settings.move_slice_min = at(7) % 16;

    const RangeEncoding whole = encode_range(data, size, 0, size, {}, false);
    const ParallelEncoding got = detail::encode_parallel_with(data, size, threads, settings);
    FUZZ_CHECK(got.ok(), "a parallel encoding failed");
    FUZZ_CHECK(got.text == whole.text, "the parallel text differs from the single-threaded one");
    FUZZ_CHECK(got.stop == size, "the parallel encoding stops before L");

    const uint64_t end = size == 0 ? 0 : (at(4) * 256 + at(5)) % (size + 1);
    const RangeEncoding head = encode_range(data, size, 0, end, {}, false);
    const ParallelEncoding range = detail::encode_parallel_range_with(data, size, end, threads, settings);
    FUZZ_CHECK(range.ok(), "a parallel range encoding failed");
    FUZZ_CHECK(range.text == head.text, "the parallel range text differs from encode_range");
    FUZZ_CHECK(range.stop == head.stop, "the parallel range stops elsewhere than encode_range");

    struct Collect {
        std::string text;
        std::vector<uint8_t> times;
        static void put(void* context, uint64_t offset, const char* text, size_t n) {
            auto& c = *static_cast<Collect*>(context);
            FUZZ_CHECK(offset <= c.text.size() && n <= c.text.size() - offset, "a stretch lies beyond the room");
            for (size_t i = 0; i < n; ++i) {
                c.text[offset + i] = text[i];
                ++c.times[offset + i];
            }
        }
    };
    // Without a pool, then twice on one pool (its threads started by the
    // first call, reused by the second).
    const uint64_t room = parallel_room(end);
    const std::unique_ptr<char[]> work(new char[room]);
    WorkerPool pool;
    for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool, &pool}) {
        Collect c{std::string(room, '\0'), std::vector<uint8_t>(room, 0)};
        const TextSink sink{Collect::put, &c};
        const ParallelWritten sunk =
            detail::encode_parallel_range_to_with(sink, work.get(), room, data, size, end, threads, settings, p);
        FUZZ_CHECK(sunk.failure.empty(), "a parallel range encoding through a sink failed");
        FUZZ_CHECK(sunk.chars == head.text.size() && sunk.stop == head.stop, "the sink's text has another length or stop");
        for (uint64_t i = 0; i < room; ++i)
            FUZZ_CHECK(c.times[i] == (i < sunk.chars ? 1 : 0), "a character handed to the sink twice, or never");
        FUZZ_CHECK(c.text.compare(0, head.text.size(), head.text) == 0, "the sink's text differs from encode_range");
    }
    return 0;
}
