// The benchmarks' inputs: fixed-seed random bytes, the Python standard
// library's .py sources, and ELF executables and libraries (the Python
// interpreter, libpython and the libraries the program has loaded; or the
// system's programs and libraries), each cut or repeated to a size. Shared
// by the benchmark programs.
#pragma once

#include <link.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quorzan::bench {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// n bytes from a fixed-seed generator.
inline Bytes random_bytes(size_t n, uint64_t seed = 0x5eed) {
    Bytes out(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return out;
}

inline std::string run_command(const std::string& command) {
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

inline std::string python_query(const std::string& python, const std::string& expr) {
    return run_command(python + " -c 'import sys, sysconfig; print(" + expr + ")' 2>/dev/null");
}

// Appends the file's bytes, up to `limit` bytes in all.
inline void append_file(Bytes& out, const fs::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in || out.size() >= limit) return;
    char buf[65536];
    while (out.size() < limit && in.read(buf, sizeof buf).gcount() > 0) {
        const auto n = std::min<size_t>(static_cast<size_t>(in.gcount()), limit - out.size());
        out.insert(out.end(), buf, buf + n);
    }
}

// The standard library's .py sources in path order (third-party packages
// under site-packages left out).
inline Bytes text_corpus(const std::string& stdlib, size_t limit) {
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

inline bool is_elf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

inline int collect_loaded_object(dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_name && info->dlpi_name[0] == '/')
        static_cast<std::vector<fs::path>*>(data)->emplace_back(info->dlpi_name);
    return 0;
}

inline Bytes binary_corpus(const std::string& python, size_t limit) {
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

// ELF files from the system's program and library directories, up to
// `limit` bytes: every ELF file of /usr/bin and /usr/lib (recursively, no
// symbolic links) of at most 4 MiB, so that no one file fills the corpus,
// taken in the order of a hash of their paths, which mixes programs and
// libraries of every kind the same way on every run.
inline Bytes elf_corpus(size_t limit) {
    std::vector<std::pair<uint64_t, fs::path>> files;
    for (const char* dir : {"/usr/bin", "/usr/lib"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code e;
            if (it->is_symlink(e) || !it->is_regular_file(e) || it->file_size(e) > (4u << 20)) continue;
            uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
            for (const char c : it->path().string()) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
            files.emplace_back(h, it->path());
        }
    }
    std::sort(files.begin(), files.end());
    Bytes out;
    out.reserve(limit);
    for (const auto& [hash, f] : files) {
        if (out.size() >= limit) break;
        if (is_elf(f)) append_file(out, f, limit);
    }
    return out;
}

// Repeats the input until it holds n bytes.
inline Bytes repeated_to(const Bytes& base, size_t n) {
    Bytes out;
    out.reserve(n);
    while (!base.empty() && out.size() < n)
        out.insert(out.end(), base.begin(), base.begin() + static_cast<ptrdiff_t>(std::min(base.size(), n - out.size())));
    return out;
}

}  // namespace quorzan::bench
