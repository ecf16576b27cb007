"""The tool built for another architecture against the host's build: for every
case, the same standard output, standard error and exit status, byte for byte,
and the other build's text decoded back to the input.

Usage: compare_tool.py --host TOOL --target 'EMULATOR ARGS... TOOL' VECTORS [FILE]...

The cases are the shared vector table (each encoding case encoded with the
default wrapping and unwrapped, each decoding and error case decoded), every
FILE given, and a generated input large enough for the parallel encoder,
mixing random bytes, text, zero runs and fills. Exits non-zero on the first
difference, naming the case.
"""

import argparse
import concurrent.futures
import os
import random
import shlex
import subprocess
import sys
import tempfile

# The vector table is read as the command-line suite reads it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "cli"))
from test_cli import load_vectors, parse_bytes  # noqa: E402


def vector_cases(path):
    """(name, kind, input) for each line: kind 'encode' takes bytes, 'decode' text."""
    cases = []
    for line_no, fields in load_vectors(path):
        name = "%s line %d" % (os.path.basename(path), line_no)
        if fields[0] == "encode":
            cases.append((name, "encode", parse_bytes(fields[1])))
            cases.append((name, "decode", fields[2].encode("ascii") + b"\n"))
        else:
            cases.append((name, "decode", parse_bytes(fields[1])))
    return cases


def generated_input(size):
    """Random bytes, text, zero runs and fills in pieces of random lengths."""
    rng = random.Random(22)
    words = b"the quick brown fox jumps over the lazy dog\n\t{}[]();=+-*/%".split(b" ")
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        n = rng.randrange(1, 3000)
        if kind == 0:
            out += rng.randbytes(n)
        elif kind == 1:
            out += b" ".join(rng.choice(words) for _ in range(n // 5 + 1))
        elif kind == 2:
            out += bytes(n) + rng.randbytes(2)
        else:
            out += bytes([rng.randrange(256)]) * n
    return bytes(out[:size])


def run(command, args, stdin):
    done = subprocess.run(command + args, input=stdin, capture_output=True, timeout=600)
    return done.stdout, done.stderr, done.returncode


def differences(host, target, name, args, stdin, original):
    """The ways in which the two builds disagree on one run (empty: none)."""
    want = run(host, args, stdin)
    got = run(target, args, stdin)
    found = []
    for what, w, g in zip(("standard output", "standard error", "exit status"), want, got):
        if w != g:
            found.append("%s %s: %s differs (host %r..., target %r...)" %
                         (name, " ".join(args), what, repr(w)[:120], repr(g)[:120]))
    if not found and original is not None and want[2] == 0:
        # The host's text read back by the target build.
        back = run(target, ["-d"], want[0])
        if back != (original, b"", 0):
            found.append("%s %s: the target does not decode the host's text back to the input" %
                         (name, " ".join(args)))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("vectors")
    parser.add_argument("files", nargs="*")
    opts = parser.parse_args()
    host = [opts.host]
    target = shlex.split(opts.target)

    runs = []  # (name, args, stdin, original bytes to decode back to, or None)
    for name, kind, data in vector_cases(opts.vectors):
        if kind == "encode":
            runs.append((name, [], data, data))
            runs.append((name, ["-w", "0"], data, data))
        else:
            runs.append((name, ["-d"], data, None))
    with tempfile.TemporaryDirectory() as work:
        generated = os.path.join(work, "generated.bin")
        with open(generated, "wb") as f:
            f.write(generated_input(3 << 20))
        for path in [*opts.files, generated]:
            with open(path, "rb") as f:
                data = f.read()
            runs.append((path, [path], b"", data))
            runs.append((path, ["-t", "3", "-w", "64", path], b"", data))

        with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
            results = pool.map(lambda r: differences(host, target, *r), runs)
            failed = [line for found in results for line in found]
    for line in failed:
        print(line, file=sys.stderr)
    print("compare_tool: %d runs, %d differences (%s)" % (len(runs), len(failed), " ".join(target)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
