// quorzan: encode or decode a file or standard input to standard output (or
// to a file), in the manner of coreutils base64.
//
// The input is read and written as a stream, in memory bounded by
// StreamLimits whatever its size. Output to standard output is held back up
// to a bound, so a decode error within it leaves standard output untouched;
// output to a file goes to a temporary file renamed only on success (see
// output.hpp for modes, owners and links). Every
// failure prints one line (two for a usage error) to standard error and exits
// with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "decode.hpp"
#include "format.hpp"
#include "io.hpp"
#include "limits.hpp"
#include "message.hpp"
#include "options.hpp"
#include "output.hpp"
#include "stream.hpp"

namespace {

using namespace quorzan;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAIL = 1;

constexpr char HELP[] =
    "Usage: quorzan [OPTION]... [FILE]\n"
    "Quorzan-encode or decode FILE, or standard input, to standard output.\n"
    "\n"
    "With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "  -d, --decode          decode data\n"
    "      --check           decode data and write nothing; exit with status 0\n"
    "                          when the input is the canonical text of the\n"
    "                          bytes it decodes to (whitespace ignored), else\n"
    "                          report the byte offset of its first character\n"
    "                          that differs from the canonical text, and exit\n"
    "                          with status 1\n"
    "  -o, --output=FILE     write to FILE instead of standard output (- means\n"
    "                          standard output). The output goes to a new\n"
    "                          temporary file in FILE's folder that replaces\n"
    "                          FILE only when the run succeeds, with FILE's\n"
    "                          mode, owner and group; a symbolic link is\n"
    "                          followed and its target replaced. A failed run,\n"
    "                          or one stopped by a signal, leaves FILE as it\n"
    "                          was and no temporary file\n"
    "  -t, --threads=N       use up to N threads; 0 (the default) means one per\n"
    "                          processor the tool may run on. With two or more,\n"
    "                          each window of the input is encoded by the\n"
    "                          parallel encoder while the next one is read, and\n"
    "                          decoding reads ahead. The output never depends\n"
    "                          on N\n"
    "  -w, --wrap=COLS       wrap encoded lines after COLS characters (default 76).\n"
    "                          Use 0 to disable line wrapping\n"
    "  -h, --help            display this help and exit\n"
    "      --version         output version information and exit\n"
    "\n"
    "Encoded output ends with a newline unless it is empty, also with -w 0.\n"
    "When decoding, whitespace (TAB, LF, CR, space) anywhere in the input is\n"
    "ignored. Input of any size is encoded and decoded as a stream, in bounded\n"
    "memory (under 128 MiB); a regular file is read through a memory mapping.\n"
    "\n"
    "A decode error is reported on standard error with its byte offset in the\n"
    "input. Output to standard output is held back up to 8 MiB: when the whole\n"
    "output fits, an error leaves standard output untouched; beyond that,\n"
    "output is written as the input is read, and what was written before an\n"
    "error stays written. Use -o to get all or nothing.\n"
    "\n"
    "Exit status is 0 on success and 1 on any failure, bad usage included.\n";

// Joins the line first so that it normally goes out in one write. That allocates, which is why the
// handlers in main use print_failure instead. The result is dropped because there is nowhere left
// to report a failure of standard error.
void print_error(const std::string& message) {
    const std::string line = "quorzan: " + message + "\n";
    (void)tool::write_all(STDERR_FILENO, line.data(), line.size());
}

// For the exception handlers of main: allocates nothing, throws nothing.
void print_failure(const char* what, const char* detail = nullptr) noexcept {
    // The array form lets sizeof give the length at compile time; the - 1 leaves out the
    // terminator.
    constexpr char PREFIX[] = "quorzan: ";
    (void)tool::write_all(STDERR_FILENO, PREFIX, sizeof PREFIX - 1);
    (void)tool::write_all(STDERR_FILENO, what, std::strlen(what));
    if (detail != nullptr) (void)tool::write_all(STDERR_FILENO, detail, std::strlen(detail));
    (void)tool::write_all(STDERR_FILENO, "\n", 1);
}

// Used for messages only; open_input makes the same test on "-" to choose the descriptor.
std::string input_name(const std::string& file) { return file == "-" ? "standard input" : file; }

// Serves the help and version actions, which write straight to standard output and do not go
// through tool::Output. True means success, and the caller turns it into the exit status.
bool write_output(int err) {
    if (err == 0) return true;
    print_error(std::string("error writing standard output: ") + std::strerror(err));
    return false;
}

// Opens the input, or prints why it cannot and returns -1.
int open_input(const std::string& file) {
    if (file == "-") return STDIN_FILENO;
    int fd;
    // A signal can interrupt open() before it finishes, for example on a slow device or a FIFO, so
    // that case is tried again and not reported.
    do {
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) print_error(file + ": " + std::strerror(errno));
    return fd;
}

// Prints why a stream failed.
void report(const tool::Options& options, const tool::Output& out, const tool::StreamResult& r) {
    using Status = tool::StreamResult::Status;
    switch (r.status) {
        case Status::ok:
            break;
        case Status::read_error:
            print_error("error reading " + input_name(options.file) + ": " + std::strerror(r.err));
            break;
        case Status::write_error:
            print_error("error writing " + out.name() + ": " + std::strerror(r.err));
            break;
        case Status::decode_error:
            print_error(input_name(options.file) + ": " + messages::describe(r.error));
            break;
        case Status::not_canonical:
            print_error(input_name(options.file) + ": not canonical: first difference at byte offset " +
                        std::to_string(r.difference));
            break;
    }
}

int run(const tool::Options& options) {
    const tool::StreamLimits limits = tool::stream_limits();
    const int fd = open_input(options.file);
    if (fd < 0) return EXIT_FAIL;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != STDIN_FILENO) close(fd);
        }
    } closer{fd};

    if (options.check) {
        const tool::StreamResult result = tool::check_stream(fd, limits, options.threads);
        if (result.status == tool::StreamResult::Status::ok) return EXIT_OK;
        tool::Output none;
        report(options, none, result);
        return EXIT_FAIL;
    }

    tool::Output out;
    if (options.output == "-") {
        out.open_stream(STDOUT_FILENO, limits.hold);
    } else if (const int err = out.open_file(options.output)) {
        print_error(options.output + ": " + std::strerror(err));
        return EXIT_FAIL;
    }

    tool::StreamResult result;
    if (options.decode) {
        result = tool::decode_stream(fd, out, limits, options.threads);
    } else {
        tool::WrappedText text(out, options.wrap);
        result = tool::encode_stream(fd, text, options.threads, limits);
        if (result.status == tool::StreamResult::Status::ok) {
            if (const int err = text.finish()) {
                result.status = tool::StreamResult::Status::write_error;
                result.err = err;
            }
        }
    }
    if (result.status == tool::StreamResult::Status::ok) {
        if (const int err = out.finish()) {
            result.status = tool::StreamResult::Status::write_error;
            result.err = err;
        }
    }
    if (result.status != tool::StreamResult::Status::ok) {
        out.abandon();
        report(options, out, result);
        return EXIT_FAIL;
    }
    return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    // Handlers are tried in order and the first match wins. bad_alloc and length_error both derive
    // from std::exception, so they must stay ahead of the general handler or their own message
    // would never be printed.
    try {
        const tool::ParseResult parsed = tool::parse_options(std::vector<std::string>(argv + 1, argv + argc));
        // Checked before the action, so a bad option wins even after a valid one: --help --bogus
        // prints the usage error and exits with 1.
        if (!parsed.error.empty()) {
            print_error(parsed.error + "\nTry 'quorzan --help' for more information.");
            return EXIT_FAIL;
        }
        switch (parsed.options.action) {
            case tool::Action::help:
                return write_output(tool::write_all(STDOUT_FILENO, HELP, sizeof HELP - 1)) ? EXIT_OK : EXIT_FAIL;
            case tool::Action::version: {
                const std::string v = std::string("quorzan ") + codec::LIBRARY_VERSION +
                                      "\nQuorzan text format revision " + codec::SPEC_VERSION + "\n";
                return write_output(tool::write_all(STDOUT_FILENO, v.data(), v.size())) ? EXIT_OK : EXIT_FAIL;
            }
            case tool::Action::run:
                return run(parsed.options);
        }
    } catch (const std::bad_alloc&) {
        print_failure("memory exhausted");
    } catch (const std::length_error&) {
        // Standard containers throw length_error for a size beyond max_size(), a request no amount
        // of memory could meet, so it gets the same message as a failed allocation.
        print_failure("memory exhausted");
    } catch (const codec::InternalError& e) {
        print_failure("internal error: ", e.what());
    } catch (const std::exception& e) {
        print_failure("internal error: ", e.what());
    } catch (...) {
        print_failure("internal error: unknown exception");
    }
    // Reached after a handler has printed its line; by then the locals of run have been destroyed.
    return EXIT_FAIL;
}
