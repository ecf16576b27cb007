"""The quorzan command-line tool run as a user runs it: exact standard output,
standard error and exit status.

Environment: QUORZAN_CLI (the built executable), QUORZAN_VECTORS (the shared
vector table), QUORZAN_CLI_SMALL (a build of the tool with windows of a few
kilobytes, a 61-byte read and a hold of 1 MiB), QUORZAN_MANPAGE (the manual
page). Run one group with `python3 test_cli.py Wrapping`.
"""

import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

CLI = os.environ.get("QUORZAN_CLI", "quorzan")
VECTORS = os.environ.get("QUORZAN_VECTORS", "")
CLI_SMALL = os.environ.get("QUORZAN_CLI_SMALL", "")
MANPAGE = os.environ.get("QUORZAN_MANPAGE", "")

TRY_HELP = "Try 'quorzan --help' for more information.\n"


def run(args, stdin=b"", **kwargs):
    return subprocess.run([CLI, *args], input=stdin, capture_output=True, timeout=120, **kwargs)


def wrap(text, cols):
    """The expected encoder output: lines of `cols` characters, final newline."""
    if not text:
        return b""
    if cols == 0:
        return text + b"\n"
    return b"".join(text[i:i + cols] + b"\n" for i in range(0, len(text), cols))


def parse_bytes(field):
    """A byte field of the vector table: '=literal' or hex tokens 'HEX' / 'HEX*N'."""
    if field.startswith("="):
        return field[1:].encode("ascii")
    out = bytearray()
    for token in field.split(" "):
        hex_part, _, repeat = token.partition("*")
        out += bytes.fromhex(hex_part) * (int(repeat) if repeat else 1)
    return bytes(out)


def quote_character(code_point):
    """The character as the error message shows it."""
    escapes = {"\\": "\\\\", "'": "\\'", "\0": "\\0", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
    ch = chr(code_point)
    if ch in escapes:
        return "'" + escapes[ch] + "'"
    hidden = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
    if (unicodedata.category(ch) in hidden and ch != " ") or unicodedata.combining(ch):
        return "'\\u{%x}'" % code_point
    return "'" + ch + "'"


def error_message(code, char, number):
    if code == "invalid_character":
        return "invalid character %s at byte offset %d is not a member of Alphabet-N" % (
            quote_character(char), number)
    if code == "unexpected_end_of_stream":
        return "unexpected end of stream: more Quorzan characters were expected"
    if code == "undefined_signal":
        return "undefined signal: group value %d is in FUTURE_SIGNAL_SPACE" % number
    if code == "invalid_final_block":
        return "invalid final block of %d character(s)" % number
    raise ValueError(code)


def load_vectors(path=VECTORS):
    """(line number, tab-separated fields) for each case line of the vector table."""
    cases = []
    with open(path, encoding="ascii") as f:
        for line_no, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            cases.append((line_no, fields))
    return cases


def mixed_input(size, seed):
    """Bytes with every kind of item: text, runs, zero tails, random data."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta,", b"gamma;", b"'delta'", b"\"eps\"", b"x|y", b"a\\b", b"\t", b"\r\n"]
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        if kind == 0:
            out += b" ".join(rng.choice(words) for _ in range(rng.randrange(5, 200)))
        elif kind == 1:
            out += bytes([rng.randrange(256)]) * rng.randrange(1, 3000)
        elif kind == 2:
            out += bytes(rng.randrange(256) for _ in range(2)) + b"\0" * rng.randrange(1, 40)
        else:
            out += rng.randbytes(rng.randrange(1, 5000))
    return bytes(out[:size])


class Vectors(unittest.TestCase):
    """Every case of the shared table, through standard input."""

    def test_vectors(self):
        cases = load_vectors()
        self.assertTrue(cases, "the vector table holds no cases")
        for line_no, fields in cases:
            with self.subTest(line=line_no):
                kind = fields[0]
                if kind == "encode":
                    data, text = parse_bytes(fields[1]), fields[2].encode("ascii")
                    r = run(["-w", "0"], data)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, wrap(text, 0), b""))
                    r = run(["-d"], text)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, data, b""))
                elif kind == "decode":
                    r = run(["-d"], parse_bytes(fields[1]))
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, parse_bytes(fields[2]), b""))
                elif kind == "error":
                    code, char, number = fields[2], fields[3], fields[4]
                    message = error_message(code, int(char) if char != "-" else 0,
                                            int(number) if number != "-" else 0)
                    r = run(["-d"], parse_bytes(fields[1]))
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.decode("utf-8"), "quorzan: standard input: " + message + "\n")
                else:
                    self.fail("unknown case kind %r" % kind)


class Wrapping(unittest.TestCase):
    data = mixed_input(1000, seed=7)

    def test_wrap_widths(self):
        line = run(["-w", "0"], self.data).stdout
        self.assertTrue(line.endswith(b"\n") and line.count(b"\n") == 1)
        text = line[:-1]
        cases = [
            ([], 76),
            (["-w", "0"], 0),
            (["-w", "5"], 5),
            (["-w5"], 5),
            (["--wrap=5"], 5),
            (["--wrap", "5"], 5),
            (["--wr=76"], 76),
            (["-w", str(len(text))], len(text)),      # one full line
            (["-w", str(len(text) - 1)], len(text) - 1),  # one character over
            (["-w", "18446744073709551615"], 0),
        ]
        for args, cols in cases:
            with self.subTest(args=args):
                r = run(args, self.data)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, wrap(text, cols), b""))

    def test_exact_multiple_has_no_empty_line(self):
        text = run(["-w", "0"], b"abcdefgh").stdout[:-1]  # two data groups, 10 characters
        self.assertEqual(len(text), 10)
        self.assertEqual(run(["-w", "5"], b"abcdefgh").stdout, text[:5] + b"\n" + text[5:] + b"\n")

    def test_empty_input_gives_empty_output(self):
        for args in ([], ["-w", "0"], ["-d"]):
            with self.subTest(args=args):
                r = run(args, b"")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_decode_ignores_line_breaks_and_blanks(self):
        text = run(["-w", "0"], self.data).stdout[:-1]
        variants = [
            wrap(text, 76),
            wrap(text, 1),
            wrap(text, 7).replace(b"\n", b"\r\n"),
            b"  \t" + b" ".join(text[i:i + 3] for i in range(0, len(text), 3)) + b"\n\n",
        ]
        for variant in variants:
            with self.subTest(variant=variant[:20]):
                r = run(["-d"], variant)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, self.data, b""))


class Inputs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_file_dash_and_stdin_agree(self):
        data = mixed_input(5000, seed=3)
        path = os.path.join(self.dir, "in.bin")
        with open(path, "wb") as f:
            f.write(data)
        expected = run([], data).stdout
        self.assertTrue(expected)
        for args, stdin in (([path], b""), (["-"], data), (["--", path], b""), ([path, "-w", "76"], b"")):
            with self.subTest(args=args):
                r = run(args, stdin)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, expected, b""))
        encoded = os.path.join(self.dir, "in.txt")
        with open(encoded, "wb") as f:
            f.write(expected)
        for args, stdin in ((["-d", encoded], b""), (["-d", "-"], expected), ([encoded, "--decode"], b"")):
            with self.subTest(args=args):
                r = run(args, stdin)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, data, b""))

    def test_decode_error_names_the_file_and_writes_nothing(self):
        path = os.path.join(self.dir, "bad.txt")
        valid = run(["-w", "0"], b"x" * 3 + bytes(range(256)) * 40).stdout[:-1]
        with open(path, "wb") as f:
            f.write(valid + b"\n|")
        r = run(["-d", path])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(
            r.stderr.decode(),
            "quorzan: %s: invalid character '|' at byte offset %d is not a member of Alphabet-N\n"
            % (path, len(valid) + 1))

    def test_unreadable_inputs(self):
        missing = os.path.join(self.dir, "missing")
        cases = [
            ([missing], "quorzan: %s: No such file or directory\n" % missing),
            (["-d", missing], "quorzan: %s: No such file or directory\n" % missing),
            ([self.dir], "quorzan: error reading %s: Is a directory\n" % self.dir),
            (["-d", self.dir], "quorzan: error reading %s: Is a directory\n" % self.dir),
        ]
        if os.geteuid() != 0:  # root reads any file
            locked = os.path.join(self.dir, "locked")
            with open(locked, "wb") as f:
                f.write(b"abc")
            os.chmod(locked, 0)
            cases.append(([locked], "quorzan: %s: Permission denied\n" % locked))
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", message))

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_full_disk(self):
        for args, stdin in (([], b"hello"), (["-d"], b"xK#0@zV"), (["--version"], b""), (["--help"], b"")):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    r = subprocess.run([CLI, *args], input=stdin, stdout=full, stderr=subprocess.PIPE,
                                       timeout=60)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(),
                                 "quorzan: error writing standard output: No space left on device\n")


    @unittest.skipIf(os.environ.get("QUORZAN_CLI_SANITIZED"), "sanitizers reserve the address space")
    def test_large_output_in_small_memory(self):
        # Fill signals: 512 MiB of output from 1.25 MiB of text, decoded as a
        # stream under an address-space limit of 256 MiB.
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, resource.RLIM_INFINITY))

        text = b"#`yXq" * (1 << 18)
        self.assertEqual(run(["-d"], b"#`yXq").stdout, b"A" * 2048)
        with tempfile.TemporaryFile() as f:
            f.write(text)
            f.seek(0)
            p = subprocess.Popen([CLI, "-d"], stdin=f, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=limit)
            total, other = 0, 0
            while True:
                block = p.stdout.read(1 << 20)
                if not block:
                    break
                total += len(block)
                other += len(block) - block.count(b"A")
            stderr = p.stderr.read()
            p.wait(timeout=120)
        self.assertEqual((p.returncode, total, other, stderr), (0, 2048 << 18, 0, b""))


class DecodeErrors(unittest.TestCase):
    """Each condition, with what the decoder found, on one line."""

    def test_messages(self):
        cases = [
            (b"#####", "undefined signal: group value 4437053124 is in FUTURE_SIGNAL_SPACE"),
            (b"#{~6@", "undefined signal: group value 4433903616 is in FUTURE_SIGNAL_SPACE"),
            (b"0", "invalid final block of 1 character(s)"),
            (b"  x", "invalid final block of 1 character(s)"),
            (b"01", "invalid final block of 2 character(s)"),
            (b"%n", "invalid final block of 2 character(s)"),
            (b"%nSc1", "unexpected end of stream: more Quorzan characters were expected"),
            (b"%nSck" + b"a" * 19, "unexpected end of stream: more Quorzan characters were expected"),
            (b"%nSck" + b'ab"def"hij' + b"k" * 10,
             "invalid character '\"' at byte offset 7 is not a member of Alphabet-N"),
            (b"%nSck" + b'abc"efghij', "unexpected end of stream: more Quorzan characters were expected"),
            (b"#####|", "undefined signal: group value 4437053124 is in FUTURE_SIGNAL_SPACE"),
            (b'ab"de', "invalid character '\"' at byte offset 2 is not a member of Alphabet-N"),
            (b'\n\n"0000', "invalid character '\"' at byte offset 2 is not a member of Alphabet-N"),
            (b"vpA.\xe9", "invalid character '\u00e9' at byte offset 4 is not a member of Alphabet-N"),
            (b"a b  c\xe9", "invalid character '\u00e9' at byte offset 6 is not a member of Alphabet-N"),
            (b"\x80", "invalid character '\\u{80}' at byte offset 0 is not a member of Alphabet-N"),
            # UTF-8 input is read as UTF-8; anything else one character per byte.
            (b"abc\xc3\xa9", "invalid character '\u00e9' at byte offset 3 is not a member of Alphabet-N"),
            (b"abc\xc3", "invalid character '\u00c3' at byte offset 3 is not a member of Alphabet-N"),
            (b"0\xed\xa0\x80", "invalid character '\u00ed' at byte offset 1 is not a member of Alphabet-N"),
            (b"0\xc0\xaf", "invalid character '\u00c0' at byte offset 1 is not a member of Alphabet-N"),
            (b"00\xe2\x80\x8b", "invalid character '\\u{200b}' at byte offset 2 is not a member of Alphabet-N"),
            (b"0\xf0\x9f\x98\x80", "invalid character '\U0001f600' at byte offset 1 is not a member of Alphabet-N"),
            (b"\xa0", "invalid character '\\u{a0}' at byte offset 0 is not a member of Alphabet-N"),
            (b"\xad", "invalid character '\\u{ad}' at byte offset 0 is not a member of Alphabet-N"),
            (b"\x7f", "invalid character '\\u{7f}' at byte offset 0 is not a member of Alphabet-N"),
            (b"\x1b", "invalid character '\\u{1b}' at byte offset 0 is not a member of Alphabet-N"),
            (b"\x00", "invalid character '\\0' at byte offset 0 is not a member of Alphabet-N"),
            (b"'", "invalid character '\\'' at byte offset 0 is not a member of Alphabet-N"),
            (b"\\", "invalid character '\\\\' at byte offset 0 is not a member of Alphabet-N"),
            (b"\xff", "invalid character '\u00ff' at byte offset 0 is not a member of Alphabet-N"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                r = run(["-d"], text)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode("utf-8"), "quorzan: standard input: " + message + "\n")

    def test_no_partial_output(self):
        # Megabytes of good text, then a fault at the very end.
        text = run(["-w", "0"], mixed_input(300000, seed=11)).stdout[:-1] + b"0"
        r = run(["-d"], text)
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr, b"quorzan: standard input: invalid final block of 1 character(s)\n")


class Options(unittest.TestCase):
    def test_version(self):
        r = run(["--version"])
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b"quorzan 0.5.1\nQuorzan text format revision 0.5.0\n", b""))
        self.assertEqual(run(["--vers"]).stdout, r.stdout)

    def test_help(self):
        r = run(["--help"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(r.stdout.startswith(b"Usage: quorzan [OPTION]... [FILE]\n"))
        for option in (b"--decode", b"--wrap=COLS", b"--threads=N", b"--help", b"--version"):
            self.assertIn(option, r.stdout)
        self.assertEqual(run(["-h"]).stdout, r.stdout)
        self.assertEqual(run(["-d", "--help", "no-such-file"]).stdout, r.stdout)

    def test_usage_errors(self):
        cases = [
            (["--bogus"], "unrecognized option '--bogus'"),
            (["-x"], "invalid option -- 'x'"),
            (["-dx"], "invalid option -- 'x'"),
            (["-w"], "option requires an argument -- 'w'"),
            (["-t"], "option requires an argument -- 't'"),
            (["--wrap"], "option '--wrap' requires an argument"),
            (["--threads"], "option '--threads' requires an argument"),
            (["--decode=yes"], "option '--decode' doesn't allow an argument"),
            (["-w", "abc"], "invalid wrap size: 'abc'"),
            (["-w", "-1"], "invalid wrap size: '-1'"),
            (["--wrap="], "invalid wrap size: ''"),
            (["-w", "18446744073709551616"], "invalid wrap size: '18446744073709551616'"),
            (["-t", "two"], "invalid number of threads: 'two'"),
            (["-t", "-2"], "invalid number of threads: '-2'"),
            (["a", "b"], "extra operand 'b'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args, b"hello")
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (1, b"", "quorzan: " + message + "\n" + TRY_HELP))


class Threads(unittest.TestCase):
    """Above the 2 MiB threshold the thread count changes nothing."""

    def test_output_independent_of_threads(self):
        data = mixed_input(2 * 1024 * 1024 + 300001, seed=5)
        reference = run(["-t", "1"], data)
        self.assertEqual((reference.returncode, reference.stderr), (0, b""))
        for threads in ("0", "2", "3", "7", "18446744073709551615"):
            with self.subTest(threads=threads):
                r = run(["--threads", threads], data)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, b"")
                self.assertTrue(r.stdout == reference.stdout, "output differs with -t %s" % threads)
        back = run(["-d"], reference.stdout)
        self.assertEqual(back.returncode, 0)
        self.assertTrue(back.stdout == data, "round trip differs")

    def test_widths_on_threads(self):
        # A window's text is wrapped in pieces on the threads, each piece
        # starting wherever its line stands: lines shorter and longer than
        # a vector move, and lines that run over a piece or a window.
        folder = tempfile.mkdtemp()
        try:
            size = 200000 if CLI == CLI_SMALL else 10 << 20
            data = random.Random(31).randbytes(size // 2) + mixed_input(size // 2, seed=37)
            path = os.path.join(folder, "in.bin")
            with open(path, "wb") as f:
                f.write(data)
            text = run(["-w", "0", path]).stdout[:-1]
            for cols in (3, 31, 32, 33, 76, 65537):
                for threads in ("1", "2", "5"):
                    with self.subTest(cols=cols, threads=threads):
                        r = run(["-w", str(cols), "-t", threads, path])
                        self.assertEqual((r.returncode, r.stderr), (0, b""))
                        self.assertTrue(r.stdout == wrap(text, cols), "wrapped text differs")
        finally:
            shutil.rmtree(folder)

    @unittest.skipIf(os.environ.get("QUORZAN_CLI_SANITIZED") or CLI == CLI_SMALL,
                     "sanitizers add shadow memory; small windows make this input slow")
    def test_peak_memory_is_bounded(self):
        # The bound the man page states, for an input larger than it: pages
        # of a mapped file read past must leave the mapping, or the run holds
        # the whole file. A child's peak counts the memory its process had
        # before the tool started in it: the input is made a block at a time,
        # and the child forked (a vfork shares this process's memory, whose
        # peak it would report).
        bound_kib = 128 << 10
        folder = tempfile.mkdtemp()
        try:
            path = os.path.join(folder, "in.bin")
            blocks = random.Random(41)
            with open(path, "wb") as f:
                for _ in range(160):
                    f.write(blocks.randbytes(1 << 20))
            text_path = os.path.join(folder, "in.txt")
            with open(text_path, "wb") as f:
                self.assertEqual(subprocess.run([CLI, path], stdout=f, timeout=300).returncode, 0)
            for threads in ("1", "2", "8"):
                for args in ([path], ["-d", text_path], ["--check", text_path]):
                    with self.subTest(threads=threads, args=args[0]):
                        with open(os.devnull, "wb") as null:
                            p = subprocess.Popen([CLI, "-t", threads, *args], stdout=null, preexec_fn=os.getpid)
                            _, status, usage = os.wait4(p.pid, 0)
                        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
                        self.assertLess(usage.ru_maxrss, bound_kib)
        finally:
            shutil.rmtree(folder)

    def test_standard_input_from_a_file_starts_at_its_offset(self):
        # As cat does: the input is the file from the descriptor's offset on,
        # and the offset is at the end afterwards.
        data = mixed_input(300000, seed=6)
        text = run(["-w", "0"], data).stdout
        for args, content, skip, expected in (([], data, 1001, run([], data[1001:]).stdout),
                                              (["-d"], b"  \n" + text, 3, data),
                                              (["--check"], b"  \n" + text, 3, b"")):
            for threads in ("1", "2"):
                with self.subTest(args=args, threads=threads), tempfile.TemporaryFile() as f:
                    f.write(content)
                    f.seek(skip)
                    r = subprocess.run([CLI, "-t", threads, *args], stdin=f, capture_output=True, timeout=120)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertTrue(r.stdout == expected)
                    self.assertEqual(f.tell(), len(content))


class ThreadsOnFilesAndPipes(unittest.TestCase):
    """The thread counts 1 to 8 on every path a run takes, apart from the
    Threads group so that ctest runs the two side by side."""

    def test_files_and_pipes_on_1_to_8_threads(self):
        # A file is read through a mapping, a pipe by read(2); windows of the
        # shipped build are 16 MiB, so 40 MiB make three, each encoded by the
        # parallel encoder from two threads on. The small-window build has
        # hundreds of windows in 600 KB.
        folder = tempfile.mkdtemp()
        try:
            size = 300000 if CLI == CLI_SMALL else 24 << 20
            data = mixed_input(size, seed=23) + random.Random(29).randbytes(size * 2 // 3)
            path = os.path.join(folder, "in.bin")
            with open(path, "wb") as f:
                f.write(data)
            reference = run(["-t", "1"], data).stdout
            text_path = os.path.join(folder, "in.txt")
            with open(text_path, "wb") as f:
                f.write(reference)
            for threads in range(1, 9):
                for source in ("file", "pipe"):
                    with self.subTest(threads=threads, source=source):
                        args = ["-t", str(threads)]
                        r = run(args + [path]) if source == "file" else run(args, data)
                        self.assertEqual((r.returncode, r.stderr), (0, b""))
                        self.assertTrue(r.stdout == reference, "text differs")
                        r = run(args + ["-d", text_path]) if source == "file" else run(args + ["-d"], reference)
                        self.assertEqual((r.returncode, r.stderr), (0, b""))
                        self.assertTrue(r.stdout == data, "decoded bytes differ")
                        r = run(args + ["--check", text_path]) if source == "file" else run(
                            args + ["--check"], reference)
                        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        finally:
            shutil.rmtree(folder)


class OutputFile(unittest.TestCase):
    """-o FILE: modes and owners kept, links followed, signals cleaned up."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.data = mixed_input(20000, seed=12)
        self.text = run([], self.data).stdout

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, path, content=b"before"):
        with open(path, "wb") as f:
            f.write(content)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def encode_to(self, target, umask=0o022, args=()):
        old = os.umask(umask)
        try:
            r = run(["-o", target, *args], self.data)
        finally:
            os.umask(old)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_modes(self):
        # (mode of an existing file or None for a new one, umask, mode after)
        cases = [
            (0o600, 0o022, 0o600),
            (0o640, 0o022, 0o640),
            (0o640, 0o077, 0o640),
            (0o604, 0o022, 0o604),
            (0o755, 0o077, 0o755),
            (0o444, 0o022, 0o444),
            (0o2750, 0o022, 0o2750),
            (None, 0o022, 0o644),
            (None, 0o077, 0o600),
            (None, 0o002, 0o664),
            (None, 0o000, 0o666),
        ]
        for existing, umask, expected in cases:
            with self.subTest(existing=existing, umask=oct(umask)):
                target = self.path("out")
                if existing is not None:
                    self.write(target)
                    os.chmod(target, existing)
                self.encode_to(target, umask)
                self.assertEqual(self.read(target), self.text)
                self.assertEqual(os.stat(target).st_mode & 0o7777, expected)
                self.assertEqual(os.listdir(self.dir), ["out"])
                os.unlink(target)

    def test_owner_and_group_kept(self):
        target = self.path("out")
        self.write(target)
        if os.geteuid() == 0:
            owner = (65534, 65534)
        else:
            others = [g for g in os.getgroups() if g != os.getegid()]
            if not others:
                self.skipTest("needs root or a second group")
            owner = (os.geteuid(), others[0])
        os.chown(target, *owner)
        os.chmod(target, 0o640)
        self.encode_to(target)
        st = os.stat(target)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (*owner, 0o640))
        self.assertEqual(self.read(target), self.text)

    def test_symlinks_are_written_through(self):
        os.mkdir(self.path("a"))
        os.mkdir(self.path("b"))
        # (links to make: name -> where it points, the name given to -o, the
        # file that gets the text)
        cases = [
            ([("a/link", "file")], "a/link", "a/file"),
            ([("a/link", "../b/file")], "a/link", "b/file"),
            ([("a/link", self.path("b", "file"))], "a/link", "b/file"),
            ([("a/link", "../b/link"), ("b/link", "file")], "a/link", "b/file"),
            ([("a/dir", "../b")], "a/dir/file", "b/file"),
        ]
        for links, given, written in cases:
            for target_exists in (True, False):
                with self.subTest(links=links, exists=target_exists):
                    if target_exists:
                        self.write(self.path(written))
                        os.chmod(self.path(written), 0o600)
                    for name, to in links:
                        os.symlink(to, self.path(name))
                    self.encode_to(self.path(given))
                    self.assertEqual(self.read(self.path(written)), self.text)
                    self.assertEqual(os.stat(self.path(written)).st_mode & 0o777,
                                     0o600 if target_exists else 0o644)
                    for name, _ in links:
                        self.assertTrue(os.path.islink(self.path(name)), name)
                        os.unlink(self.path(name))
                    os.unlink(self.path(written))
                    self.assertEqual((os.listdir(self.path("a")), os.listdir(self.path("b"))), ([], []))

    def test_loop_of_links(self):
        os.symlink("two", self.path("one"))
        os.symlink("one", self.path("two"))
        r = run(["-o", self.path("one")], b"hello")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "quorzan: %s: Too many levels of symbolic links\n" % self.path("one")))

    def test_hard_link_keeps_the_old_content(self):
        target, other = self.path("out"), self.path("other")
        self.write(target)
        os.link(target, other)
        self.encode_to(target)
        self.assertEqual((self.read(target), self.read(other)), (self.text, b"before"))

    def test_not_regular_files_are_written_in_place(self):
        r = run(["-o", "/dev/null"], self.data)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        r = run(["-o", self.dir], b"hello")
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "quorzan: %s: Is a directory\n" % self.dir))

    def test_signal_removes_the_temporary_file(self):
        # The run waits for the rest of its input when the signal comes.
        folder = self.path("elsewhere")
        os.mkdir(folder)
        target = os.path.join(folder, "target")
        os.symlink(target, self.path("link"))
        cases = [
            (signal.SIGINT, [], target),
            (signal.SIGTERM, [], target),
            (signal.SIGHUP, ["-d"], target),
            (signal.SIGPIPE, [], target),
            (signal.SIGTERM, ["-d"], self.path("link")),
        ]
        for sig, args, given in cases:
            with self.subTest(signal=sig.name, args=args, given=os.path.basename(given)):
                self.write(target)
                os.chmod(target, 0o600)
                p = subprocess.Popen([CLI, "-o", given, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    p.stdin.write(self.text if "-d" in args else self.data)
                    p.stdin.flush()
                    # The temporary file beside the target says the run has begun.
                    for _ in range(6000):
                        if len(os.listdir(folder)) > 1 or p.poll() is not None:
                            break
                        time.sleep(0.01)
                    self.assertIsNone(p.poll())
                    self.assertEqual(len(os.listdir(folder)), 2)
                    p.send_signal(sig)
                    p.wait(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                    p.communicate()
                self.assertEqual(p.returncode, -sig)
                self.assertEqual(os.listdir(folder), ["target"])
                self.assertEqual(self.read(target), b"before")
                self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)
                self.assertTrue(os.path.islink(self.path("link")))


ALPHABET = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`_~()[]{}@%$#"
WHITESPACE = b" \t\r\n"


def group(value):
    digits = []
    for _ in range(5):
        value, d = divmod(value, 85)
        digits.append(ALPHABET[d])
    return bytes(reversed(digits))


def fill_signal(byte, length):
    return group(0x108000000 + (byte << 11) + length - 1)


def dp_signal(length, mask=0, profile=0):
    return group(0x100000000 + (profile << 24) + (mask << 11) + length - 1)


def canonical(data, cli=None):
    return subprocess.run([cli or CLI, "-w", "0"], input=data, capture_output=True, timeout=120).stdout[:-1]


def first_difference(text):
    """Where --check should find the first difference, from -d and -w 0 of the
    decoded bytes: an input offset, None for a canonical text, or the error
    line of a malformed one."""
    decoded = run(["-d"], text)
    if decoded.returncode != 0:
        return decoded.stderr
    stripped = bytes(c for c in text if c not in WHITESPACE)
    expected = canonical(decoded.stdout)
    if stripped == expected:
        return None
    i = 0
    while i < min(len(stripped), len(expected)) and stripped[i] == expected[i]:
        i += 1
    positions = [k for k, c in enumerate(text) if c not in WHITESPACE]
    return positions[i] if i < len(positions) else len(text)


class Check(unittest.TestCase):
    """--check: canonical texts pass, the first difference is found exactly."""

    rng = random.Random(31)
    noise = rng.randbytes(1 << 20)

    def check(self, text, expected, cli=None, name=None):
        args = ["--check"] + ([name] if name else [])
        r = subprocess.run([cli or CLI, *args], input=b"" if name else text, capture_output=True, timeout=300)
        label = name or "standard input"
        if expected is None:
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        elif isinstance(expected, bytes):
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", expected))
        else:
            self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                             (1, b"", "quorzan: %s: not canonical: first difference at byte offset %d\n"
                              % (label, expected)))

    def clis(self):
        return list(filter(None, (CLI, CLI_SMALL)))

    def test_canonical_texts_pass(self):
        data = mixed_input(300000, seed=13)
        text = canonical(data)
        variants = [b"", b" \n\t\r\n", wrap(text, 76), wrap(text, 1), wrap(text, 0),
                    wrap(text, 7).replace(b"\n", b"\r\n"), b"  " + b" ".join(text[i:i + 3] for i in range(0, len(text), 3))]
        variants += [canonical(self.noise[:n]) for n in (1, 2, 3, 4, 5, 4097, 300001)]
        for cli in self.clis():
            for variant in variants:
                with self.subTest(cli=os.path.basename(cli), variant=variant[:16], size=len(variant)):
                    self.check(variant, None, cli)

    def replaced(self, data, old, new):
        """The canonical text of data with its one occurrence of old replaced
        by new, and the span of characters they take."""
        text = canonical(data)
        self.assertEqual(text.count(old), 1, "the canonical text holds %r once" % old)
        at = text.index(old)
        return text[:at] + new + text[at + len(old):], at, at + len(new)

    def cases(self):
        noise = self.noise
        words = b"HelloWorldThisIsPlainTextWithoutReservedChars"
        data_run = noise[:200] + b"AAAA" + noise[200:400]
        dp_data = noise[:100] + words + noise[100:200]
        return [
            ("inside a data run",) + self.replaced(data_run, group(0x41414141), fill_signal(0x41, 4)),
            ("a signal",) + self.replaced(noise[:100] + b"B" * 100 + noise[100:200], fill_signal(0x42, 100),
                                          fill_signal(0x42, 60) + fill_signal(0x42, 40)),
            ("a DP segment's mask",) + self.replaced(dp_data, dp_signal(len(words)), dp_signal(len(words), 0x200)),
            ("a DP segment cut in two",) + self.replaced(dp_data, dp_signal(len(words)) + words,
                                                         dp_signal(20) + words[:20] + dp_signal(len(words) - 20)
                                                         + words[20:]),
            ("the final block",) + self.replaced(noise[:400] + b"xy", canonical(noise[:400] + b"xy")[-3:],
                                                 fill_signal(ord("x"), 1) + fill_signal(ord("y"), 1)),
            ("the input goes on",) + self.replaced(noise[:400] + b"\0" * 5, fill_signal(0, 5),
                                                   group(0) + b"00"),
        ]

    def test_first_difference(self):
        for name, text, begin, end in self.cases():
            for layout in ("line", "wrapped", "crlf"):
                spaced = {"line": text, "wrapped": wrap(text, 76), "crlf": wrap(text, 9).replace(b"\n", b"\r\n")}[layout]
                expected = first_difference(spaced)
                positions = [k for k, c in enumerate(spaced) if c not in WHITESPACE] + [len(spaced)]
                for cli in self.clis():
                    with self.subTest(case=name, layout=layout, cli=os.path.basename(cli)):
                        self.assertIsInstance(expected, int)
                        self.assertTrue(positions[begin] <= expected < positions[end] or expected == len(spaced),
                                        (expected, positions[begin], positions[end]))
                        self.check(spaced, expected, cli)

    def test_difference_after_whitespace(self):
        name, text, begin, _ = self.cases()[0]
        i = first_difference(text)
        cases = [
            (b"\n\n  " + fill_signal(0, 1), 4),
            (b" \t" + text, i + 2),
            (text[:i] + b"\r\n   " + text[i:], i + 5),
            (b" ".join(bytes([c]) for c in text), 2 * i),
            (text[:i] + b"\n" * 5000 + text[i:], i + 5000),
        ]
        for spaced, expected in cases:
            self.assertEqual(first_difference(spaced), expected)
            for cli in self.clis():
                with self.subTest(text=spaced[:12], cli=os.path.basename(cli)):
                    self.check(spaced, expected, cli)

    def test_differences_at_window_boundaries(self):
        # The re-encoding stops at the first group boundary at or after its
        # window's length less 2047 bytes: 4097 in the small build, 256 KiB
        # in the shipped one. A group written as a fill signal just before,
        # at and after the stop.
        for window in (4097, 256 << 10):
            stop = (window - 2047 + 3) // 4
            data = bytearray(self.noise[:3 * window])
            for k in list(range(stop - 3, stop + 4)) + [2 * stop - 1, 2 * stop]:
                data_k = bytes(data[:4 * k]) + b"AAAA" + bytes(data[4 * k + 4:])
                text = canonical(data_k)
                self.assertEqual(text[5 * k:5 * k + 5], group(0x41414141))
                bad = wrap(text[:5 * k] + fill_signal(0x41, 4) + text[5 * k + 5:], 76)
                expected = first_difference(bad)
                self.assertEqual(expected, 5 * k + 5 * k // 76)
                for cli in self.clis():
                    with self.subTest(window=window, group=k, cli=os.path.basename(cli)):
                        self.check(bad, expected, cli)

    def test_concatenated_texts(self):
        # Canonical texts of pieces, one after another: canonical or not at
        # the joins, or malformed, as -d and -w 0 say.
        rng = random.Random(17)
        source = mixed_input(200000, seed=19)
        for round_ in range(12):
            pieces = []
            for _ in range(rng.randrange(2, 6)):
                at = rng.randrange(len(source))
                pieces.append(canonical(source[at:at + 4 * rng.randrange(1, 3000)]))
            text = wrap(b"".join(pieces), rng.choice((0, 1, 76)))
            expected = first_difference(text)
            for cli in self.clis():
                with self.subTest(round=round_, cli=os.path.basename(cli)):
                    self.check(text, expected, cli)

    def test_malformed_texts_give_the_decode_error(self):
        good = canonical(self.noise[:5000])
        cases = [good + b"|", b"|" + good, fill_signal(0, 1) + good + b"0", fill_signal(0, 1) + b"#####",
                 good[:100] + b"\xc3\xa9", dp_signal(30) + b"a" * 29, b"01"]
        for text in cases:
            expected = run(["-d"], text).stderr
            self.assertTrue(expected.startswith(b"quorzan: standard input: "), expected)
            for cli in self.clis():
                with self.subTest(text=text[-8:], cli=os.path.basename(cli)):
                    self.check(text, expected, cli)

    def test_options(self):
        folder = tempfile.mkdtemp()
        try:
            path = os.path.join(folder, "in.txt")
            with open(path, "wb") as f:
                f.write(b" " + fill_signal(0, 1))
            self.check(b"", 1, name=path)
            for args in (["--che", path], ["-d", "--check", path], ["--check", "-w", "5", "-t", "2", path]):
                with self.subTest(args=args):
                    r = run(args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (
                        1, b"", "quorzan: %s: not canonical: first difference at byte offset 1\n" % path))
            r = run(["--check", "-o", os.path.join(folder, "out"), path])
            self.assertEqual((r.returncode, r.stderr.decode()),
                             (1, "quorzan: option '--check' writes no output file\n" + TRY_HELP))
            self.assertEqual(os.listdir(folder), ["in.txt"])
        finally:
            shutil.rmtree(folder)


class Streaming(unittest.TestCase):
    """Inputs larger than the tool's windows, faults found late, and -o."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def listing(self):
        return sorted(os.listdir(self.dir))

    def test_faults_in_later_windows_have_exact_offsets(self):
        # Several read blocks of good text, wrapped, then a fault; the offset
        # counts every byte before it, line breaks included.
        data = mixed_input(3 * 1024 * 1024 + 12345, seed=21)
        text = run([], data).stdout
        self.assertTrue(len(text) > 2 * 1024 * 1024, len(text))
        cases = [
            (text + b"|", "invalid character '|' at byte offset %d is not a member of Alphabet-N" % len(text)),
            (text[:-1] + b"\n\n\xc3\xa9\n", "invalid character '\u00e9' at byte offset %d is not a member of "
             "Alphabet-N" % (len(text) + 1)),
            (text[:-1] + b"\xe9 abc", "invalid character '\u00e9' at byte offset %d is not a member of "
             "Alphabet-N" % (len(text) - 1)),
            (text + b"#####", "undefined signal: group value 4437053124 is in FUTURE_SIGNAL_SPACE"),
            (text + b"%nSck" + b"a" * 19, "unexpected end of stream: more Quorzan characters were expected"),
        ]
        for cli in filter(None, (CLI, CLI_SMALL)):
            for bad, message in cases:
                with self.subTest(cli=os.path.basename(cli), fault=bad[-8:]):
                    path = os.path.join(self.dir, "bad.txt")
                    with open(path, "wb") as f:
                        f.write(bad)
                    r = subprocess.run([cli, "-d", path], capture_output=True, timeout=300)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.decode("utf-8"), "quorzan: %s: %s\n" % (path, message))
                    # Output beyond the hold stays written: a prefix of the data.
                    self.assertTrue(data.startswith(r.stdout), "what was written is not the data")

    def test_character_cut_by_the_end_across_a_read_boundary(self):
        # F1 8E, a four-byte character cut short by the end: the input is
        # Latin-1. Its group lies across the tool's 1 MiB read boundary, or
        # just before it; read from its first two bytes, the character passes
        # for a digit and the group for an undefined signal.
        path = os.path.join(self.dir, "cut.txt")
        for zeros in (1048569, 1048570, 1048571):
            with self.subTest(zeros=zeros):
                with open(path, "wb") as f:
                    f.write(b"0" * zeros + b"#$-8\xf1\x8e")
                r = subprocess.run([CLI, "-d", path], capture_output=True, timeout=300)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode("utf-8"), "quorzan: %s: invalid character '\u00f1' at byte offset "
                                 "%d is not a member of Alphabet-N\n" % (path, zeros + 4))

    @unittest.skipUnless(CLI_SMALL, "needs the small-window build")
    def test_output_beyond_the_hold_stays_written(self):
        data = mixed_input(1500000, seed=8)
        text = run(["-w", "0"], data).stdout[:-1] + b"0"
        r = subprocess.run([CLI_SMALL, "-d"], input=text, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"quorzan: standard input: invalid final block of 1 character(s)\n")
        self.assertTrue(len(r.stdout) > 1 << 20 and data.startswith(r.stdout))

    def test_output_file(self):
        data = mixed_input(200000, seed=4)
        out = os.path.join(self.dir, "out")
        text = run([], data).stdout
        old_mask = os.umask(0o022)
        try:
            r = run(["-o", out], data)
        finally:
            os.umask(old_mask)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o644)
        r = run(["-d", "--output=" + out, "-"], text)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(run(["-o", "-"], data).stdout, text)
        self.assertEqual(self.listing(), ["out"])

    def test_failed_run_leaves_no_file(self):
        good = run(["-w", "0"], mixed_input(300000, seed=9)).stdout[:-1]
        fresh = os.path.join(self.dir, "fresh")
        kept = os.path.join(self.dir, "kept")
        with open(kept, "wb") as f:
            f.write(b"before")
        for target in (fresh, kept):
            for bad in (good + b"0", b"|" + good, good[:1000] + b"\xff" + good):
                with self.subTest(target=os.path.basename(target), at=bad.find(b"0", len(good))):
                    r = run(["-d", "-o", target], bad)
                    self.assertEqual((r.returncode, r.stdout), (1, b""))
                    self.assertTrue(r.stderr.startswith(b"quorzan: standard input: "))
                    self.assertFalse(os.path.exists(fresh))
                    with open(kept, "rb") as f:
                        self.assertEqual(f.read(), b"before")
                    self.assertEqual(self.listing(), ["kept"])
        missing = os.path.join(self.dir, "missing")
        r = run(["-d", "-o", target, missing])
        self.assertEqual(r.stderr.decode(), "quorzan: %s: No such file or directory\n" % missing)
        self.assertEqual(self.listing(), ["kept"])
        nowhere = os.path.join(self.dir, "no-such-folder", "out")
        r = run(["-o", nowhere], b"hello")
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                         (1, b"", "quorzan: %s: No such file or directory\n" % nowhere))
        self.assertEqual(run(["-o", ""], b"hello").stderr.decode(),
                         "quorzan: invalid output file: ''\n" + TRY_HELP)

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_full_disk_beyond_the_hold(self):
        data = mixed_input(9 * 1024 * 1024, seed=2)
        for args, stdin in (([], data), (["-d"], run([], data).stdout)):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    r = subprocess.run([CLI, *args], input=stdin, stdout=full, stderr=subprocess.PIPE,
                                       timeout=120)
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (1, "quorzan: error writing standard output: No space left on device\n"))

    @unittest.skipUnless(MANPAGE, "needs the manual page")
    def test_manual_page_lists_every_option(self):
        import re
        with open(MANPAGE, encoding="utf-8") as f:
            manual = f.read().replace("\\-", "-")
        help_text = run(["--help"]).stdout.decode()
        options = re.findall(r"^\s+(?:(-\w), )?(--[\w-]+)", help_text, re.M)
        self.assertTrue(len(options) >= 6, options)
        for short, long in options:
            with self.subTest(option=long):
                self.assertIn(long, manual)
                if short:
                    self.assertIn(short, manual)
        self.assertIn("quorzan 0.5.1", manual)


if __name__ == "__main__":
    unittest.main()
