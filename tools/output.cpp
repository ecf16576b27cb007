/*
 * Delivers the tool's output to an open descriptor or to a temporary file that replaces the named
 * one, and breaks text into lines on the way. WrappedText gathers lines in a block and passes it
 * to Output::write, so its finish must come before Output's. An empty path_ marks the descriptor
 * case, and fd_ is -1 whenever nothing is open, which makes a later finish or abandon do nothing.
 */
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

int Output::open_file(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // "dir/a.txt" gives "dir/.a.txt.XXXXXX" and "a.txt" gives "./.a.txt.XXXXXX". Sharing the
    // folder keeps the rename within one file system.
    std::string temp = folder + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600; the file then gets
    // the mode any new file gets, 0666 less the umask.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    // The umask can only be read by setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        return err;
    }
    // Members are set only on success, so a failed open leaves nothing for abandon to remove.
    fd_ = fd;
    path_ = path;
    temp_ = std::move(temp);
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
    // A failed close counts as a failed write and prevents the rename.
    int err = close(fd) != 0 ? errno : 0;
    if (err == 0 && rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) unlink(temp_.c_str());
    temp_.clear();
    return err;
}

void Output::abandon() {
    if (fd_ < 0) return;
    if (path_.empty()) {
        held_ = {};
    } else {
        close(fd_);
        unlink(temp_.c_str());
        temp_.clear();
    }
    fd_ = -1;
}

int WrappedText::put(const char* text, size_t n) {
    if (n == 0) return 0;
    any_ = true;
    if (columns_ == 0) return out_.write(text, n);
    block_.reserve(LINE_BLOCK + 1);
    while (n > 0) {
        const uint64_t line_left = columns_ - column_;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(line_left, n));
        // The extra 1 leaves room for the line feed. Flushing first also keeps the order when a
        // long piece bypasses the block.
        if (block_.size() + take + 1 > LINE_BLOCK) {
            if (const int err = out_.write(block_.data(), block_.size())) return err;
            block_.clear();
        }
        if (take + 1 > LINE_BLOCK) {
            // A line longer than the block goes out on its own.
            if (const int err = out_.write(text, take)) return err;
        } else {
            block_.insert(block_.end(), text, text + take);
        }
        text += take;
        n -= take;
        column_ += take;
        // With 76 columns and column_ at 70, 10 characters split into 6, a line feed and 4.
        if (column_ == columns_) {
            block_.push_back('\n');
            column_ = 0;
        }
    }
    if (block_.size() >= LINE_BLOCK / 2) {
        if (const int err = out_.write(block_.data(), block_.size())) return err;
        block_.clear();
    }
    return 0;
}

int WrappedText::finish() {
    if (!any_) return 0;
    // Unwrapped text never advances column_, so columns_ must be tested too.
    if (columns_ != 0 && column_ == 0) {
        // The last line already ended.
    } else {
        block_.push_back('\n');
    }
    column_ = 0;
    const int err = out_.write(block_.data(), block_.size());
    block_.clear();
    return err;
}

}  // namespace quorzan::tool
