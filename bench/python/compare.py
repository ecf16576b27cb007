#!/usr/bin/env python3
"""Compares quorzan.encode/decode with the standard library's base85 and
base64 functions and with pybase64, on the same data in one run.

Data sets: 16 MiB of random bytes, the standard library's .py files
concatenated, and a real binary (the Python interpreter plus libpython when
the interpreter links one). Speeds are MB/s of binary data (input of an
encoder, output of a decoder), best of several runs; "x b85" is the speed
relative to base64.b85encode/b85decode, "x b64" relative to
base64.b64encode/b64decode; "out/in" is the encoded size over the input size.

Usage: python bench/python/compare.py [--repeat N]   (needs quorzan installed;
pybase64 is optional)
"""

import argparse
import base64
import glob
import os
import pathlib
import sys
import sysconfig
import time

import quorzan

try:
    import pybase64
except ImportError:  # optional peer
    pybase64 = None

MB = 1e6


def stdlib_corpus():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = sorted(p for p in root.rglob("*.py") if "site-packages" not in p.parts)
    return b"".join(p.read_bytes() for p in files)


def interpreter_binary():
    """(label, bytes): the interpreter executable, plus libpython if it has one."""
    label = "interpreter"
    data = pathlib.Path(os.path.realpath(sys.executable)).read_bytes()
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    for lib in sorted(glob.glob(os.path.join(libdir, "libpython3*.so*"))):
        if not os.path.islink(lib):
            data += pathlib.Path(lib).read_bytes()
            label += " + libpython"
            break
    return label, data


def best_time(function, argument, repeat, budget=2.0):
    """Best of `repeat` runs, fewer when the runs use up the time budget."""
    best = float("inf")
    spent = 0.0
    for _ in range(repeat):
        start = time.perf_counter()
        function(argument)
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        if spent > budget:
            break
    return best


def codecs():
    """(name, encode, decode) triples; the first two are the references. The
    thread count only concerns encoding, so decode is measured once."""
    out = [
        ("base64.b85", base64.b85encode, base64.b85decode),
        ("base64.b64", base64.b64encode, base64.b64decode),
    ]
    if pybase64 is not None:
        out.append(("pybase64.b64", pybase64.b64encode, pybase64.b64decode))
    out.append(("quorzan threads=1", lambda d: quorzan.encode(d, threads=1), quorzan.decode))
    out.append(("quorzan threads=0", lambda d: quorzan.encode(d, threads=0), None))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (best is kept)")
    args = parser.parse_args()

    datasets = [
        ("random 16 MiB", os.urandom(16 * 2**20)),
        ("stdlib .py", stdlib_corpus()),
        interpreter_binary(),
    ]
    print(f"Python {sys.version.split()[0]}, quorzan {quorzan.__version__}, "
          f"pybase64 {getattr(pybase64, '__version__', 'absent')}, {os.cpu_count()} CPUs")
    header = f"{'data':<34} {'codec':<18} {'enc MB/s':>9} {'x b85':>7} {'x b64':>7} {'dec MB/s':>9} {'x b85':>7} {'x b64':>7} {'out/in':>7}"
    print(header)
    print("-" * len(header))
    for label, data in datasets:
        rows = []
        for name, encode, decode in codecs():
            encoded = encode(data)
            enc = len(data) / best_time(encode, data, args.repeat) / MB
            dec = None
            if decode is not None:
                assert decode(encoded) == data, name
                dec = len(data) / best_time(decode, encoded, args.repeat) / MB
            rows.append((name, enc, dec, len(encoded) / len(data)))
        b85, b64 = rows[0], rows[1]
        title = f"{label} ({len(data) / 2**20:.1f} MiB)"
        for name, enc, dec, size_ratio in rows:
            decoding = (f"{dec:9.1f} {dec / b85[2]:7.2f} {dec / b64[2]:7.2f}" if dec is not None
                        else f"{'(same)':>9} {'':>7} {'':>7}")
            print(f"{title:<34} {name:<18} {enc:9.1f} {enc / b85[1]:7.2f} {enc / b64[1]:7.2f} "
                  f"{decoding} {size_ratio:7.3f}")
            title = ""
    return 0


if __name__ == "__main__":
    sys.exit(main())
