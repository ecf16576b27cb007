#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.hpp"

namespace quorzan::tool {

namespace {
constexpr size_t LINE_BLOCK = size_t{1} << 20;  // wrapped lines gathered per write
}  // namespace

Output::~Output() { abandon(); }

void Output::open_stream(int fd, uint64_t hold) {
    fd_ = fd;
    hold_ = hold;
}

namespace {

constexpr int MAX_LINKS = 40;  // as the kernel's own limit on a path's links

// The folder part of a path, with its final slash: "" for a bare name.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The target of a symbolic link. Returns 0 or an errno.
int read_link(const std::string& link, std::string& target) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            target = std::move(buf);
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

// The file path names, with its symbolic links followed: the file itself when
// it exists (exists is then set and st describes it), else the name at the end
// of its chain of links, which is path itself when it is no link. Returns 0 or
// an errno.
int resolve(const std::string& path, std::string& target, struct stat& st, bool& exists) {
    exists = false;
    if (stat(path.c_str(), &st) == 0) {
        exists = true;
        if (!S_ISREG(st.st_mode)) {
            target = path;
            return 0;
        }
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) return errno;
        target = real;
        std::free(real);
        return 0;
    }
    if (errno != ENOENT) return errno;
    target = path;
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (lstat(target.c_str(), &link) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(link.st_mode)) return 0;
        if (hops == MAX_LINKS) return ELOOP;
        std::string next;
        if (const int err = read_link(target, next)) return err;
        if (next.empty()) return ENOENT;
        target = next[0] == '/' ? next : folder_of(target) + next;
    }
}

// Six letters and digits for a temporary file's name.
std::string random_suffix(unsigned attempt) {
    constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getentropy(bytes, sizeof bytes) != 0) {
        // No entropy source: the process id and the attempt still differ
        // between the runs that could collide.
        const auto seed = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull + attempt * 0xBF58476D1CE4E5B9ull;
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * i + 13));
    }
    std::string s;
    for (const unsigned char b : bytes) s += LETTERS[b % (sizeof LETTERS - 1)];
    return s;
}

}  // namespace

int Output::open_file(const std::string& path) {
    std::string target;
    struct stat st {};
    bool exists = false;
    if (const int err = resolve(path, target, st, exists)) return err;
    if (exists && S_ISDIR(st.st_mode)) return EISDIR;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe cannot be replaced: it is written as it is.
        int fd;
        do {
            fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        fd_ = fd;
        path_ = path;
        return 0;
    }

    const size_t slash = target.rfind('/');
    const std::string stem =
        folder_of(target) + "." + (slash == std::string::npos ? target : target.substr(slash + 1)) + ".";
    cleanup_.start();
    // A new file gets 0666 less the umask from open itself. A replacement
    // starts private and gets the old file's owner and mode before anything
    // is written into it.
    const mode_t create_mode = exists ? 0600 : 0666;
    int fd = -1;
    int err = EEXIST;
    for (unsigned attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        const std::string name = stem + random_suffix(attempt);
        err = cleanup_.with_file([&](std::string& file) {
            fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
            if (fd < 0) return errno;
            file = name;
            return 0;
        });
        if (err == 0) temp_ = name;
    }
    if (err != 0) {
        cleanup_.stop();
        return err;
    }
    fd_ = fd;
    path_ = path;
    target_ = std::move(target);
    if (exists) {
        mode_t mode = st.st_mode & 07777;
        // Owner and group where this process may set them; the set-ID bits
        // only go with the owner or group they were set for.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            mode &= ~mode_t{S_ISUID};
            if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) mode &= ~mode_t{S_ISGID};
        }
        if (fchmod(fd, mode) != 0) {
            err = errno;
            abandon();
            return err;
        }
    }
    return 0;
}

int Output::write(const void* data, size_t n) {
    if (path_.empty() && !streaming_) {
        if (held_.size() + n <= hold_) {
            const auto* p = static_cast<const char*>(data);
            held_.insert(held_.end(), p, p + n);
            return 0;
        }
        // With a hold of 10 and 8 bytes held, 3 more do not fit: the 8 go out first, then the 3.
        // The flag is set before writing, so finish never repeats a failed write.
        streaming_ = true;
        const int err = write_all(fd_, held_.data(), held_.size());
        held_ = {};
        if (err != 0) return err;
    }
    return write_all(fd_, data, n);
}

int Output::finish() {
    if (fd_ < 0) return 0;
    if (path_.empty()) {
        const int fd = fd_;
        fd_ = -1;
        if (streaming_) return 0;
        streaming_ = true;
        const int err = write_all(fd, held_.data(), held_.size());
        held_ = {};
        return err;
    }
    const int fd = fd_;
    fd_ = -1;
    int err = close(fd) != 0 ? errno : 0;
    if (!temp_.empty()) {
        cleanup_.with_file([&](std::string& file) {
            if (err == 0 && rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
            if (err != 0) unlink(temp_.c_str());
            file.clear();
        });
        temp_.clear();
    }
    cleanup_.stop();
    return err;
}

void Output::abandon() {
    if (fd_ < 0) return;
    if (path_.empty()) {
        held_ = {};
    } else {
        close(fd_);
        if (!temp_.empty()) {
            cleanup_.with_file([&](std::string& file) {
                unlink(temp_.c_str());
                file.clear();
            });
            temp_.clear();
        }
        cleanup_.stop();
    }
    fd_ = -1;
}

namespace {

// Copies n >= 32 bytes in 32-byte steps, the last one ending at n: a line
// costs a few moves instead of a call to memcpy.
inline void copy_line(char* out, const char* text, size_t n) {
    for (size_t i = 0; i + 32 < n; i += 32) std::memcpy(out + i, text + i, 32);
    std::memcpy(out + n - 32, text + n - 32, 32);
}

// Wraps n characters of text, the first at `column` of its line, into out.
void wrap_into(const char* text, size_t n, uint64_t column, uint64_t columns, char* out) {
    if (column != 0) {
        // The rest of the line begun before.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, columns - column));
        std::memcpy(out, text, take);
        out += take;
        text += take;
        n -= take;
        if (column + take < columns) return;
        *out++ = '\n';
    }
    const auto line = static_cast<size_t>(columns);
    if (line >= 32) {
        for (; n >= line; n -= line) {
            copy_line(out, text, line);
            out[line] = '\n';
            out += line + 1;
            text += line;
        }
    } else {
        for (; n >= line; n -= line) {
            std::memcpy(out, text, line);
            out[line] = '\n';
            out += line + 1;
            text += line;
        }
    }
    std::memcpy(out, text, n);  // the start of the next line
}

// Characters of text per block: with the line feeds (one per character at
// most, with one column) it fits in the block with what is already there.
constexpr size_t BLOCK_TEXT = LINE_BLOCK / 2;
constexpr size_t BLOCK_ROOM = LINE_BLOCK + 2 * BLOCK_TEXT;

}  // namespace

void LineLayout::place(char* lines, uint64_t offset, const char* text, size_t n) const {
    wrap_into(text, n, (first_column + offset) % columns, columns, lines + bytes(offset));
}

int WrappedText::put_lines(const char* lines, size_t n) {
    if (n == 0) return 0;
    any_ = true;
    if (const int err = flush()) return err;
    const uint64_t bytes = layout().bytes(n);
    column_ = (column_ + n) % columns_;
    return out_.write(lines, static_cast<size_t>(bytes));
}

int WrappedText::flush() {
    if (used_ == 0) return 0;
    const int err = out_.write(block_.get(), used_);
    used_ = 0;
    return err;
}

int WrappedText::put(const char* text, size_t n) {
    if (n == 0) return 0;
    any_ = true;
    if (columns_ == 0) return out_.write(text, n);
    if (!block_) block_.reset(new char[BLOCK_ROOM]);
    while (n > 0) {
        const size_t take = std::min(n, BLOCK_TEXT);
        const size_t lines = static_cast<size_t>((column_ + take) / columns_);
        wrap_into(text, take, column_, columns_, block_.get() + used_);
        used_ += take + lines;
        column_ = (column_ + take) % columns_;
        text += take;
        n -= take;
        if (used_ >= LINE_BLOCK) {
            if (const int err = flush()) return err;
        }
    }
    return 0;
}

int WrappedText::finish() {
    if (!any_) return 0;
    if (columns_ == 0 || column_ != 0) {
        if (!block_) block_.reset(new char[BLOCK_ROOM]);
        block_[used_++] = '\n';
        column_ = 0;
    }
    return flush();
}

}  // namespace quorzan::tool
