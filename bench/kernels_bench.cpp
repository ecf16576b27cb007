// Throughput of each kernel of the codec, against memcpy measured in the
// same run and against the same kernel of a baseline build: one table per
// kernel this CPU runs (scalar, AVX2, AVX-512), each kernel chosen through
// the codec's kernel seam.
//
// The baseline is an earlier commit's codec (008484d unless the build says
// otherwise), built by bench/CMakeLists.txt from the repository's history
// with the same compiler and flags into a shared object that this program
// loads (bench/baseline_shim.cpp); its calls take turns with this build's in
// the same rounds, so the speed-up column reads the same on any machine.
// Without the object (a tree without the history, --no-baseline) the
// baseline columns are left out.
//
// Inputs of 16 MiB, made or found at run time:
//   random   bytes from a fixed-seed generator;
//   text     the .py sources of the Python standard library, concatenated;
//   binary   ELF programs and libraries of /usr/bin and /usr/lib;
//   wrapped  the random bytes' text in lines of 76 characters (LF), as the
//            tool writes it: decode only.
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
// The kernels, their baselines and memcpy (into a kept buffer, in both
// views) are run in turn, round after round, and each figure is its best round, so
// that the machine's load affects them alike. Times are the thread's CPU
// time (page faults included), not wall time: on a shared machine a call
// that is descheduled half-way would otherwise count the other programs'
// time. MB/s are 10^6 bytes per second; encode counts input bytes, decode
// counts output bytes.
//
// Usage: quorzan_kernels_bench [--stdlib DIR] [--python EXE] [--seconds S]
//                              [--baseline FILE | --no-baseline]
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
constexpr size_t WRAP_COLUMNS = 76;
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

// The baseline build's entry points (see bench/baseline_shim.cpp).
struct Baseline {
    const char* (*kernel)(int) = nullptr;
    size_t (*encode)(int, const uint8_t*, size_t, char*) = nullptr;
    size_t (*decode)(int, const uint8_t*, size_t, uint8_t*) = nullptr;
    uint64_t (*scan)(int, const uint8_t*, size_t) = nullptr;
    size_t (*encode_block)(int, const uint8_t*, size_t) = nullptr;
    size_t (*decode_block)(int, const uint8_t*, size_t) = nullptr;
    std::string commit;
};

#if defined(QUORZAN_BASELINE_MODULE)
std::string g_baseline_file = QUORZAN_BASELINE_MODULE;
#else
std::string g_baseline_file;
#endif

template <typename F>
bool bind(void* h, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(h, name));
    return f != nullptr;
}

// Loads the baseline object; kernel is null when there is none. Its own
// copy of the codec stays inside it (RTLD_LOCAL; the codec's symbols are
// hidden in both builds), so the two never bind to each other's functions.
Baseline load_baseline() {
    Baseline b;
    if (g_baseline_file.empty()) return b;
    void* h = dlopen(g_baseline_file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "baseline not loaded: %s\n", dlerror());
        return b;
    }
    if (!bind(h, "quorzan_baseline_kernel", b.kernel) || !bind(h, "quorzan_baseline_encode", b.encode) ||
        !bind(h, "quorzan_baseline_decode", b.decode) || !bind(h, "quorzan_baseline_scan", b.scan) ||
        !bind(h, "quorzan_baseline_encode_block", b.encode_block) ||
        !bind(h, "quorzan_baseline_decode_block", b.decode_block)) {
        std::fprintf(stderr, "baseline %s lacks an entry point\n", g_baseline_file.c_str());
        return Baseline{};
    }
#if defined(QUORZAN_BASELINE_COMMIT)
    b.commit = QUORZAN_BASELINE_COMMIT;
#else
    b.commit = g_baseline_file;
#endif
    return b;
}

// A kernel of this build, its index in the baseline's numbering (0 scalar,
// 1 AVX2, 2 AVX-512) and whether the baseline has it.
struct Kernel {
    const kernels::Kernels* k;
    int index;
    bool has_base;
};

// The kernels this CPU runs, scalar first.
std::vector<Kernel> runnable_kernels(const Baseline& base) {
    std::vector<Kernel> ks;
    const kernels::Kernels* all[] = {&kernels::SCALAR, kernels::avx2_kernels(), kernels::avx512_kernels()};
    for (int i = 0; i < 3; ++i)
        if (all[i] && kernels::supported(*all[i]))
            ks.push_back({all[i], i, base.kernel && base.kernel(i) != nullptr});
    return ks;
}

// One input: its bytes, the text the codec decodes, and whether the bytes
// are encoded (and scanned) too or the text only decoded.
struct Input {
    const char* name;
    Bytes bytes;
    std::string text;
    bool encoded;
};

// The text in lines of `columns` characters, each ended by LF.
std::string wrapped(const std::string& text, size_t columns) {
    std::string out;
    out.reserve(text.size() + text.size() / columns + 1);
    for (size_t i = 0; i < text.size(); i += columns) {
        out.append(text, i, columns);
        out += '\n';
    }
    return out;
}

std::vector<Input> bench_inputs(const std::string& stdlib) {
    std::vector<Input> in;
    for (auto& [name, bytes] : std::vector<std::pair<const char*, Bytes>>{
             {"random", random_bytes(SIZE)},
             {"text", repeated_to(text_corpus(stdlib, SIZE), SIZE)},
             {"binary", repeated_to(elf_corpus(SIZE), SIZE)}}) {
        if (bytes.size() != SIZE) {
            std::fprintf(stderr, "%s: input not found, skipped\n", name);
            continue;
        }
        std::string text = encode(bytes.data(), bytes.size());
        in.push_back({name, std::move(bytes), std::move(text), true});
    }
    if (!in.empty() && in[0].name == std::string("random"))
        in.push_back({"wrapped", in[0].bytes, wrapped(in[0].text, WRAP_COLUMNS), false});
    return in;
}

const uint8_t* text_bytes(const Input& in) { return reinterpret_cast<const uint8_t*>(in.text.data()); }

// The figures of one operation on one input, for one kernel.
struct Figure {
    double mbps = 0, ratio = 0;          // this build
    double base_mbps = 0, base_ratio = 0;  // the baseline, 0 when not measured
};

struct Row {
    std::string input, op;
    Figure warm, e2e;
};

// Times memcpy, then each kernel and its baseline, in turn; returns the
// figure of each kernel.
std::vector<Figure> measure(size_t bytes, const std::vector<Kernel>& ks, const std::function<void()>& reference,
                            const std::function<void(const Kernel&)>& current,
                            const std::function<void(const Kernel&)>& baseline) {
    std::vector<std::function<void()>> fs = {reference};
    for (const Kernel& k : ks) {
        fs.push_back([&current, &k] { current(k); });
        if (k.has_base) fs.push_back([&baseline, &k] { baseline(k); });
    }
    const std::vector<double> t = best_in_turn(fs);
    const auto mbps = [&](double s) { return static_cast<double>(bytes) / s / 1e6; };
    std::vector<Figure> out;
    size_t at = 1;
    for (const Kernel& k : ks) {
        Figure f;
        f.mbps = mbps(t[at]);
        f.ratio = t[0] / t[at];
        ++at;
        if (k.has_base) {
            f.base_mbps = mbps(t[at]);
            f.base_ratio = t[0] / t[at];
            ++at;
        }
        out.push_back(f);
    }
    return out;
}

// The child: every kernel and its baseline end to end, one line per figure:
// "E2E kernel input op MB/s x-memcpy base-MB/s base-x-memcpy".
int end_to_end_child(const std::string& stdlib) {
    // glibc's defaults, as a user's program has them: no mallopt here.
    const Baseline base = load_baseline();
    const std::vector<Kernel> ks = runnable_kernels(base);
    for (const Input& in : bench_inputs(stdlib)) {
        Bytes dst(in.bytes.size());
        const auto copy = [&] { std::memcpy(dst.data(), in.bytes.data(), in.bytes.size()); };
        std::vector<std::pair<const char*, std::vector<Figure>>> figures;
        if (in.encoded)
            figures.emplace_back(
                "encode", measure(
                              in.bytes.size(), ks, copy,
                              [&](const Kernel& k) {
                                  BigBuffer block = detail::encode_to_block_with(*k.k, in.bytes.data(), in.bytes.size());
                                  if (block.size() != in.text.size()) std::abort();
                                  std::free(block.release_shrunk(1));
                              },
                              [&](const Kernel& k) {
                                  if (base.encode_block(k.index, in.bytes.data(), in.bytes.size()) != in.text.size())
                                      std::abort();
                              }));
        figures.emplace_back(
            "decode", measure(
                          in.bytes.size(), ks, copy,
                          [&](const Kernel& k) {
                              Decoded d = decode_text_with(*k.k, text_bytes(in), in.text.size());
                              if (!d.ok) std::abort();
                              std::free(d.bytes.release_shrunk(1));
                          },
                          [&](const Kernel& k) {
                              if (base.decode_block(k.index, text_bytes(in), in.text.size()) != in.bytes.size())
                                  std::abort();
                          }));
        for (const auto& [op, fs] : figures)
            for (size_t i = 0; i < ks.size(); ++i)
                std::printf("E2E %s %s %s %.1f %.4f %.1f %.4f\n", ks[i].k->name, in.name, op, fs[i].mbps,
                            fs[i].ratio, fs[i].base_mbps, fs[i].base_ratio);
    }
    return 0;
}

// Runs the child and sets the end-to-end figures of the matching rows.
void add_end_to_end(const std::string& python, const std::string& stdlib, const std::vector<Kernel>& ks,
                    std::vector<std::vector<Row>>& tables) {
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    const std::string out =
        run_command("'" + self + "' --end-to-end --seconds " + std::to_string(g_seconds) + " --python '" + python +
                    "' --stdlib '" + stdlib + "'" + (g_baseline_file.empty() ? " --no-baseline" : ""));
    size_t at = 0;
    while (at < out.size()) {
        const size_t eol = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, eol - at);
        at = eol + 1;
        char kernel[32] = {}, input[32] = {}, op[16] = {};
        Figure f;
        if (std::sscanf(line.c_str(), "E2E %31s %31s %15s %lf %lf %lf %lf", kernel, input, op, &f.mbps, &f.ratio,
                        &f.base_mbps, &f.base_ratio) != 7)
            continue;
        for (size_t i = 0; i < ks.size(); ++i) {
            if (ks[i].k->name != std::string(kernel)) continue;
            for (Row& r : tables[i])
                if (r.input == input && r.op == op) r.e2e = f;
        }
    }
}

// Checks that every kernel, and its baseline, gives the input's text and
// reads it back.
bool kernels_agree(const Input& in, const std::vector<Kernel>& ks, const Baseline& base) {
    for (const Kernel& k : ks) {
        const Decoded back = decode_text_with(*k.k, text_bytes(in), in.text.size());
        bool ok = back.ok && std::equal(back.bytes.begin(), back.bytes.end(), in.bytes.begin(), in.bytes.end());
        if (in.encoded)
            ok = ok && detail::encode_range_with(*k.k, in.bytes.data(), in.bytes.size(), 0, in.bytes.size(), {}, false)
                               .text == in.text;
        if (k.has_base) {
            Bytes bytes(in.bytes.size() + 1);
            ok = ok && base.decode(k.index, text_bytes(in), in.text.size(), bytes.data()) == in.bytes.size() &&
                 std::equal(in.bytes.begin(), in.bytes.end(), bytes.begin());
            if (in.encoded) {
                std::string text(in.text.size() + 1, '\0');
                ok = ok && base.encode(k.index, in.bytes.data(), in.bytes.size(), text.data()) == in.text.size() &&
                     text.compare(0, in.text.size(), in.text) == 0;
            }
        }
        if (!ok) {
            std::fprintf(stderr, "kernel %s (or its baseline) disagrees on %s\n", k.k->name, in.name);
            return false;
        }
    }
    return true;
}

void print_figure(const Figure& f, bool with_base) {
    if (f.mbps <= 0) {
        std::printf(" %9s %8s", "-", "-");
        if (with_base) std::printf(" %9s %8s %8s", "-", "-", "-");
        return;
    }
    std::printf(" %9.0f %8.3f", f.mbps, f.ratio);
    if (!with_base) return;
    if (f.base_mbps > 0)
        std::printf(" %9.0f %8.3f %7.2fx", f.base_mbps, f.base_ratio, f.mbps / f.base_mbps);
    else
        std::printf(" %9s %8s %8s", "-", "-", "-");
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
        else if (a == "--baseline" && i + 1 < argc) g_baseline_file = argv[++i];
        else if (a == "--no-baseline") g_baseline_file.clear();
        else {
            std::fprintf(stderr,
                         "usage: %s [--stdlib DIR] [--python EXE] [--seconds S] [--baseline FILE | --no-baseline]\n",
                         argv[0]);
            return 2;
        }
    }
    if (stdlib.empty()) stdlib = python_query(python, "sysconfig.get_paths()[\"stdlib\"]");
    if (end_to_end) return end_to_end_child(stdlib);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);

    const Baseline base = load_baseline();
    const std::vector<Kernel> ks = runnable_kernels(base);
    const std::vector<Input> inputs = bench_inputs(stdlib);

    std::printf("CPU: %s\nselected kernel: %s\nbaseline: %s\n", cpu_flags().c_str(), kernels::selected().name,
                base.kernel ? base.commit.c_str() : "none");
    std::printf("16 MiB, thread CPU time, best of rounds taken in turn (each kernel beside its baseline);\n"
                "ratio = memcpy time / codec time; speed-up = baseline time / time;\n"
                "warm heap, and end to end in a child process (default malloc, a fresh result per call)\n\n");

    std::vector<std::vector<Row>> tables(ks.size());
    for (const Input& in : inputs) {
        if (!kernels_agree(in, ks, base)) return 1;
        const size_t n = in.bytes.size();
        Bytes dst(n);
        const auto copy = [&] { std::memcpy(dst.data(), in.bytes.data(), n); };
        std::vector<std::pair<const char*, std::vector<Figure>>> figures;
        if (in.encoded) {
            figures.emplace_back(
                "encode", measure(
                              n, ks, copy,
                              [&](const Kernel& k) {
                                  const RangeEncoding e =
                                      detail::encode_range_with(*k.k, in.bytes.data(), n, 0, n, {}, false);
                                  if (e.text.size() != in.text.size()) std::abort();
                              },
                              [&](const Kernel& k) {
                                  if (base.encode(k.index, in.bytes.data(), n, nullptr) != in.text.size()) std::abort();
                              }));
        }
        figures.emplace_back("decode", measure(
                                           n, ks, copy,
                                           [&](const Kernel& k) {
                                               const Decoded d = decode_text_with(*k.k, text_bytes(in), in.text.size());
                                               if (!d.ok) std::abort();
                                           },
                                           [&](const Kernel& k) {
                                               if (base.decode(k.index, text_bytes(in), in.text.size(), nullptr) != n)
                                                   std::abort();
                                           }));
        if (in.encoded) {
            figures.emplace_back("scan", measure(
                                             n, ks, copy,
                                             [&](const Kernel& k) {
                                                 uint64_t stops = 0;
                                                 for (uint64_t q = 0; q < n; ++stops)
                                                     q = detail::next_possible_signal_with(*k.k, in.bytes.data(), n,
                                                                                           q, n) +
                                                         1;
                                                 if (stops == 0) std::abort();
                                             },
                                             [&](const Kernel& k) {
                                                 if (base.scan(k.index, in.bytes.data(), n) == 0) std::abort();
                                             }));
        }
        for (const auto& [op, fs] : figures)
            for (size_t i = 0; i < ks.size(); ++i) tables[i].push_back({in.name, op, fs[i], {}});
        std::printf("%-8s text %zu chars\n", in.name, in.text.size());
    }
    add_end_to_end(python, stdlib, ks, tables);
    for (size_t i = 0; i < ks.size(); ++i) {
        const bool with_base = ks[i].has_base;
        std::printf("\nkernel %s%s%s\n%-8s %-6s %9s %8s", ks[i].k->name, with_base ? ", baseline " : "",
                    with_base ? base.commit.c_str() : "", "input", "op", "warm MB/s", "x memcpy");
        if (with_base) std::printf(" %9s %8s %8s", "base MB/s", "x memcpy", "speed-up");
        std::printf(" %9s %8s", "e2e MB/s", "x memcpy");
        if (with_base) std::printf(" %9s %8s %8s", "base MB/s", "x memcpy", "speed-up");
        std::printf("\n");
        for (const Row& r : tables[i]) {
            std::printf("%-8s %-6s", r.input.c_str(), r.op.c_str());
            print_figure(r.warm, with_base);
            print_figure(r.e2e, with_base);
            std::printf("\n");
        }
        // The wrapped text's decode against the same text unwrapped.
        const Row* flat = nullptr;
        const Row* lines = nullptr;
        for (const Row& r : tables[i]) {
            if (r.op != "decode") continue;
            if (r.input == "random") flat = &r;
            if (r.input == "wrapped") lines = &r;
        }
        if (flat && lines) {
            std::printf("wrapped/unwrapped decode: warm %.2f", lines->warm.mbps / flat->warm.mbps);
            if (with_base) std::printf(" (baseline %.2f)", lines->warm.base_mbps / flat->warm.base_mbps);
            if (flat->e2e.mbps > 0 && lines->e2e.mbps > 0)
                std::printf(", e2e %.2f", lines->e2e.mbps / flat->e2e.mbps);
            std::printf("\n");
        }
    }
    return 0;
}
