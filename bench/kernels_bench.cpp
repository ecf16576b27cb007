// Throughput of each kernel of the codec, against memcpy measured in the
// same run: one table per kernel this CPU runs (scalar, AVX2, AVX-512), each
// kernel chosen through the codec's kernel seam.
//
// Inputs of 16 MiB, made or found at run time:
//   random  bytes from a fixed-seed generator;
//   text    the .py sources of the Python standard library, concatenated;
//   binary  ELF executables and shared libraries (the Python interpreter,
//           libpython and the libraries this program has loaded).
// For each: single-threaded encode (encode_range over the whole input) and
// decode (decode_text of the canonical text). The heap is warm: glibc keeps
// freed blocks up to 32 MiB, so every call after the first reuses pages
// already faulted in (the codec's own work, without the first touch of fresh
// pages; the end-to-end view is quorzan_bench's). The kernels and memcpy are
// run in turn, round after round, and each figure is its best round, so
// that the machine's load affects them alike. Times are the thread's CPU
// time (page faults included), not wall time: on a shared machine a call
// that is descheduled half-way would otherwise count the other programs'
// time. MB/s are 10^6 bytes per second; encode counts input bytes, decode
// counts output bytes.
//
// Usage: quorzan_kernels_bench [--stdlib DIR] [--python EXE] [--seconds S]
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

namespace {

namespace fs = std::filesystem;
using namespace quorzan::codec;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t SIZE = 16 * 1048576;
double g_seconds = 1.0;  // per input and operation, all kernels together

Bytes random_bytes(size_t n) {
    Bytes out(n);
    std::mt19937_64 rng(0x5eed);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return out;
}

std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string python_query(const std::string& python, const std::string& expr) {
    return run_command(python + " -c 'import sys, sysconfig; print(" + expr + ")' 2>/dev/null");
}

void append_file(Bytes& out, const fs::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in || out.size() >= limit) return;
    char buf[65536];
    while (out.size() < limit && in.read(buf, sizeof buf).gcount() > 0) {
        const auto n = std::min<size_t>(static_cast<size_t>(in.gcount()), limit - out.size());
        out.insert(out.end(), buf, buf + n);
    }
}

Bytes text_corpus(const std::string& stdlib, size_t limit) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(stdlib, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == "site-packages") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().extension() == ".py" && it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    Bytes out;
    out.reserve(limit);
    for (const fs::path& f : files) append_file(out, f, limit);
    return out;
}

bool is_elf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

int collect_loaded_object(dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_name && info->dlpi_name[0] == '/')
        static_cast<std::vector<fs::path>*>(data)->emplace_back(info->dlpi_name);
    return 0;
}

Bytes binary_corpus(const std::string& python, size_t limit) {
    std::vector<fs::path> files;
    const std::string exe = python_query(python, "sys.executable");
    if (!exe.empty()) files.emplace_back(fs::canonical(exe));
    dl_iterate_phdr(collect_loaded_object, &files);
    const std::string libdir = python_query(python, "sysconfig.get_config_var(\"LIBDIR\")");
    const std::string lib = python_query(python, "sysconfig.get_config_var(\"LDLIBRARY\")");
    if (!libdir.empty() && !lib.empty()) files.emplace_back(fs::path(libdir) / lib);
    Bytes out;
    out.reserve(limit);
    std::vector<fs::path> used;
    for (const fs::path& f : files) {
        std::error_code ec;
        const fs::path real = fs::canonical(f, ec);
        if (ec || std::find(used.begin(), used.end(), real) != used.end() || !is_elf(real)) continue;
        used.push_back(real);
        append_file(out, real, limit);
    }
    return out;
}

Bytes repeated_to(const Bytes& base, size_t n) {
    Bytes out;
    out.reserve(n);
    while (!base.empty() && out.size() < n)
        out.insert(out.end(), base.begin(), base.begin() + static_cast<ptrdiff_t>(std::min(base.size(), n - out.size())));
    return out;
}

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
    double mbps, ratio;
};

}  // namespace

int main(int argc, char** argv) {
    std::string python = "python3", stdlib;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stdlib" && i + 1 < argc) stdlib = argv[++i];
        else if (a == "--python" && i + 1 < argc) python = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) g_seconds = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--stdlib DIR] [--python EXE] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (stdlib.empty()) stdlib = python_query(python, "sysconfig.get_paths()[\"stdlib\"]");
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);

    std::vector<const kernels::Kernels*> ks = {&kernels::SCALAR};
    for (const kernels::Kernels* k : {kernels::avx2_kernels(), kernels::avx512_kernels()})
        if (k && kernels::supported(*k)) ks.push_back(k);

    const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"random", random_bytes(SIZE)},
        {"text", repeated_to(text_corpus(stdlib, SIZE), SIZE)},
        {"binary", repeated_to(binary_corpus(python, SIZE), SIZE)},
    };

    std::printf("CPU: %s\nselected kernel: %s\n", cpu_flags().c_str(), kernels::selected().name);
    std::printf("warm heap, 16 MiB, thread CPU time, best of rounds taken in turn; ratio = memcpy time / codec time\n\n");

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
        for (const kernels::Kernels* k : ks) {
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
        for (size_t i = 0; i < ks.size(); ++i) {
            tables[i].push_back({name, "encode", static_cast<double>(input.size()) / te[i + 1] / 1e6, te[0] / te[i + 1]});
            tables[i].push_back({name, "decode", static_cast<double>(input.size()) / td[i + 1] / 1e6, td[0] / td[i + 1]});
        }
        std::printf("%-8s memcpy %8.0f MB/s (encode round), %8.0f MB/s (decode round); text %zu chars\n", name,
                    static_cast<double>(input.size()) / te[0] / 1e6, static_cast<double>(input.size()) / td[0] / 1e6,
                    text.size());
    }
    for (size_t i = 0; i < ks.size(); ++i) {
        std::printf("\nkernel %s\n%-8s %-7s %10s %10s\n", ks[i]->name, "input", "op", "MB/s", "x memcpy");
        for (const Row& r : tables[i])
            std::printf("%-8s %-7s %10.0f %10.3f\n", r.input.c_str(), r.op.c_str(), r.mbps, r.ratio);
    }
    return 0;
}
