// The tool's streaming against the codec's whole-input results, with windows
// of a few kilobytes and reads of a few bytes, so that every kind of item and
// every fault falls across window boundaries.
//
// Sweeping the window size over consecutive values moves every step's end by
// one byte each time, so over a sweep of 64 sizes each item start meets a
// window boundary at every offset class modulo 64 (and the same for the read
// size on the decoding side).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode.hpp"
#include "encode.hpp"
#include "inputs.hpp"
#include "latin1.hpp"
#include "output.hpp"
#include "random.hpp"
#include "stream.hpp"
#include "utf8.hpp"

namespace quorzan::test {
namespace {

using tool::StreamLimits;
using tool::StreamResult;

// A scratch folder, removed with what it holds.
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/quorzan-stream-XXXXXX";
        dir_ = mkdtemp(name);
    }
    ~Scratch() {
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string file(const std::string& name) {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

void write_file(const std::string& path, const void* data, size_t n) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data, n), static_cast<ssize_t>(n));
    close(fd);
}

std::string read_file(const std::string& path) {
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(got));
    close(fd);
    return s;
}

struct Streamed {
    StreamResult result;
    std::string output;  // the output file, "<missing>" when the run failed
};

Streamed run_stream(const Bytes& input, bool decode, const StreamLimits& limits, uint64_t wrap = 0,
               uint64_t threads = 1) {
    Scratch scratch;
    const std::string in = scratch.file("in");
    const std::string out_path = scratch.file("out");
    write_file(in, input.data(), input.size());
    const int fd = open(in.c_str(), O_RDONLY);
    Streamed run;
    tool::Output out;
    EXPECT_EQ(out.open_file(out_path), 0);
    if (decode) {
        run.result = tool::decode_stream(fd, out, limits);
    } else {
        tool::WrappedText text(out, wrap);
        run.result = tool::encode_stream(fd, text, threads, limits);
        if (run.result.status == StreamResult::Status::ok) {
            EXPECT_EQ(text.finish(), 0);
        }
    }
    close(fd);
    if (run.result.status == StreamResult::Status::ok) {
        EXPECT_EQ(out.finish(), 0);
    } else {
        out.abandon();
    }
    run.output = read_file(out_path);
    return run;
}

StreamLimits encode_window(uint64_t window) { return {window, 4096, 4096, 0}; }
StreamLimits decode_reads(uint64_t read, uint64_t budget = 2048) { return {8192, read, budget, 0}; }

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Inputs whose items are long (fill runs and DP segments up to 2048 bytes,
// zero tails, data runs) next to short ones.
std::vector<Bytes> encode_inputs() {
    std::vector<Bytes> inputs;
    Rng rng(1301);
    for (int i = 0; i < 6; ++i) inputs.push_back(mixed_input(rng, 20000 + uniform(rng, 0, 9000), 64));
    // Text with no run of 16: back-to-back DP segments of 2048 bytes.
    Bytes text;
    append_text(rng, text, 30000);
    inputs.push_back(text);
    // Fill runs of exactly 2048 and 2049 bytes, then zeros for tails.
    Bytes fills;
    for (int i = 0; i < 8; ++i) {
        fills.insert(fills.end(), 2048 + (i & 1), static_cast<uint8_t>('a' + i));
        fills.insert(fills.end(), 33 + i, 0);
        fills.push_back(static_cast<uint8_t>(i + 1));
    }
    inputs.push_back(fills);
    inputs.push_back(signal_free_input(rng, 17000));
    return inputs;
}

TEST(StreamEncode, EqualsWholeEncodingForEveryWindowOffset) {
    const std::vector<Bytes> inputs = encode_inputs();
    for (size_t k = 0; k < inputs.size(); ++k) {
        const Bytes& input = inputs[k];
        const std::string whole = canonical(input) + "\n";
        for (uint64_t window = 4097; window < 4097 + 64; ++window) {
            // Two threads: the next chunk is read on a second thread.
            const Streamed run = run_stream(input, false, encode_window(window), 0, 1 + window % 2);
            ASSERT_EQ(run.result.status, StreamResult::Status::ok);
            ASSERT_TRUE(run.output == whole) << "input " << k << ", window " << window;
        }
        for (const uint64_t window : {5000u, 8191u, 12345u, 65536u}) {
            const Streamed run = run_stream(input, false, encode_window(window));
            ASSERT_TRUE(run.output == whole) << "input " << k << ", window " << window;
        }
    }
}

// Window ends fall at multiples of the chunk (the window size less the
// largest carry, 2,047 bytes), so items of the longest reach (fill runs and
// DP segments of 2,048 bytes, runs one byte longer, zero tails) put at
// varied distances meet a window end at every offset across a wide sweep.
// Taking the window one byte further than the encoder's reach allows breaks
// this test.
TEST(StreamEncode, LongestItemsAtEveryDistanceFromTheWindowEnd) {
    Rng rng(2048);
    Bytes input;
    for (int i = 0; i < 24; ++i) {
        input.insert(input.end(), 2048 + (i % 3 == 1), static_cast<uint8_t>('a' + i % 26));
        append_text(rng, input, 2048 + uniform(rng, 0, 40));
        input.insert(input.end(), 3 + i % 31, 0);
        for (uint64_t k = uniform(rng, 1, 9); k > 0; --k) input.push_back(static_cast<uint8_t>(rng() | 0x80));
    }
    const std::string whole = canonical(input) + "\n";
    for (uint64_t window = 4097; window < 4097 + 300; ++window) {
        const Streamed run = run_stream(input, false, encode_window(window));
        ASSERT_TRUE(run.output == whole) << "window " << window;
    }
}

TEST(StreamEncode, WrappingAcrossWindows) {
    Rng rng(77);
    const Bytes input = mixed_input(rng, 30000, 64);
    const std::string text = canonical(input);
    for (const uint64_t cols : {1u, 5u, 76u, 4096u, 100000u}) {
        std::string expected;
        for (size_t at = 0; at < text.size(); at += cols) expected += text.substr(at, cols) + "\n";
        const Streamed run = run_stream(input, false, encode_window(4099), cols);
        ASSERT_TRUE(run.output == expected) << "columns " << cols;
    }
}

TEST(StreamEncode, ShortAndEmptyInputs) {
    for (const uint64_t n : {0u, 1u, 3u, 4u, 19u, 20u, 2047u, 2048u, 2049u, 4096u, 4097u, 4098u}) {
        Bytes input(n, 'q');
        for (size_t i = 0; i < n; i += 7) input[i] = static_cast<uint8_t>(i);
        const std::string whole = n == 0 ? "" : canonical(input) + "\n";
        const Streamed run = run_stream(input, false, encode_window(4097));
        EXPECT_TRUE(run.output == whole) << n;
    }
}

// The text of an input with whitespace put in: line breaks, CR LF, blanks
// between any two characters.
std::string spaced(const std::string& text, Rng& rng) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        const uint64_t r = uniform(rng, 0, 99);
        if (r < 3) out += "\r\n";
        else if (r < 5) out += std::string(uniform(rng, 1, 40), ' ');
        else if (r < 6) out += '\t';
    }
    return out;
}

TEST(StreamDecode, EqualsWholeDecodingForEveryReadOffset) {
    const std::vector<Bytes> inputs = encode_inputs();
    Rng rng(5);
    for (size_t k = 0; k < inputs.size(); k += 2) {
        const std::string text = canonical(inputs[k]);
        const std::string variants[] = {text, spaced(text, rng)};
        for (const std::string& variant : variants) {
            for (uint64_t read = 1; read <= 64; read += (read < 16 ? 1 : 7)) {
                const Streamed run = run_stream(as_bytes(variant), true, decode_reads(read));
                ASSERT_EQ(run.result.status, StreamResult::Status::ok) << "input " << k << ", read " << read;
                ASSERT_TRUE(run.output == as_string(inputs[k])) << "input " << k << ", read " << read;
            }
            const Streamed big = run_stream(as_bytes(variant), true, decode_reads(100000, 1 << 20));
            ASSERT_TRUE(big.output == as_string(inputs[k]));
        }
    }
}

// What the decoder says about the whole input at once, as the tool reads it:
// UTF-8 when the input is UTF-8, else Latin-1.
codec::DecodeError whole_error(const Bytes& input) {
    const codec::Decoded d = codec::decode_latin1(input.data(), input.size());
    const bool utf8 = tool::is_utf8(input.data(), input.size());
    if (utf8) {
        const codec::Decoded u = codec::decode_text(input.data(), input.size());
        EXPECT_FALSE(u.ok);
        return u.error;
    }
    EXPECT_FALSE(d.ok);
    return d.error;
}

// Faults put after a long valid prefix: in a data group, in a DP segment
// (found only once the segment is whole), an undefined signal, a bad or cut
// final block, a DP segment cut by the end, non-ASCII characters in UTF-8 and
// in Latin-1, each also with whitespace spread through the text.
TEST(StreamDecode, FaultsInLaterWindowsMatchTheWholeDiagnosis) {
    Rng rng(99);
    const std::string prefix = canonical(mixed_input(rng, 6000, 64));
    const std::string dp20 = "%nSck";  // a DP signal announcing 20 characters
    const std::vector<std::string> faults = {
        "ab\"de",
        dp20 + "ab\"def\"hij" + std::string(10, 'k'),
        dp20 + "abc\"efghij",
        dp20 + std::string(19, 'a'),
        dp20 + std::string(18, 'a') + "\xc3\xa9",
        dp20 + std::string(17, 'a') + "\"\xc3\xa9" + "a",
        dp20 + std::string(3, 'a') + "\"" + std::string(14, 'a') + "\xc3\xa9" + "aaaa",
        dp20 + std::string(3, 'a') + "\xc3\xa9" + std::string(15, 'a') + "\xff" "aaa",
        // Not UTF-8: a byte that would lead a two-byte sequence, read as
        // UTF-8, would swallow the next and shift every group after it.
        dp20 + "aaa\x81" + std::string(16, 'a') + prefix,
        dp20 + "aaa\xc3\xa9" + std::string(15, 'a') + prefix + "\xff",
        "#####",
        "#####|",
        "#{~6@",
        "0",
        "01",
        "%n",
        "vpA.\xe9",
        "abc\xc3\xa9" "zzzzzzzzzz",
        "abc\xc3",
        "0\xf0\x9f\x98\x80",
        "00\xe2\x80\x8b" "00000",
        "\x80",
        "x\x0b" "yyyy",
    };
    for (size_t f = 0; f < faults.size(); ++f) {
        for (int with_space = 0; with_space < 2; ++with_space) {
            std::string text = prefix + faults[f];
            if (with_space) text = spaced(text, rng);
            const Bytes input = as_bytes(text);
            const codec::DecodeError expected = whole_error(input);
            for (uint64_t read = 1; read <= 40; read += (read < 8 ? 1 : 11)) {
                const Streamed run = run_stream(input, true, decode_reads(read));
                ASSERT_EQ(run.result.status, StreamResult::Status::decode_error) << "fault " << f;
                const codec::DecodeError& e = run.result.error;
                ASSERT_EQ(e.kind, expected.kind) << "fault " << f << ", read " << read;
                ASSERT_EQ(e.character, expected.character) << "fault " << f << ", read " << read;
                ASSERT_EQ(e.number, expected.number) << "fault " << f << ", read " << read;
                ASSERT_EQ(run.output, "<missing>") << "a failed run leaves its output file";
            }
        }
    }
}

// Texts in lines of one width, LF or CR LF, as the tool and most stored
// texts have them, with a character put in place of one of theirs at many
// places: the error, the character and its input offset are the whole
// input's for every read size (reads that cut the lines anywhere, and the
// lines of one read held across the next).
TEST(StreamDecode, WrappedTextsWithAFaultMatchTheWholeDiagnosis) {
    Rng rng(77);
    const std::string text = canonical(mixed_input(rng, 4000, 64));
    for (const size_t width : {16, 17, 76}) {
        for (const std::string eol : {"\n", "\r\n"}) {
            std::string wrapped;
            for (size_t i = 0; i < text.size(); i += width) wrapped += text.substr(i, width) + eol;
            for (int f = 0; f < 24; ++f) {
                // A fault (in a line, or in place of a byte that ends one),
                // and for some a space before it or after it, out of the
                // lines' pattern.
                std::string faulty = wrapped;
                const size_t at = uniform(rng, 0, faulty.size() - 1);
                faulty[at] = f % 3 == 0 ? '\x01' : f % 3 == 1 ? '\x7f' : '\xe9';
                if (f % 4 != 0) faulty.insert(uniform(rng, 0, faulty.size()), 1, ' ');
                const Bytes input = as_bytes(faulty);
                const codec::DecodeError expected = whole_error(input);
                for (const uint64_t read : {1, 7, 64, 1000, 1 << 20}) {
                    const Streamed run = run_stream(input, true, decode_reads(read, 1 << 20));
                    SCOPED_TRACE(::testing::Message() << "width " << width << ", eol " << eol.size() << ", at " << at
                                                      << ", read " << read);
                    ASSERT_EQ(run.result.status, StreamResult::Status::decode_error);
                    const codec::DecodeError& e = run.result.error;
                    ASSERT_EQ(e.kind, expected.kind);
                    ASSERT_EQ(e.character, expected.character);
                    ASSERT_EQ(e.number, expected.number);
                }
            }
        }
    }
}

// A non-ASCII character cut by a read, or by the end of the input (which
// makes the input Latin-1): the error is the whole input's for every read
// size and budget. Read from its first bytes alone, a four-byte character
// can pass for a digit (F1 8E for 'N'), and the group holding it for an
// undefined signal. Each character is cut after every byte, put where it
// ends a group, starts one, sits inside one or inside a DP segment, or after
// fill signals of 2048 bytes (which the budget splits into calls), and
// followed by nothing, by its remaining bytes (UTF-8), by a byte that breaks
// it (Latin-1), or by its remaining bytes and more text.
TEST(StreamDecode, CharactersCutByAReadOrByTheEnd) {
    const std::string fill = "#`yXq";  // 2048 bytes 'A'
    const std::vector<std::string> prefixes = {
        "", "#$-8", "#$ -8", "0", "00", "000", "0000", "00000", "0000000000 ", "%nSck" "aaa", "%nSck\n" "a",
        fill + fill + "#$-8", fill + "00 " + fill + "0",
    };
    const std::vector<std::string> characters = {
        "\xc3\xa9", "\xe2\x82\xac", "\xed\x9f\xbf", "\xf0\x9f\x98\x80", "\xf0\x90\x80\x80", "\xf1\x8e\x80\x80",
        "\xf1\xbf\xbf\xbf", "\xf4\x8f\xbf\xbf",
    };
    for (const std::string& prefix : prefixes) {
        for (const std::string& character : characters) {
            for (size_t cut = 1; cut < character.size(); ++cut) {
                const std::string head = prefix + character.substr(0, cut);
                const std::string rest = character.substr(cut);
                for (const std::string& tail : {std::string(), rest, std::string("A0000"), rest + "00000 #####"}) {
                    const Bytes input = as_bytes(head + tail);
                    const codec::DecodeError expected = whole_error(input);
                    // Without fill signals a short input stands for fewer
                    // bytes than the smallest budget.
                    const bool fills = prefix.find(fill) != std::string::npos;
                    for (const uint64_t budget : fills ? std::vector<uint64_t>{2048, 1 << 20}
                                                       : std::vector<uint64_t>{2048}) {
                        for (uint64_t read = 1; read <= input.size() + 1; ++read) {
                            const Streamed run = run_stream(input, true, decode_reads(read, budget));
                            const codec::DecodeError& e = run.result.error;
                            ASSERT_EQ(run.result.status, StreamResult::Status::decode_error);
                            ASSERT_TRUE(e.kind == expected.kind && e.character == expected.character &&
                                        e.number == expected.number)
                                << "input " << ::testing::PrintToString(as_string(input)) << ", read " << read
                                << ", budget " << budget << ": kind " << e.kind << " character " << e.character
                                << " number " << e.number << ", expected kind " << expected.kind << " character "
                                << expected.character << " number " << expected.number;
                        }
                    }
                }
            }
        }
    }
}

TEST(StreamDecode, FillSignalsStayWithinTheBudget) {
    // 5 characters stand for 2048 bytes: the output of one call is bounded by
    // the budget, not by the text read.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "#`yXq";
    const Streamed run = run_stream(as_bytes(text), true, decode_reads(4096, 4096));
    ASSERT_EQ(run.result.status, StreamResult::Status::ok);
    EXPECT_EQ(run.output, std::string(400 * 2048, 'A'));
}

TEST(StreamOutput, FileAppearsOnlyOnSuccessKeepingItsModeOrTakingTheUmask) {
    Scratch scratch;
    const std::string path = scratch.file("result");
    const std::string fresh = scratch.file("fresh");
    write_file(path, "old", 3);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    {
        tool::Output out;
        ASSERT_EQ(out.open_file(path), 0);
        ASSERT_EQ(out.write("new", 3), 0);
        // Not finished: the named file keeps its old content.
        EXPECT_EQ(read_file(path), "old");
    }
    EXPECT_EQ(read_file(path), "old");
    const mode_t mask = umask(027);
    for (const std::string& name : {path, fresh}) {
        tool::Output out;
        ASSERT_EQ(out.open_file(name), 0);
        ASSERT_EQ(out.write("new", 3), 0);
        ASSERT_EQ(out.finish(), 0);
    }
    umask(mask);
    struct stat st {};
    for (const auto& [name, mode] : {std::pair{path, 0600u}, std::pair{fresh, 0640u}}) {
        EXPECT_EQ(read_file(name), "new");
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode) << name;
    }
    // Nothing else is left in the folder.
    const std::string listing = scratch.dir();
    int entries = 0;
    if (DIR* d = opendir(listing.c_str())) {
        while (dirent* e = readdir(d)) entries += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
        closedir(d);
    }
    EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace quorzan::test
