// Throughput of each kernel of the codec, against memcpy measured in the
// same run: one table per kernel this CPU runs (scalar, AVX2, AVX-512), each
// kernel chosen through the codec's kernel seam.
//
// Inputs of 16 MiB, made or found at run time:
//   random  bytes from a fixed-seed generator;
//   text    the .py sources of the Python standard library, concatenated;
//   binary  ELF executables and shared libraries (the Python interpreter,
//           libpython and the libraries this program has loaded).
// For each: single-threaded encode (encode_range over the whole input),
// decode (decode_text of the canonical text) and scan (the parallel
// encoder's any-phase look-ahead, walked from each stop to the next over the
// whole input: one call on random bytes, one per position on text). Two
// views side by side:
//   warm        glibc keeps freed blocks up to 32 MiB, so every call after
//               the first reuses pages already faulted in: the codec's own
//               work, without the first touch of fresh pages;
//   end to end  in a child process under glibc's defaults, each kernel
//               through the C interface's steps: the encoder writes into the
//               block a caller receives and the decoder into its own block,
//               each cut down and freed by the caller, a fresh one per call
//               (the scan has no result and no end-to-end figure).
// The kernels and memcpy (into a kept buffer, in both views) are
// run in turn, round after round, and each figure is its best round, so
// that the machine's load affects them alike. Times are the thread's CPU
// time (page faults included), not wall time: on a shared machine a call
// that is descheduled half-way would otherwise count the other programs'
// time. MB/s are 10^6 bytes per second; encode counts input bytes, decode
// counts output bytes.
//
// Usage: quorzan_kernels_bench [--stdlib DIR] [--python EXE] [--seconds S]
//        quorzan_kernels_bench --end-to-end ...     (the child, used internally)
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "encode_internal.hpp"
#include "kernels/kernels.hpp"
#include "parallel_internal.hpp"

#include "bench_inputs.hpp"

namespace {

using namespace quorzan::bench;
using namespace quorzan::codec;
using Clock = std::chrono::steady_clock;

constexpr size_t SIZE = 16 * 1048576;
double g_seconds = 1.0;  // per input and operation, all kernels together


double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs every function once as a warm-up, then in turn, round after round,
// until g_seconds have passed (at least 5 rounds); returns each one's best.
std::vector<double> best_in_turn(const std::vector<std::function<void()>>& fs) {
    for (const auto& f : fs) f();
    std::vector<double> best(fs.size(), 1e30);
    const auto deadline = Clock::now() + std::chrono::duration<double>(g_seconds);
    for (int round = 0; round < 5 || Clock::now() < deadline; ++round) {
        for (size_t i = 0; i < fs.size(); ++i) {
            const double t0 = thread_cpu_seconds();
            fs[i]();
            best[i] = std::min(best[i], thread_cpu_seconds() - t0);
        }
    }
    return best;
}

std::string cpu_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model, flags;
    while (std::getline(in, line)) {
        if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
        if (flags.empty() && line.rfind("flags", 0) == 0) flags = line.substr(line.find(':') + 2);
    }
    std::string kept;
    size_t i = 0;
    while (i < flags.size()) {
        size_t j = flags.find(' ', i);
        if (j == std::string::npos) j = flags.size();
        const std::string f = flags.substr(i, j - i);
        if (f == "avx2" || f == "bmi2" || f.rfind("avx512", 0) == 0) kept += (kept.empty() ? "" : " ") + f;
        i = j + 1;
    }
    return model + "; " + kept;
}

struct Row {
    std::string input, op;
    double mbps, ratio;          // warm
    double e2e_mbps = 0, e2e_ratio = 0;  // end to end, 0 when not measured
};

// The kernels this CPU runs, scalar first.
std::vector<const kernels::Kernels*> runnable_kernels() {
    std::vector<const kernels::Kernels*> ks = {&kernels::SCALAR};
    for (const kernels::Kernels* k : {kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k && kernels::supported(*k)) ks.push_back(k);
    return ks;
}

std::vector<std::pair<const char*, Bytes>> bench_inputs(const std::string& python, const std::string& stdlib) {
    return {
        {"random", random_bytes(SIZE)},
        {"text", repeated_to(text_corpus(stdlib, SIZE), SIZE)},
        {"binary", repeated_to(binary_corpus(python, SIZE), SIZE)},
    };
}

// The child: every kernel end to end, one line per figure:
// "E2E kernel input op MB/s x-memcpy".
int end_to_end_child(const std::string& python, const std::string& stdlib) {
    // glibc's defaults, as a user's program has them: no mallopt here.
    const std::vector<const kernels::Kernels*> ks = runnable_kernels();
    for (const auto& [name, input] : bench_inputs(python, stdlib)) {
        if (input.size() != SIZE) continue;
        const std::string text = encode(input.data(), input.size());
        Bytes dst(input.size());
        std::vector<std::function<void()>> enc = {[&] { std::memcpy(dst.data(), input.data(), input.size()); }};
        std::vector<std::function<void()>> dec = enc;
        for (const kernels::Kernels* k : ks) {
            enc.push_back([&, k] {
                BigBuffer block = detail::encode_to_block_with(*k, input.data(), input.size());
                if (block.size() != text.size()) std::abort();
                std::free(block.release_shrunk(1));
            });
            dec.push_back([&, k] {
                Decoded d = decode_text_with(*k, reinterpret_cast<const uint8_t*>(text.data()), text.size());
                if (!d.ok) std::abort();
                std::free(d.bytes.release_shrunk(1));
            });
        }
        const std::vector<double> te = best_in_turn(enc);
        const std::vector<double> td = best_in_turn(dec);
        for (size_t i = 0; i < ks.size(); ++i) {
            std::printf("E2E %s %s encode %.1f %.4f\n", ks[i]->name, name,
                        static_cast<double>(input.size()) / te[i + 1] / 1e6, te[0] / te[i + 1]);
            std::printf("E2E %s %s decode %.1f %.4f\n", ks[i]->name, name,
                        static_cast<double>(input.size()) / td[i + 1] / 1e6, td[0] / td[i + 1]);
        }
    }
    return 0;
}

// Runs the child and sets the end-to-end figures of the matching rows.
void add_end_to_end(const std::string& python, const std::string& stdlib,
                    const std::vector<const kernels::Kernels*>& ks, std::vector<std::vector<Row>>& tables) {
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    const std::string out = run_command("'" + self + "' --end-to-end --seconds " + std::to_string(g_seconds) +
                                        " --python '" + python + "' --stdlib '" + stdlib + "'");
    size_t at = 0;
    while (at < out.size()) {
        const size_t eol = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, eol - at);
        at = eol + 1;
        char kernel[32] = {}, input[32] = {}, op[16] = {};
        double mbps = 0, ratio = 0;
        if (std::sscanf(line.c_str(), "E2E %31s %31s %15s %lf %lf", kernel, input, op, &mbps, &ratio) != 5) continue;
        for (size_t i = 0; i < ks.size(); ++i) {
            if (ks[i]->name != std::string(kernel)) continue;
            for (Row& r : tables[i])
                if (r.input == input && r.op == op) {
                    r.e2e_mbps = mbps;
                    r.e2e_ratio = ratio;
                }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string python = "python3", stdlib;
    bool end_to_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--end-to-end") end_to_end = true;
        else if (a == "--stdlib" && i + 1 < argc) stdlib = argv[++i];
        else if (a == "--python" && i + 1 < argc) python = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) g_seconds = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--stdlib DIR] [--python EXE] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (stdlib.empty()) stdlib = python_query(python, "sysconfig.get_paths()[\"stdlib\"]");
    if (end_to_end) return end_to_end_child(python, stdlib);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);

    const std::vector<const kernels::Kernels*> ks = runnable_kernels();
    const std::vector<std::pair<const char*, Bytes>> inputs = bench_inputs(python, stdlib);

    std::printf("CPU: %s\nselected kernel: %s\n", cpu_flags().c_str(), kernels::selected().name);
    std::printf("16 MiB, thread CPU time, best of rounds taken in turn; ratio = memcpy time / codec time;\n"
                "warm heap, and end to end in a child process (default malloc, a fresh result per call)\n\n");

    std::vector<std::vector<Row>> tables(ks.size());
    for (const auto& [name, input] : inputs) {
        if (input.size() != SIZE) {
            std::printf("%s: input not found, skipped\n", name);
            continue;
        }
        const std::string text = encode(input.data(), input.size());
        for (const kernels::Kernels* k : ks) {
            const Decoded back = decode_text_with(*k, reinterpret_cast<const uint8_t*>(text.data()), text.size());
            if (detail::encode_range_with(*k, input.data(), input.size(), 0, input.size(), {}, false).text != text ||
                !std::equal(back.bytes.begin(), back.bytes.end(), input.begin(), input.end())) {
                std::fprintf(stderr, "kernel %s disagrees on %s\n", k->name, name);
                return 1;
            }
        }

        Bytes dst(input.size());
        std::vector<std::function<void()>> enc = {[&] { std::memcpy(dst.data(), input.data(), input.size()); }};
        std::vector<std::function<void()>> dec = enc;
        std::vector<std::function<void()>> scan = enc;
        for (const kernels::Kernels* k : ks) {
            scan.push_back([&, k] {
                uint64_t stops = 0;
                for (uint64_t q = 0; q < input.size(); ++stops)
                    q = detail::next_possible_signal_with(*k, input.data(), input.size(), q, input.size()) + 1;
                if (stops == 0) std::abort();
            });
            enc.push_back([&, k] {
                const RangeEncoding e = detail::encode_range_with(*k, input.data(), input.size(), 0, input.size(), {}, false);
                if (e.text.size() != text.size()) std::abort();
            });
            dec.push_back([&, k] {
                const Decoded d = decode_text_with(*k, reinterpret_cast<const uint8_t*>(text.data()), text.size());
                if (!d.ok) std::abort();
            });
        }
        const std::vector<double> te = best_in_turn(enc);
        const std::vector<double> td = best_in_turn(dec);
        const std::vector<double> ts = best_in_turn(scan);
        for (size_t i = 0; i < ks.size(); ++i) {
            tables[i].push_back({name, "encode", static_cast<double>(input.size()) / te[i + 1] / 1e6, te[0] / te[i + 1]});
            tables[i].push_back({name, "decode", static_cast<double>(input.size()) / td[i + 1] / 1e6, td[0] / td[i + 1]});
            tables[i].push_back({name, "scan", static_cast<double>(input.size()) / ts[i + 1] / 1e6, ts[0] / ts[i + 1]});
        }
        std::printf("%-8s memcpy %8.0f MB/s (encode round), %8.0f MB/s (decode round); text %zu chars\n", name,
                    static_cast<double>(input.size()) / te[0] / 1e6, static_cast<double>(input.size()) / td[0] / 1e6,
                    text.size());
    }
    add_end_to_end(python, stdlib, ks, tables);
    for (size_t i = 0; i < ks.size(); ++i) {
        std::printf("\nkernel %s\n%-8s %-7s %10s %10s %10s %10s %9s\n", ks[i]->name, "input", "op", "warm MB/s",
                    "x memcpy", "e2e MB/s", "x memcpy", "e2e/warm");
        for (const Row& r : tables[i]) {
            std::printf("%-8s %-7s %10.0f %10.3f", r.input.c_str(), r.op.c_str(), r.mbps, r.ratio);
            if (r.e2e_mbps > 0)
                std::printf(" %10.0f %10.3f %9.2f\n", r.e2e_mbps, r.e2e_ratio, r.e2e_mbps / r.mbps);
            else
                std::printf(" %10s %10s %9s\n", "-", "-", "-");
        }
    }
    return 0;
}
