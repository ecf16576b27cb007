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
import subprocess
import sys
import tempfile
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


def load_vectors():
    cases = []
    with open(VECTORS, encoding="ascii") as f:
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
