// Throughput of the codec against memcpy, measured in the same run, in two
// views side by side.
//
// Inputs, made or found at run time:
//   random  bytes from a fixed-seed generator;
//   text    the .py sources of the Python standard library, concatenated
//           (repeated to reach the larger sizes);
//   binary  ELF executables and shared libraries (the Python interpreter,
//           libpython and the libraries this program has loaded).
//
// Warm heap (the codec's own speed): single-threaded encode (encode_range over
// the whole input) and decode (decode_text), their own result allocation
// included, plus a decode into an output buffer that is reused and already
// faulted in. The program sets glibc to keep freed blocks up to 32 MiB in the
// heap, so later calls reuse pages already faulted in. No user program runs
// like this.
//
// End to end (what a caller sees): the C exports quorzan_encode and
// quorzan_decode as a C program calls them, each call allocating its result
// and the caller freeing it, in a fresh process under glibc's default
// settings, at 1, 16 and 64 MiB. Beside the speed: the page faults of the
// process's first such call (getrusage ru_minflt) and the increase of the peak
// resident memory over it (the result it returns included).
//
// Then encode_parallel with 2 threads on 24 MiB of random bytes and of the
// text corpus against the single-threaded encode of the same input, and the
// peak resident memory of one such call, measured in a fresh process.
//
// A figure has three columns: the first call (fresh pages: the first write to
// a new page costs far more than the encoding itself), the median and the
// best of the following calls. Ratios compare best with best. MB/s are 10^6
// bytes per second; encode counts input bytes, decode counts output bytes.
//
// Usage: quorzan_bench [--stdlib DIR] [--python EXE] [--seconds S] [--json FILE]
//        quorzan_bench --peak-rss random|text [--stdlib DIR]   (used internally)
//        quorzan_bench --end-to-end [--stdlib DIR]             (used internally)
#include <dlfcn.h>
#include <malloc.h>
#include <link.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decode.hpp"
#include "encode.hpp"
#include "parallel.hpp"
#include "quorzan.h"

#include "bench_inputs.hpp"

namespace {

using namespace quorzan::bench;
using namespace quorzan::codec;
using Clock = std::chrono::steady_clock;

constexpr size_t MiB = 1048576;
constexpr size_t SINGLE_BYTES = 16 * MiB;
constexpr size_t SIZES[] = {1 * MiB, 16 * MiB, 64 * MiB};
constexpr size_t PARALLEL_BYTES = 24 * MiB;

double g_seconds = 0.5;  // time spent repeating each measurement

// ---------------------------------------------------------------- inputs

// ---------------------------------------------------------------- timing

struct Timing {
    double first = 0;  // seconds of the first call
    double median = 0;
    double best = 0;
};

// Runs f once, then again until g_seconds have passed (at least 5 and at
// most 200 more times).
Timing measure(const std::function<void()>& f) {
    auto once = [&] {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    Timing t;
    t.first = once();
    std::vector<double> runs;
    const auto deadline = Clock::now() + std::chrono::duration<double>(g_seconds);
    while (runs.size() < 5 || (runs.size() < 200 && Clock::now() < deadline)) runs.push_back(once());
    std::sort(runs.begin(), runs.end());
    t.median = runs[runs.size() / 2];
    t.best = runs.front();
    return t;
}

// Two measurements taken in alternation, as measure() takes one.
std::pair<Timing, Timing> measure_pair(const std::function<void()>& f, const std::function<void()>& g) {
    auto once = [](const std::function<void()>& h) {
        const auto t0 = Clock::now();
        h();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    Timing tf, tg;
    tf.first = once(f);
    tg.first = once(g);
    std::vector<double> rf, rg;
    const auto deadline = Clock::now() + std::chrono::duration<double>(2 * g_seconds);
    while (rf.size() < 5 || (rf.size() < 200 && Clock::now() < deadline)) {
        rf.push_back(once(f));
        rg.push_back(once(g));
    }
    for (auto* r : {&rf, &rg}) std::sort(r->begin(), r->end());
    tf.median = rf[rf.size() / 2];
    tf.best = rf.front();
    tg.median = rg[rg.size() / 2];
    tg.best = rg.front();
    return {tf, tg};
}

double mbps(size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

template <class T>
void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

Timing measure_memcpy(const Bytes& input) {
    Bytes dst(input.size(), 1);  // faulted in
    return measure([&] {
        std::memcpy(dst.data(), input.data(), input.size());
        keep(dst);
    });
}

void print_header() {
    std::printf("%-7s %9s  %-22s %10s %10s %10s %10s\n", "input", "size", "operation", "first", "median",
                "best", "x memcpy");
}

void print_row(const char* input, size_t size, const char* op, size_t bytes, const Timing& t,
               const Timing& memcpy_t) {
    char sz[32] = "";
    if (size) std::snprintf(sz, sizeof sz, "%.2f MiB", static_cast<double>(size) / MiB);
    std::printf("%-7s %9s  %-22s %10.0f %10.0f %10.0f %10.3f\n", input, sz, op, mbps(bytes, t.first),
                mbps(bytes, t.median), mbps(bytes, t.best), t.best > 0 ? memcpy_t.best / t.best : 0.0);
    std::fflush(stdout);
}

// ---------------------------------------------------------------- benchmarks

// Best MB/s of one input's warm-heap encode and decode.
struct Figures {
    double encode = 0;
    double decode = 0;
};

Figures bench_single(const char* name, const Bytes& input) {
    if (input.empty()) {
        std::printf("%-7s (not found, skipped)\n", name);
        return {};
    }
    const uint8_t* in = input.data();
    const size_t n = input.size();
    const Timing copy = measure_memcpy(input);
    print_row(name, n, "memcpy", n, copy, copy);

    std::string text;
    const Timing enc = measure([&] {
        text = encode_range(in, n, 0, n, {}, false).text;
        keep(text);
    });
    print_row("", 0, "encode", n, enc, copy);

    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const Timing dec = measure([&] {
        Decoded d = decode_text(t, text.size());
        if (!d.ok || d.bytes.size() != n) std::abort();
        keep(d);
    });
    print_row("", 0, "decode", n, dec, copy);

    // decode_core starts from the buffer's size and only grows it, so a
    // buffer sized like the text is reused from call to call.
    std::vector<uint8_t> storage(text.size() + text.size() / 4, 1);
    size_t written = 0;
    const Timing dec_warm = measure([&] {
        DecodeOutput out(LentOutput{storage.data(), storage.size()});
        if (!decode_core(t, text.size(), out, written) || written != n || !out.in_lent()) std::abort();
        keep(storage);
    });
    print_row("", 0, "decode, warm buffer", n, dec_warm, copy);
    if (std::memcmp(storage.data(), in, n) != 0) std::abort();
    std::printf("%-7s %9s  encoding is %.3f characters per byte\n", "", "",
                static_cast<double>(text.size()) / static_cast<double>(n));
    return {mbps(n, enc.best), mbps(n, dec.best)};
}

std::string self_path() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

void bench_parallel(const char* name, const Bytes& input, const std::string& stdlib) {
    if (input.empty()) return;
    const uint8_t* in = input.data();
    const size_t n = input.size();
    std::string single, parallel;
    // Alternated call by call, so that a busy moment of the machine falls on
    // both figures alike.
    const auto [one, two] = measure_pair(
        [&] {
            single = encode_range(in, n, 0, n, {}, false).text;
            keep(single);
        },
        [&] {
            ParallelEncoding r = encode_parallel(in, n, 2);
            if (!r.ok()) std::abort();
            parallel = std::move(r.text);
            keep(parallel);
        });
    if (parallel != single) {
        std::printf("%s: parallel encoding differs from the single-threaded one\n", name);
        std::exit(1);
    }
    std::printf("%-7s %6.2f MiB  1 thread %7.0f MB/s (best %7.0f)  2 threads %7.0f MB/s (best %7.0f)"
                "  speed-up %.2fx (median) %.2fx (best)\n",
                name, static_cast<double>(n) / MiB, mbps(n, one.median), mbps(n, one.best), mbps(n, two.median),
                mbps(n, two.best), one.median / two.median, one.best / two.best);
    std::string command = "'";  // built piecewise: GCC 12 warns falsely on "literal" + string&&
    command += self_path();
    command += "' --peak-rss ";
    command += name;
    command += " --stdlib '";
    command += stdlib;
    command += "'";
    const std::string rss = run_command(command);
    std::printf("%-7s %10s  one 2-thread call in a fresh process: %s\n", "", "", rss.c_str());
    std::fflush(stdout);
}

long current_rss_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

Bytes parallel_input(const std::string& kind, const std::string& stdlib) {
    if (kind == "random") return random_bytes(PARALLEL_BYTES);
    return repeated_to(text_corpus(stdlib, SINGLE_BYTES), PARALLEL_BYTES);
}

// Resets the process's peak RSS to its current RSS (Linux 4.0 and later), so
// that the peak measured after the call is the call's own, not that of
// building the input. False where the kernel does not allow it.
bool reset_peak_rss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

int peak_rss_child(const std::string& kind, const std::string& stdlib) {
    const Bytes input = parallel_input(kind, stdlib);
    const long before = current_rss_kib();
    const bool reset = reset_peak_rss();
    const ParallelEncoding r = encode_parallel(input.data(), input.size(), 2);
    const long peak = peak_rss_kib();
    const double in_mib = static_cast<double>(input.size()) / MiB;
    const double enc_mib = static_cast<double>(r.text.size()) / MiB;
    std::printf("peak RSS %.1f MiB%s (before the call %.1f MiB; input %.1f MiB + 2 x encoding %.1f MiB = %.1f MiB)",
                static_cast<double>(peak) / 1024, reset ? "" : " since start", static_cast<double>(before) / 1024,
                in_mib, enc_mib, in_mib + 2 * enc_mib);
    return r.ok() ? 0 : 1;
}

// ---------------------------------------------------------------- end to end

// Minor page faults of this process so far.
long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// One operation's end-to-end figures in the child: speed as measure() gives
// it, and the faults and peak-memory increase of its first call.
struct EndToEnd {
    std::string kind;
    size_t size = 0;
    std::string op;
    double first = 0, median = 0, best = 0, memcpy_best = 0;  // MB/s
    long faults = 0;
    double peak_mib = 0;
};

Bytes input_of(const std::string& kind, size_t n, const std::string& stdlib) {
    if (kind == "random") return random_bytes(n);
    return repeated_to(text_corpus(stdlib, std::min(n, SINGLE_BYTES)), n);
}

// The first call, in a process that has made none before: its faults and the
// growth of the peak resident memory (the result it hands back included).
template <class Call>
void first_call(Call call, EndToEnd& row) {
    const long rss_before = current_rss_kib();
    const bool reset = reset_peak_rss();
    const long faults_before = minor_faults();
    call();
    row.faults = minor_faults() - faults_before;
    row.peak_mib = reset ? static_cast<double>(peak_rss_kib() - rss_before) / 1024 : -1;
}

int end_to_end_child(const std::string& stdlib) {
    // glibc's defaults, as a user's program has them: no mallopt here.
    for (const char* kind : {"random", "text"}) {
        for (const size_t n : SIZES) {
            const Bytes input = input_of(kind, n, stdlib);
            if (input.size() != n) continue;
            const double copy = mbps(n, measure_memcpy(input).best);

            char* text = nullptr;
            size_t text_len = 0;
            EndToEnd enc{kind, n, "encode"};
            first_call([&] {
                if (quorzan_encode(input.data(), n, &text, &text_len) != QUORZAN_OK) std::abort();
            }, enc);
            const std::string kept(text, text_len);
            std::free(text);
            const Timing te = measure([&] {
                char* out = nullptr;
                size_t len = 0;
                if (quorzan_encode(input.data(), n, &out, &len) != QUORZAN_OK) std::abort();
                keep(out);
                std::free(out);
            });

            EndToEnd dec{kind, n, "decode"};
            unsigned char* bytes = nullptr;
            size_t bytes_len = 0;
            first_call([&] {
                if (quorzan_decode(kept.data(), kept.size(), &bytes, &bytes_len) != QUORZAN_OK) std::abort();
            }, dec);
            if (bytes_len != n || std::memcmp(bytes, input.data(), n) != 0) std::abort();
            std::free(bytes);
            const Timing td = measure([&] {
                unsigned char* out = nullptr;
                size_t len = 0;
                if (quorzan_decode(kept.data(), kept.size(), &out, &len) != QUORZAN_OK || len != n) std::abort();
                keep(out);
                std::free(out);
            });
            for (auto* row : {&enc, &dec}) {
                const Timing& t = row == &enc ? te : td;
                row->first = mbps(n, t.first);
                row->median = mbps(n, t.median);
                row->best = mbps(n, t.best);
                row->memcpy_best = copy;
                std::printf("E2E %s %zu %s %.1f %.1f %.1f %.1f %ld %.2f\n", row->kind.c_str(), row->size,
                            row->op.c_str(), row->first, row->median, row->best, row->memcpy_best, row->faults,
                            row->peak_mib);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

std::vector<EndToEnd> run_end_to_end(const std::string& stdlib) {
    std::string command = "'";
    command += self_path();
    command += "' --end-to-end --seconds ";
    command += std::to_string(g_seconds);
    command += " --stdlib '";
    command += stdlib;
    command += "'";
    std::vector<EndToEnd> rows;
    const std::string out = run_command(command);
    size_t at = 0;
    while (at < out.size()) {
        const size_t eol = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, eol - at);
        at = eol + 1;
        char kind[16] = {}, op[16] = {};
        EndToEnd r;
        if (std::sscanf(line.c_str(), "E2E %15s %zu %15s %lf %lf %lf %lf %ld %lf", kind, &r.size, op, &r.first,
                        &r.median, &r.best, &r.memcpy_best, &r.faults, &r.peak_mib) == 9) {
            r.kind = kind;
            r.op = op;
            rows.push_back(r);
        }
    }
    return rows;
}

struct WarmRow {
    std::string kind;
    size_t size;
    Figures figures;
};

void print_side_by_side(const std::vector<WarmRow>& warm, const std::vector<EndToEnd>& e2e) {
    std::printf("\nBoth views, best MB/s: the codec with a warm heap, and the C API end to end (default malloc,\n"
                "a fresh result per call, freed by the caller); faults and peak-RSS increase of the first call\n");
    std::printf("%-7s %7s %-7s %9s %9s %9s %8s %9s %8s %11s\n", "input", "size", "op", "warm", "C API",
                "C median", "C/warm", "x memcpy", "faults", "peak +MiB");
    for (const EndToEnd& r : e2e) {
        double w = 0;
        for (const WarmRow& row : warm)
            if (row.kind == r.kind && row.size == r.size) w = r.op == "encode" ? row.figures.encode : row.figures.decode;
        std::printf("%-7s %4zu MiB %-7s %9.0f %9.0f %9.0f %8.2f %9.3f %8ld %11.1f\n", r.kind.c_str(), r.size / MiB,
                    r.op.c_str(), w, r.best, r.median, w > 0 ? r.best / w : 0.0,
                    r.memcpy_best > 0 ? r.best / r.memcpy_best : 0.0, r.faults, r.peak_mib);
    }
    std::fflush(stdout);
}

void write_json(const std::string& path, const std::vector<WarmRow>& warm, const std::vector<EndToEnd>& e2e) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "{\n  \"warm\": [\n");
    for (size_t i = 0; i < warm.size(); ++i)
        std::fprintf(f, "    {\"kind\": \"%s\", \"size\": %zu, \"encode\": %.1f, \"decode\": %.1f}%s\n",
                     warm[i].kind.c_str(), warm[i].size, warm[i].figures.encode, warm[i].figures.decode,
                     i + 1 < warm.size() ? "," : "");
    std::fprintf(f, "  ],\n  \"capi\": [\n");
    for (size_t i = 0; i < e2e.size(); ++i)
        std::fprintf(f,
                     "    {\"kind\": \"%s\", \"size\": %zu, \"op\": \"%s\", \"best\": %.1f, \"median\": %.1f, "
                     "\"memcpy\": %.1f, \"faults\": %ld, \"peak_mib\": %.2f}%s\n",
                     e2e[i].kind.c_str(), e2e[i].size, e2e[i].op.c_str(), e2e[i].best, e2e[i].median,
                     e2e[i].memcpy_best, e2e[i].faults, e2e[i].peak_mib, i + 1 < e2e.size() ? "," : "");
    std::fprintf(f, "  ]\n}\n");
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    std::string python = "python3", stdlib, peak_kind, json;
    bool end_to_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stdlib" && i + 1 < argc) stdlib = argv[++i];
        else if (a == "--python" && i + 1 < argc) python = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) g_seconds = std::atof(argv[++i]);
        else if (a == "--peak-rss" && i + 1 < argc) peak_kind = argv[++i];
        else if (a == "--json" && i + 1 < argc) json = argv[++i];
        else if (a == "--end-to-end") end_to_end = true;
        else {
            std::fprintf(stderr, "usage: %s [--stdlib DIR] [--python EXE] [--seconds S] [--json FILE]\n", argv[0]);
            return 2;
        }
    }
    if (stdlib.empty()) stdlib = python_query(python, "sysconfig.get_paths()[\"stdlib\"]");
    if (!peak_kind.empty()) return peak_rss_child(peak_kind, stdlib);
    if (end_to_end) return end_to_end_child(stdlib);

    // The end-to-end view first, in its own process with glibc's defaults.
    const std::vector<EndToEnd> e2e = run_end_to_end(stdlib);

    // Warmed buffers: every block comes from the heap, and freed memory stays
    // in the process, so that a call reuses pages an earlier call faulted
    // in. With glibc's adaptive defaults, alternating calls whose blocks add
    // up to more than twice the largest one (the single-threaded and the
    // two-thread encodings, say) trim the heap and fault fresh pages in on
    // every call, and the figures measure the page faults. No mmap at all:
    // the threshold stops at 32 MiB, and the 64 MiB encodings, above it,
    // were mapped afresh on every call.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);

    std::vector<WarmRow> warm;
    std::printf("Single thread, warm heap, MB/s (10^6 bytes/s; decode counts output bytes)\n");
    print_header();
    for (const char* kind : {"random", "text"})
        for (const size_t n : SIZES) {
            const Bytes input = input_of(kind, n, stdlib);
            warm.push_back({kind, n, bench_single(kind, input)});
        }
    bench_single("binary", binary_corpus(python, SINGLE_BYTES));

    print_side_by_side(warm, e2e);
    if (!json.empty()) write_json(json, warm, e2e);

    std::printf("\nencode_parallel with 2 threads against encode_range on one thread\n");
    bench_parallel("random", parallel_input("random", stdlib), stdlib);
    bench_parallel("text", parallel_input("text", stdlib), stdlib);
    return 0;
}
