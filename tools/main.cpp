// quorzan: encode or decode a file or standard input to standard output, in
// the manner of coreutils base64.
//
// The whole input is read before anything is written, so a decode error
// leaves standard output untouched. Every failure prints one line (two for a
// usage error) to standard error and exits with status 1.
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
#include "encode.hpp"
#include "format.hpp"
#include "io.hpp"
#include "latin1.hpp"
#include "message.hpp"
#include "options.hpp"
#include "parallel.hpp"
#include "threads.hpp"
#include "utf8.hpp"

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
    "  -t, --threads=N       encode on N threads; 0 (the default) means one per\n"
    "                          online processor. Inputs under 2 MiB are encoded\n"
    "                          on one thread. The output never depends on N\n"
    "  -w, --wrap=COLS       wrap encoded lines after COLS characters (default 76).\n"
    "                          Use 0 to disable line wrapping\n"
    "  -h, --help            display this help and exit\n"
    "      --version         output version information and exit\n"
    "\n"
    "Encoded output ends with a newline unless it is empty, also with -w 0.\n"
    "When decoding, whitespace (TAB, LF, CR, space) anywhere in the input is\n"
    "ignored. A decode error is reported on standard error and nothing is\n"
    "written to standard output.\n"
    "\n"
    "Exit status is 0 on success and 1 on any failure, bad usage included.\n";

void print_error(const std::string& message) {
    const std::string line = "quorzan: " + message + "\n";
    (void)tool::write_all(STDERR_FILENO, line.data(), line.size());
}

// For the exception handlers of main: allocates nothing, throws nothing.
void print_failure(const char* what, const char* detail = nullptr) noexcept {
    constexpr char PREFIX[] = "quorzan: ";
    (void)tool::write_all(STDERR_FILENO, PREFIX, sizeof PREFIX - 1);
    (void)tool::write_all(STDERR_FILENO, what, std::strlen(what));
    if (detail != nullptr) (void)tool::write_all(STDERR_FILENO, detail, std::strlen(detail));
    (void)tool::write_all(STDERR_FILENO, "\n", 1);
}

std::string input_name(const std::string& file) { return file == "-" ? "standard input" : file; }

// Reads the whole input, or prints why it cannot and returns false.
bool read_input(const std::string& file, std::vector<uint8_t>& data) {
    int fd = STDIN_FILENO;
    if (file != "-") {
        do {
            fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            print_error(file + ": " + std::strerror(errno));
            return false;
        }
    }
    const int err = tool::read_all(fd, data);
    if (fd != STDIN_FILENO) close(fd);
    if (err != 0) {
        print_error("error reading " + input_name(file) + ": " + std::strerror(err));
        return false;
    }
    return true;
}

bool write_output(int err) {
    if (err == 0) return true;
    print_error(std::string("error writing standard output: ") + std::strerror(err));
    return false;
}

int run_encode(const tool::Options& options, const std::vector<uint8_t>& data) {
    codec::ParallelEncoding result = codec::encode_on_threads(data.data(), data.size(), options.threads);
    if (!result.ok()) {
        print_error(result.failure);
        return EXIT_FAIL;
    }
    const std::string& text = result.text;
    return write_output(tool::write_wrapped(STDOUT_FILENO, text, options.wrap)) ? EXIT_OK : EXIT_FAIL;
}

int run_decode(const tool::Options& options, const std::vector<uint8_t>& data) {
    // The input goes to the decoder as UTF-8 when it is UTF-8 (ASCII, the
    // normal case, included), so that a message shows the character the user
    // sees; other bytes are taken as Latin-1, one character per byte. Either
    // way a reported offset lies before the first non-ASCII byte, so it is an
    // offset in the input as given.
    const codec::Decoded decoded = tool::is_utf8(data.data(), data.size())
                                       ? codec::decode_text(data.data(), data.size())
                                       : codec::decode_latin1(data.data(), data.size());
    if (!decoded.ok) {
        print_error(input_name(options.file) + ": " + messages::describe(decoded.error));
        return EXIT_FAIL;
    }
    return write_output(tool::write_all(STDOUT_FILENO, decoded.bytes.data(), decoded.bytes.size()))
               ? EXIT_OK
               : EXIT_FAIL;
}

int run(const tool::Options& options) {
    std::vector<uint8_t> data;
    if (!read_input(options.file, data)) return EXIT_FAIL;
    return options.decode ? run_decode(options, data) : run_encode(options, data);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const tool::ParseResult parsed = tool::parse_options(std::vector<std::string>(argv + 1, argv + argc));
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
        print_failure("memory exhausted");
    } catch (const codec::InternalError& e) {
        print_failure("internal error: ", e.what());
    } catch (const std::exception& e) {
        print_failure("internal error: ", e.what());
    } catch (...) {
        print_failure("internal error: unknown exception");
    }
    return EXIT_FAIL;
}
