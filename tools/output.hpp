// Where the tool's output goes, and what happens to it when the run fails.
//
// Standard output: the first `hold` bytes are held back and written only when
// the run succeeds or when more output follows them; so a run that fails
// while its whole output fits in the hold writes nothing, and a longer run
// that fails has written what it produced before the failure (the exit
// status then says it failed, as with coreutils base64).
//
// A named file: the output goes to a new temporary file in the folder of the
// file it replaces, and is renamed over it only when the run succeeds. A
// symbolic link is followed to the file it names (through any chain of
// links, to a file that does not exist yet too), and that file is the one
// replaced, in its own folder; the link stays. The temporary file is created
// exclusively (never an existing file); it gets the permission bits of the
// file it replaces, and its owner and group where the process may set them
// (set-user-ID and set-group-ID bits only with the owner or group they belong
// to), or else the mode any new file gets, 0666 less the umask. Replacing a
// file gives the name a new file: another hard link to the old one keeps the
// old content. A failed run, or one stopped by SIGINT, SIGTERM, SIGHUP or
// SIGPIPE, removes the temporary file and leaves the named file as it was.
// An existing file that is not a regular file (a device, a pipe) is written
// in place, as a shell redirection would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signals.hpp"

namespace quorzan::tool {

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();  // abandons an output that was neither finished nor abandoned

    // An open descriptor (standard output) with a hold of `hold` bytes.
    void open_stream(int fd, uint64_t hold);
    // A temporary file beside the file `path` names. Returns 0 or an errno.
    int open_file(const std::string& path);

    // Returns 0 or an errno.
    int write(const void* data, size_t n);
    // Writes what is held, or closes the temporary file and renames it over
    // the named file. Returns 0 or an errno (the temporary file is then gone).
    int finish();
    // Drops what is held, or removes the temporary file.
    void abandon();

    // The name used in messages about writing.
    std::string name() const { return path_.empty() ? "standard output" : path_; }

private:
    int fd_ = -1;
    std::string path_;      // the named file; empty for a descriptor
    std::string temp_;      // the temporary file while it exists
    std::string target_;    // the file it replaces: path_ with its links followed
    SignalCleanup cleanup_;  // removes temp_ when a signal stops the run
    uint64_t hold_ = 0;
    bool streaming_ = false;  // a descriptor: the held bytes have been written
    std::vector<char> held_;
};

// Where the characters of a text go in its lines of `columns` characters
// (more than 0), each line followed by a line feed, when its first character
// is at `first_column` of its line: the place of each part is known from its
// offset alone, so the parts can be laid out in any order, on any thread.
struct LineLayout {
    uint64_t columns = 1;
    uint64_t first_column = 0;  // below columns

    // Bytes of the lines that hold the text's first n characters (with the
    // line feed of a line they fill): where character n goes.
    uint64_t bytes(uint64_t n) const { return n + (first_column + n) / columns; }
    // Writes characters [offset, offset + n) of the text, text[0, n), and the
    // line feeds among and after them, at their place in lines; nothing else.
    void place(char* lines, uint64_t offset, const char* text, size_t n) const;
};

// Text in lines of `columns` characters, each ending with a line feed (0: one
// line); the last line ends with a line feed too, and empty text writes
// nothing. The same bytes whatever pieces the text arrives in.
class WrappedText {
public:
    WrappedText(Output& out, uint64_t columns) : out_(out), columns_(columns) {}
    int put(const char* text, size_t n);  // 0 or an errno
    int finish();                          // the last line feed; 0 or an errno

    uint64_t columns() const { return columns_; }
    // The layout of the text put next (columns() more than 0).
    LineLayout layout() const { return {columns_, column_}; }
    // The next n characters, already laid out in lines by layout().place:
    // lines holds layout().bytes(n) bytes. Returns 0 or an errno.
    int put_lines(const char* lines, size_t n);

private:
    int flush();

    Output& out_;
    uint64_t columns_;
    uint64_t column_ = 0;  // characters on the current line
    bool any_ = false;
    std::unique_ptr<char[]> block_;  // lines gathered for one write
    size_t used_ = 0;
};

}  // namespace quorzan::tool
