// The parallel encoder against the single-threaded encoder, in one process,
// on inputs of 24 MiB whose group phase and signal density differ:
//   random+0..3  random bytes of 24 MiB plus 0 to 3 bytes (the phase at each
//                chunk start depends on the length);
//   phase        random bytes with a 9-byte zero run at 1 MiB + 1, whose tail
//                signal shifts the group phase of everything after it;
//   text         the .py sources of the Python standard library;
//   elf          ELF executables and shared libraries;
//   xz, gz       the text corpus compressed (high-entropy data without
//                signals, as compressed files are).
// The corpus files are made by bench/python/parallel_corpus.py (run.sh does
// it); each is repeated to 24 MiB.
//
// Two views, side by side:
//   warm  the heap keeps freed blocks (glibc tunables set by this program), so
//         every call after the first reuses pages already faulted in: the
//         codec's own speed;
//   e2e   default malloc, a fresh result per call, as a user's program calls
//         it (run in a child process that sets nothing).
// For each input, one call of each kind alternates (1 thread, 2 threads, 1,
// 2, ...) so that both see the same machine load; the figures are medians and
// bests of the rounds, MB/s of input (10^6 bytes per second), and memcpy of
// the same size measured in the same process. "x1" is the speed-up of two
// threads over one thread (best over best, and median over median); "cpu2/1"
// the CPU time of a two-thread call over that of a one-thread call (medians),
// the work the parallel encoder adds, which is what a loaded machine shows
// when its wall times do not. The peak
// RSS increase and minor faults of one two-thread call are measured in a
// fresh child process each.
//
// Usage: quorzan_parallel_bench --corpus DIR [--rounds N] [--threads T]
//        quorzan_parallel_bench --view e2e|warm ...     (used internally)
//        quorzan_parallel_bench --peak NAME ...        (used internally)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encode.hpp"
#include "parallel.hpp"

#include "bench_inputs.hpp"

namespace {

using namespace quorzan::bench;
using namespace quorzan::codec;
using Clock = std::chrono::steady_clock;

constexpr size_t MiB = 1048576;
constexpr size_t SIZE = 24 * MiB;

volatile uint64_t sink;
void keep(const std::string& s) { sink = sink + s.size() + static_cast<uint8_t>(s.empty() ? 0 : s[s.size() / 2]); }

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* const NAMES[] = {"random+0", "random+1", "random+2", "random+3", "phase", "text", "elf", "xz", "gz"};

Bytes make_input(const std::string& name, const std::string& corpus) {
    if (name.rfind("random+", 0) == 0) return random_bytes(SIZE + std::stoul(name.substr(7)), 1);
    if (name == "phase") {
        Bytes b = random_bytes(SIZE, 2);
        std::fill_n(b.begin() + MiB + 1, 9, 0);
        return b;
    }
    const fs::path file = fs::path(corpus) / (name + ".bin");
    if (corpus.empty() || !fs::exists(file)) return {};
    return repeated_to(read_file(file), SIZE);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the process, every thread: on a loaded machine the work a call
// does, where its wall time says how much of the machine it got.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Times {
    std::vector<double> s;
    double best() const { return *std::min_element(s.begin(), s.end()); }
    double median() const {
        std::vector<double> v = s;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

double mbps(size_t n, double t) { return static_cast<double>(n) / t / 1e6; }

// One input, both calls alternating.
void bench_input(const std::string& name, const Bytes& input, int rounds, uint64_t threads, const char* view) {
    const uint8_t* in = input.data();
    const uint64_t n = input.size();
    Times one, two, copy, cpu_one, cpu_two;
    std::string expected;
    Bytes target(n);
    for (int r = 0; r < rounds + 1; ++r) {  // round 0 warms up and is not counted
        double c0 = cpu_seconds();
        auto t0 = Clock::now();
        {
            std::string a = encode_range(in, n, 0, n, {}, false).text;
            const double t = seconds_since(t0);
            if (r > 0) one.s.push_back(t), cpu_one.s.push_back(cpu_seconds() - c0);
            if (r == 0) expected = a;
            keep(a);
        }
        c0 = cpu_seconds();
        t0 = Clock::now();
        {
            ParallelEncoding b = encode_parallel(in, n, threads);
            const double t = seconds_since(t0);
            if (r > 0) two.s.push_back(t), cpu_two.s.push_back(cpu_seconds() - c0);
            if (r == 0 && (!b.ok() || b.text != expected)) {
                std::printf("%s: the parallel encoding differs from the single-threaded one\n", name.c_str());
                std::exit(1);
            }
            keep(b.text);
        }
        t0 = Clock::now();
        std::memcpy(target.data(), in, n);
        if (r > 0) copy.s.push_back(seconds_since(t0));
        sink = sink + target[n / 3];
    }
    std::printf("%-5s %-9s %8.0f %8.0f %8.0f %8.0f %6.2f %6.2f %6.2f %8.0f\n", view, name.c_str(),
                mbps(n, one.median()), mbps(n, one.best()), mbps(n, two.median()), mbps(n, two.best()),
                one.median() / two.median(), one.best() / two.best(), cpu_two.median() / cpu_one.median(),
                mbps(n, copy.best()));
    std::fflush(stdout);
}

int run_view(const std::string& view, const std::string& corpus, int rounds, uint64_t threads) {
    if (view == "warm") {
        // Freed blocks stay in the heap: no fresh pages after the first call.
        // Nothing is mapped apart (glibc refuses a mapping threshold above
        // 32 MiB, so none is set).
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, 512 * MiB);
        mallopt(M_ARENA_MAX, 1);
    }
    for (const char* name : NAMES) {
        const Bytes input = make_input(name, corpus);
        if (input.empty()) continue;
        bench_input(name, input, rounds, threads, view.c_str());
    }
    return 0;
}

long statm_resident_pages() {
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident;
}

// One two-thread call in this fresh process: the peak RSS above the input.
int run_peak(const std::string& name, const std::string& corpus, uint64_t threads) {
    const Bytes input = make_input(name, corpus);
    if (input.empty()) return 0;
    // The peak resident set is reset to the current one, so that it measures
    // the call alone.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    const long page = sysconf(_SC_PAGESIZE);
    const long before = statm_resident_pages() * page;
    rusage u0{};
    getrusage(RUSAGE_SELF, &u0);
    ParallelEncoding r = encode_parallel(input.data(), input.size(), threads);
    rusage u1{};
    getrusage(RUSAGE_SELF, &u1);
    const double text = static_cast<double>(r.text.size());
    const double peak = static_cast<double>(u1.ru_maxrss) * 1024.0 - static_cast<double>(before);
    std::printf("peak  %-9s %8.1f MiB over the input (text %5.1f MiB, %.2fx text), %ld minor faults\n", name.c_str(),
                peak / MiB, text / MiB, peak / text, u1.ru_minflt - u0.ru_minflt);
    return 0;
}

// The speed-up the machine offers at the moment: the same arithmetic on one
// thread, then split over `threads` threads. On a shared machine this is the
// ceiling for every figure above; it is printed so that a reader can tell a
// slow encoder from a busy machine.
double machine_ceiling(uint64_t threads) {
    const auto spin = [](uint64_t n) {
        uint64_t x = 1;
        for (uint64_t i = 0; i < n; ++i) x = x * 6364136223846793005ull + 1;
        sink = sink + x;
    };
    constexpr uint64_t N = 200000000;
    double best = 0;
    for (int r = 0; r < 3; ++r) {
        auto t0 = Clock::now();
        spin(N);
        const double one = seconds_since(t0);
        t0 = Clock::now();
        std::vector<std::thread> pool;
        for (uint64_t t = 0; t < threads; ++t) pool.emplace_back(spin, N / threads);
        for (std::thread& t : pool) t.join();
        best = std::max(best, one / seconds_since(t0));
    }
    return best;
}

int run_child(const std::vector<std::string>& args) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string corpus, view, peak;
    int rounds = 7;
    uint64_t threads = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--corpus" && i + 1 < argc) corpus = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--threads" && i + 1 < argc) threads = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--view" && i + 1 < argc) view = argv[++i];
        else if (a == "--peak" && i + 1 < argc) peak = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s --corpus DIR [--rounds N] [--threads T]\n", argv[0]);
            return 2;
        }
    }
    if (!view.empty()) return run_view(view, corpus, rounds, threads);
    if (!peak.empty()) return run_peak(peak, corpus, threads);

    std::printf("encode_parallel with %llu threads against encode_range on one thread, 24 MiB inputs,\n"
                "%d rounds alternating; MB/s of input, median and best; x1 = speed-up (median, best)\n\n",
                static_cast<unsigned long long>(threads), rounds);
    std::printf("machine ceiling: %llu threads of plain arithmetic run %.2fx as fast as one, now\n\n",
                static_cast<unsigned long long>(threads), machine_ceiling(threads));
    std::printf("view  input      1t med  1t best  2t med  2t best  x1 med x1 best  cpu2/1  memcpy\n");
    const std::string self = argv[0];
    const std::string t = std::to_string(threads), r = std::to_string(rounds);
    for (const char* v : {"warm", "e2e"})
        if (run_child({self, "--view", v, "--corpus", corpus, "--rounds", r, "--threads", t}) != 0) return 1;
    std::printf("\n");
    for (const char* name : NAMES)
        if (run_child({self, "--peak", name, "--corpus", corpus, "--threads", t}) != 0) return 1;
    std::printf("\nmachine ceiling after the runs: %.2fx\n", machine_ceiling(threads));
    return 0;
}
