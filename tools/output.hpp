// Where the tool's output goes, and what happens to it when the run fails.
//
// Standard output: the first `hold` bytes are held back and written only when
// the run succeeds or when more output follows them; so a run that fails
// while its whole output fits in the hold writes nothing, and a longer run
// that fails has written what it produced before the failure (the exit
// status then says it failed, as with coreutils base64).
//
// A named file: the output goes to a new temporary file in the same folder,
// created exclusively (never an existing file) with the permissions a new file
// gets under the umask, and is renamed over the named file only when the run
// succeeds. A failed run removes the temporary file and leaves the named file
// as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorzan::tool {

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();  // abandons an output that was neither finished nor abandoned

    // An open descriptor (standard output) with a hold of `hold` bytes.
    void open_stream(int fd, uint64_t hold);
    // A temporary file beside `path`. Returns 0 or an errno.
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
    uint64_t hold_ = 0;
    bool streaming_ = false;  // a descriptor: the held bytes have been written
    std::vector<char> held_;
};

// Text in lines of `columns` characters, each ending with a line feed (0: one
// line); the last line ends with a line feed too, and empty text writes
// nothing. The same bytes whatever pieces the text arrives in.
class WrappedText {
public:
    WrappedText(Output& out, uint64_t columns) : out_(out), columns_(columns) {}
    int put(const char* text, size_t n);  // 0 or an errno
    int finish();                          // the last line feed; 0 or an errno

private:
    Output& out_;
    uint64_t columns_;
    uint64_t column_ = 0;  // characters on the current line
    bool any_ = false;
    std::vector<char> block_;
};

}  // namespace quorzan::tool
