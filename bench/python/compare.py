#!/usr/bin/env python3
"""Compares quorzan.encode/decode with the standard library's base85 and
base64 functions and with pybase64, on the same data in one run.

Data sets: 16 MiB of random bytes, the standard library's .py files
concatenated, and a real binary (the Python interpreter plus libpython when
the interpreter links one). Speeds are MB/s of binary data (input of an
encoder, output of a decoder), best of several runs; "x b85" is the speed
relative to base64.b85encode/b85decode, "x b64" relative to
base64.b64encode/b64decode; "out/in" is the encoded size over the input size.

A second table measures each call end to end as a program makes it, at 1,
16 and 64 MiB of random bytes in one process under the default allocator:
quorzan's encode (threads=1 and 2) and decode (of the str encode returns, and
of the same text as bytes) beside base64 and pybase64 on the same bytes and a
warm memcpy of them, with the page faults (ru_minflt) and the increase of the
peak resident memory of one call. With --c-results (the JSON file that
bench/codec_bench.cpp writes with --json) the table also shows the codec's
warm-heap figures and the C interface end to end from that run, and --chart
draws all of it as a PNG (needs matplotlib).

Usage: python bench/python/compare.py [--repeat N] [--c-results FILE] [--chart PNG]
(needs quorzan importable; pybase64 and matplotlib are optional)
"""

import argparse
import base64
import gc
import glob
import json
import os
import pathlib
import resource
import statistics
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


def times(function, argument, repeat, budget=3.0):
    """(best, median) seconds of up to `repeat` runs within the time budget."""
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        function(argument)
        runs.append(time.perf_counter() - start)
        if sum(runs) > budget:
            break
    return min(runs), statistics.median(runs)


def current_rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def reset_peak_rss():
    """Resets the peak RSS to the current RSS (Linux 4.0 on)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def one_call(function, argument):
    """Page faults and peak-RSS increase (MiB) of one call, its result held."""
    gc.collect()
    before = current_rss_kib()
    reset = reset_peak_rss()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    result = function(argument)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del result
    return faults, ((peak - before) / 1024 if reset else float("nan"))


def end_to_end_rows(size, repeat):
    """(name, operation, argument, function) of the end-to-end table."""
    data = os.urandom(size)
    text = quorzan.encode(data)
    text_bytes = text.encode()
    b64 = base64.b64encode(data)
    target = bytearray(size)
    view = memoryview(target)

    def copy(d):
        view[:] = d

    rows = [("memcpy (warm)", "copy", data, copy),
            ("base64", "encode", data, base64.b64encode),
            ("base64", "decode", b64, base64.b64decode)]
    if pybase64 is not None:
        rows += [("pybase64", "encode", data, pybase64.b64encode),
                 ("pybase64", "decode", b64, pybase64.b64decode)]
    rows += [("quorzan threads=1", "encode", data, lambda d: quorzan.encode(d, threads=1)),
             ("quorzan threads=2", "encode", data, lambda d: quorzan.encode(d, threads=2)),
             ("quorzan str", "decode", text, quorzan.decode),
             ("quorzan bytes", "decode", text_bytes, quorzan.decode)]
    assert quorzan.decode(text) == data and quorzan.decode(text_bytes) == data
    return rows


def load_c_results(path):
    if not path:
        return None
    with open(path) as f:
        return json.load(f)


def c_figure(c_results, view, size, op):
    """Best MB/s of the C benchmark for random bytes: view "warm" or "capi"."""
    if not c_results:
        return None
    for row in c_results.get(view, []):
        if row["kind"] == "random" and row["size"] == size:
            if view == "warm":
                return row[op]
            if row["op"] == op:
                return row["best"]
    return None


def end_to_end(repeat, c_results):
    print()
    print("End to end in one process, random bytes, default allocator; MB/s of binary data "
          "(best and median);")
    print("faults and peak-RSS increase (MiB) of one call, its result held")
    header = (f"{'size':>7} {'call':<18} {'op':<7} {'best':>8} {'median':>8} {'x memcpy':>9} "
              f"{'x pybase64':>10} {'faults':>8} {'peak +MiB':>10}")
    print(header)
    print("-" * len(header))
    results = {}
    for mib in (1, 16, 64):
        size = mib << 20
        rows = end_to_end_rows(size, repeat)
        figures = {}
        for name, op, argument, function in rows:
            function(argument)  # the first call pays for the interpreter's own set-up
            faults, peak = one_call(function, argument)
            best, median = times(function, argument, repeat)
            figures[(name, op)] = (size / best / MB, size / median / MB, faults, peak)
        copy = figures[("memcpy (warm)", "copy")][0]
        for (name, op), (best, median, faults, peak) in figures.items():
            peer = figures.get(("pybase64", op))
            ratio = f"{best / peer[0]:10.2f}" if peer and op != "copy" else f"{'':>10}"
            print(f"{mib:4d} MiB {name:<18} {op:<7} {best:8.0f} {median:8.0f} {best / copy:9.3f} "
                  f"{ratio} {faults:8d} {peak:10.1f}")
        warm_encode = c_figure(c_results, "warm", size, "encode")
        if warm_encode:
            q = figures[("quorzan threads=1", "encode")][0]
            print(f"{'':8} quorzan.encode(threads=1) / codec warm encode ({warm_encode:.0f} MB/s): "
                  f"{q / warm_encode:.2f}")
        results[mib] = figures
    return results


def draw_chart(path, results, c_results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = sorted(results)
    series = {
        "encode": [("memcpy (warm)", "copy", "memcpy (warm)"), ("base64", "encode", "base64"),
                   ("pybase64", "encode", "pybase64"), ("codec warm", None, "quorzan codec, warm heap"),
                   ("C API", None, "quorzan C API, end to end"),
                   ("quorzan threads=1", "encode", "quorzan Python, threads=1"),
                   ("quorzan threads=2", "encode", "quorzan Python, threads=2")],
        "decode": [("memcpy (warm)", "copy", "memcpy (warm)"), ("base64", "decode", "base64"),
                   ("pybase64", "decode", "pybase64"), ("codec warm", None, "quorzan codec, warm heap"),
                   ("C API", None, "quorzan C API, end to end"),
                   ("quorzan str", "decode", "quorzan Python, str"),
                   ("quorzan bytes", "decode", "quorzan Python, bytes")],
    }
    fig, axes = plt.subplots(1, 2, figsize=(14, 5.5), sharey=True)
    for ax, (op, entries) in zip(axes, series.items()):
        width = 0.8 / len(entries)
        for k, (name, key_op, label) in enumerate(entries):
            values = []
            for mib in sizes:
                if name == "codec warm":
                    v = c_figure(c_results, "warm", mib << 20, op)
                elif name == "C API":
                    v = c_figure(c_results, "capi", mib << 20, op)
                else:
                    v = results[mib].get((name, key_op), (None,))[0]
                values.append(v or 0)
            if not any(values):
                continue
            xs = [i + (k - (len(entries) - 1) / 2) * width for i in range(len(sizes))]
            ax.bar(xs, values, width, label=label)
        ax.set_xticks(range(len(sizes)))
        ax.set_xticklabels([f"{mib} MiB" for mib in sizes])
        ax.set_yscale("log")
        ax.set_title(f"{op}, random bytes (MB/s of binary data, log scale)")
        ax.grid(axis="y", which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="upper right")
    axes[0].set_ylabel("MB/s")
    fig.suptitle("quorzan against memcpy, base64 and pybase64: warm-heap codec and end-to-end calls")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"chart written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (best is kept)")
    parser.add_argument("--c-results", help="JSON written by quorzan_bench --json")
    parser.add_argument("--chart", help="write the comparison chart to this PNG file")
    args = parser.parse_args()
    c_results = load_c_results(args.c_results)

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

    results = end_to_end(max(args.repeat, 5), c_results)
    if args.chart:
        draw_chart(args.chart, results, c_results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
