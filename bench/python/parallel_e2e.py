#!/usr/bin/env python3
"""quorzan.encode with threads=2 and threads=0 against threads=1, end to end as
a Python program calls it (default malloc, a fresh str per call), on the
inputs of the parallel-encoder benchmark at 24 MiB: random bytes of 24 MiB
plus 0 to 3, random bytes with a 9-byte zero run at 1 MiB + 1 (a phase
shift), the standard library's .py text, ELF files, and the text compressed
with lzma and zlib (all made here, at run time).

The calls alternate (1, 2, 0, 1, 2, 0, ...) so that all see the same machine
load; the figures are MB/s of input, median and best of the rounds, and the
speed-ups of threads=2 and threads=0 over threads=1 (medians; bests in
brackets). The process CPU time of the calls is shown too: on a loaded
machine it tells the work a call does when its wall time does not.

Usage: python bench/python/parallel_e2e.py [--rounds N] [--module-dir DIR]
"""

import argparse
import lzma
import os
import random
import statistics
import sys
import time
import zlib

SIZE = 24 * 1024 * 1024
MiB = 1024 * 1024


def repeated(piece, n):
    return (piece * (n // max(len(piece), 1) + 1))[:n]


def inputs():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import parallel_corpus  # the same corpus as the C++ benchmark

    rnd = random.Random(1)
    base = rnd.randbytes(SIZE + 3)
    yield "random+0", base[:SIZE]
    yield "random+1", base[: SIZE + 1]
    yield "random+2", base[: SIZE + 2]
    yield "random+3", base[: SIZE + 3]
    shifted = bytearray(base[:SIZE])
    shifted[MiB + 1 : MiB + 10] = bytes(9)
    yield "phase", bytes(shifted)
    text = parallel_corpus.text_corpus()
    yield "text", repeated(text, SIZE)
    yield "elf", repeated(parallel_corpus.elf_corpus(), SIZE)
    yield "xz", repeated(lzma.compress(text, preset=1), SIZE)
    yield "gz", repeated(zlib.compress(text, 6), SIZE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--module-dir", help="directory holding quorzan.abi3.so")
    args = parser.parse_args()
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    import quorzan

    counts = (1, 2, 0)
    print(f"quorzan.encode end to end, {os.cpu_count()} processors, {args.rounds} rounds alternating")
    print("input       t=1 med  t=2 med  t=0 med   x2 (best)    x0 (best)   cpu t2/t1")
    for name, data in inputs():
        wall = {t: [] for t in counts}
        cpu = {t: [] for t in counts}
        expected = quorzan.encode(data, threads=1)
        for t in counts[1:]:
            if quorzan.encode(data, threads=t) != expected:
                sys.exit(f"{name}: threads={t} gives another text")
        del expected
        for _ in range(args.rounds):
            for t in counts:
                c0, t0 = time.process_time(), time.perf_counter()
                s = quorzan.encode(data, threads=t)
                wall[t].append(time.perf_counter() - t0)
                cpu[t].append(time.process_time() - c0)
                del s
        med = {t: statistics.median(wall[t]) for t in counts}
        best = {t: min(wall[t]) for t in counts}
        mbps = {t: len(data) / med[t] / 1e6 for t in counts}
        print(
            f"{name:10s} {mbps[1]:8.0f} {mbps[2]:8.0f} {mbps[0]:8.0f}"
            f"  {med[1] / med[2]:5.2f} ({best[1] / best[2]:4.2f})"
            f"  {med[1] / med[0]:5.2f} ({best[1] / best[0]:4.2f})"
            f"  {statistics.median(cpu[2]) / statistics.median(cpu[1]):6.2f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
