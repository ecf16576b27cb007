#!/usr/bin/env python3
"""quorzan's Python functions call by call, at every size, each measurement in
a fresh process, beside radixly.base85 (a C extension for RFC 1924 base85),
pybase64, base64.b85encode/b85decode and binascii's base64.

Two views:

- per call, at 1, 16, 200 and 4096 bytes of random input: nanoseconds per
  call, the best of 7 rounds of a loop of calls (timeit, no wrapper around
  the call); for decode the size is that of the decoded bytes;
- a loop of calls at 64 KiB, 256 KiB, 1, 4, 16 and 64 MiB of random bytes,
  end to end as a program makes them (a fresh result each call, freed by
  the next): MB/s of binary data (input of an encoder, output of a
  decoder), best of several rounds; minor page faults per call after the
  first call; and, measured in the same process after the Python loop, the
  same loop through the module's own C exports (quorzan_encode or
  quorzan_decode through ctypes, the block freed each call), and for encode
  CPython making a str of the text's length from ASCII bytes
  (bytes.decode('ascii')), the part of an encode call that is the
  interpreter's; for 64 and 256 MiB the same str creation on its own, beside
  encode(threads=0).

Usage: python bench/python/calls.py [--quick] [--json FILE] [--chart PNG]
(needs quorzan importable; radixly, pybase64 and matplotlib are optional:
pip install -r bench/python/requirements.txt)
"""

import argparse
import base64
import binascii
import ctypes
import json
import os
import resource
import subprocess
import sys
import time
import timeit

CALL_SIZES = [1, 16, 200, 4096]
LOOP_SIZES = [64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20, 64 << 20]
STR_SIZES = [64 << 20, 256 << 20]
MB = 1e6


def peers():
    """name -> (encode, decode, decode's argument type): what the child can import."""
    out = {}
    try:
        import quorzan
        out["quorzan"] = (quorzan.encode, quorzan.decode, str)
        out["quorzan bytes"] = (None, quorzan.decode, bytes)
        out["quorzan threads=0"] = (lambda d: quorzan.encode(d, threads=0), None, str)
    except ImportError:
        pass
    try:
        from radixly import base85
        out["radixly.base85"] = (base85.encode, base85.decode, str)
    except ImportError:
        pass
    try:
        import pybase64
        out["pybase64"] = (pybase64.b64encode, pybase64.b64decode, bytes)
    except ImportError:
        pass
    out["base64.b85"] = (base64.b85encode, base64.b85decode, bytes)
    out["binascii"] = (lambda d: binascii.b2a_base64(d, newline=False), binascii.a2b_base64, bytes)
    return out


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def arguments(codec, op, size):
    encode, decode, text_type = peers()[codec]
    data = os.urandom(size)
    if op == "encode":
        return encode, data
    # The text is made by the codec's own encoder (quorzan's, for both of its
    # decode rows).
    encoder = encode or peers()["quorzan"][0]
    text = encoder(data)
    if text_type is bytes and isinstance(text, str):
        text = text.encode("ascii")
    if text_type is str and isinstance(text, bytes):
        text = text.decode("ascii")
    return decode, text


def per_call(codec, op, size):
    function, argument = arguments(codec, op, size)
    timer = timeit.Timer("f(a)", globals={"f": function, "a": argument})
    number, _ = timer.autorange()
    number = max(number, 1) * 4
    best = min(timer.repeat(7, number)) / number
    return {"ns": best * 1e9}


class CApi:
    """The module's C exports, called through ctypes, each result freed."""

    def __init__(self):
        import quorzan
        lib = ctypes.CDLL(quorzan.__file__)
        for name in ("quorzan_encode", "quorzan_decode"):
            f = getattr(lib, name)
            f.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p),
                          ctypes.POINTER(ctypes.c_size_t)]
            f.restype = ctypes.c_int32
        self.lib = lib
        self.free = ctypes.CDLL(None).free
        self.free.argtypes = [ctypes.c_void_p]
        self.out = ctypes.c_void_p()
        self.out_len = ctypes.c_size_t()

    def call(self, name, data):
        status = getattr(self.lib, name)(data, len(data), ctypes.byref(self.out), ctypes.byref(self.out_len))
        assert status == 0, status
        self.free(self.out)


def loop(function, argument, size, budget):
    """(best MB/s, faults of the first call, faults per call after it)."""
    before = minor_faults()
    function(argument)
    first = minor_faults() - before
    calls = max(3, min(400, int(budget * 2e9 / size)))
    rounds = []
    faults = 0
    done = 0
    for _ in range(5):
        before = minor_faults()
        start = time.perf_counter()
        for _ in range(calls):
            function(argument)
        rounds.append(time.perf_counter() - start)
        faults += minor_faults() - before
        done += calls
        if sum(rounds) > budget:
            break
    return size * calls / min(rounds) / MB, first, faults / done


def loop_row(codec, op, size, budget):
    function, argument = arguments(codec, op, size)
    speed, first, faults = loop(function, argument, size, budget)
    row = {"mbs": speed, "first_faults": first, "faults": faults}
    if codec.startswith("quorzan"):
        capi = CApi()
        if op == "encode":
            row["capi"] = loop(lambda d: capi.call("quorzan_encode", d), argument, size, budget)[0]
            # The str an encode call makes, from ASCII bytes of the text's length.
            text = function(argument)
            ascii_bytes = text.encode("ascii")
            row["str"] = loop(lambda b: b.decode("ascii"), ascii_bytes, size, budget)[0]
            row["text_chars"] = len(text)
        else:
            raw = argument.encode("ascii") if isinstance(argument, str) else argument
            row["capi"] = loop(lambda t: capi.call("quorzan_decode", t), raw, size, budget)[0]
    return row


def str_row(codec, size, budget):
    """encode(threads=0) of size bytes beside CPython's own str creation of
    the same length (input MB/s of each, so the ratio is that of the times)."""
    function, argument = arguments(codec, "encode", size)
    speed, first, faults = loop(function, argument, size, budget)
    ascii_bytes = b"a" * len(function(argument))
    str_speed = loop(lambda b: b.decode("ascii"), ascii_bytes, size, budget)[0]
    return {"mbs": speed, "faults": faults, "str_same_length": str_speed}


def child(args):
    kind, codec, op, size = args.child
    size = int(size)
    if kind == "call":
        row = per_call(codec, op, size)
    elif kind == "loop":
        row = loop_row(codec, op, size, args.budget)
    else:
        row = str_row(codec, size, args.budget)
    print(json.dumps(row))


def run_child(kind, codec, op, size, budget):
    command = [sys.executable, __file__, "--budget", str(budget), "--child", kind, codec, op, str(size)]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr[-2000:])
        return None
    return json.loads(result.stdout.splitlines()[-1])


def size_name(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else (f"{size >> 10} KiB" if size >= 1 << 10 else f"{size} B")


def run_children(kind, codecs, available, op, size, budget):
    """{codec: its child's figures} for each codec that has the operation, each in a fresh process."""
    rows = {}
    for codec in codecs:
        encode, decode, _ = available[codec]
        if (encode if op == "encode" else decode) is None:
            continue
        row = run_child(kind, codec, op, size, budget)
        if row:
            rows[codec] = row
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter loops (for a first look)")
    parser.add_argument("--json", help="write every figure to this JSON file")
    parser.add_argument("--chart", help="draw the per-call and loop views to this PNG file")
    parser.add_argument("--tables", metavar="JSON", help="print the Markdown tables of an earlier run's JSON file")
    parser.add_argument("--budget", type=float, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return 0
    if args.tables:
        with open(args.tables) as f:
            markdown(json.load(f))
        return 0
    budget = 0.4 if args.quick else 1.5
    available = peers()
    import quorzan
    versions = {}
    for module in ("radixly", "pybase64"):
        try:
            versions[module] = __import__(module).__version__
        except (ImportError, AttributeError):
            versions[module] = "absent"
    print(f"Python {sys.version.split()[0]}, quorzan {quorzan.__version__}, radixly {versions['radixly']}, "
          f"pybase64 {versions['pybase64']}; a fresh process per figure")
    results = {"calls": {}, "loops": {}, "str": {}}

    print("\nPer call: ns per call (best of 7 rounds), random bytes; decode's size is its output's")
    call_codecs = [c for c in ("quorzan", "quorzan bytes", "radixly.base85", "pybase64", "base64.b85", "binascii")
                   if c in available]
    header = f"{'size':>7} {'op':<7}" + "".join(f" {c:>15}" for c in call_codecs) + f" {'x radixly':>10}"
    print(header)
    print("-" * len(header))
    for size in CALL_SIZES:
        for op in ("encode", "decode"):
            cells = {codec: row["ns"] for codec, row in
                     run_children("call", call_codecs, available, op, size, budget).items()}
            results["calls"][f"{op} {size}"] = cells
            ratio = (cells["quorzan"] / cells["radixly.base85"]
                     if "quorzan" in cells and "radixly.base85" in cells else float("nan"))
            print(f"{size_name(size):>7} {op:<7}" + "".join(
                f" {cells[c]:15.0f}" if c in cells else f" {'':>15}" for c in call_codecs) + f" {ratio:10.2f}")

    print("\nA loop of calls at one size (random bytes): MB/s of binary data, best round; "
          "faults per call after the first")
    loop_codecs = [c for c in ("quorzan", "quorzan threads=0", "quorzan bytes", "radixly.base85", "pybase64",
                               "binascii", "base64.b85") if c in available]
    header = (f"{'size':>7} {'op':<7} {'call':<18} {'MB/s':>8} {'faults':>8} {'first':>7} {'x radixly':>10} "
              f"{'x C API':>8} {'target':>22}")
    print(header)
    print("-" * len(header))
    for size in LOOP_SIZES:
        for op in ("encode", "decode"):
            # base64.b85 runs at a few MB/s: too slow for a loop above 1 MiB.
            codecs = [c for c in loop_codecs if not (c == "base64.b85" and size > (1 << 20))]
            rows = run_children("loop", codecs, available, op, size, budget)
            results["loops"][f"{op} {size}"] = rows
            reference = rows.get("radixly.base85", {}).get("mbs")
            for codec, row in rows.items():
                ratio = f"{row['mbs'] / reference:10.2f}" if reference else f"{'':>10}"
                capi = f"{row['mbs'] / row['capi']:8.2f}" if "capi" in row else f"{'':>8}"
                target = ""
                if "str" in row:
                    # Time per input byte: the encode call against the C
                    # API's encode plus CPython's making of the same str
                    # (both figures are MB/s of the same input).
                    bound = 1 / row["capi"] + 1 / row["str"]
                    target = f"{(1 / row['mbs']) / bound:.2f} of C+str"
                mib_result = (row.get("text_chars", size * 1.25) if op == "encode" else size) / (1 << 20)
                per_mib = row["faults"] / mib_result if mib_result else 0
                print(f"{size_name(size):>7} {op:<7} {codec:<18} {row['mbs']:8.0f} {row['faults']:8.1f} "
                      f"{row['first_faults']:7d} {ratio} {capi} {target:>22}"
                      + (f"  ({per_mib:.1f} faults/MiB)" if per_mib > 0.05 else ""))

    print("\nLarge inputs: encode(threads=0) beside CPython making a str of the same length "
          "(bytes.decode('ascii'), fresh pages)")
    header = f"{'size':>7} {'encode MB/s':>12} {'str MB/s':>10} {'x str':>7} {'faults':>8}"
    print(header)
    print("-" * len(header))
    for size in STR_SIZES:
        row = run_child("str", "quorzan threads=0", "encode", size, budget)
        if not row:
            continue
        results["str"][str(size)] = row
        print(f"{size_name(size):>7} {row['mbs']:12.0f} {row['str_same_length']:10.0f} "
              f"{row['mbs'] / row['str_same_length']:7.2f} {row['faults']:8.0f}")

    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if args.chart:
        draw_chart(args.chart, results)
    return 0


def markdown(results):
    """The three views as Markdown tables, each figure beside its target."""
    def cell(value, digits=0):
        return "" if value is None else f"{value:.{digits}f}"

    print("| size | op | quorzan | quorzan (bytes) | radixly.base85 | pybase64 | base64.b85 | binascii "
          "| x radixly | target |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for key, cells in results["calls"].items():
        op, size = key.split()
        ratio = cells.get("quorzan", 0) / cells["radixly.base85"] if "radixly.base85" in cells else None
        target = "at most 2.0" if int(size) <= 16 else ("at most 1.2" if int(size) == 200 else "")
        print(f"| {size_name(int(size))} | {op} | " + " | ".join(
            cell(cells.get(c)) for c in ("quorzan", "quorzan bytes", "radixly.base85", "pybase64", "base64.b85",
                                         "binascii")) + f" | {cell(ratio, 2)} | {target} |")
    print()
    print("| size | op | quorzan MB/s | radixly | pybase64 | binascii | base64.b85 | x radixly (at least 1.5) "
          "| x C API | C+str (at most 1.25) | faults a call (first call) | faults per MiB of result (at most 16) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for key, rows in results["loops"].items():
        op, size = key.split()
        size = int(size)
        names = ["quorzan", "quorzan threads=0"] if op == "encode" else ["quorzan", "quorzan bytes"]
        labels = {"quorzan": "str" if op == "decode" else "threads=1", "quorzan threads=0": "threads=0",
                  "quorzan bytes": "bytes"}
        mine = [(labels[n], rows[n]) for n in names if n in rows]
        radixly = rows.get("radixly.base85", {}).get("mbs")

        def joined(f):
            return " / ".join(f(r) for _, r in mine)

        def fault_counts(r):
            return f"{r['faults']:.1f} ({r['first_faults']})"
        result_mib = size * (1.25 if op == "encode" else 1) / (1 << 20)
        cplus = joined(lambda r: cell(1 / r["mbs"] / (1 / r["capi"] + 1 / r["str"]), 2)) if op == "encode" else ""
        print(f"| {size_name(size)} | {op} ({' / '.join(l for l, _ in mine)}) | {joined(lambda r: cell(r['mbs']))} | "
              + " | ".join(cell(rows.get(c, {}).get("mbs")) for c in ("radixly.base85", "pybase64", "binascii",
                                                                      "base64.b85"))
              + f" | {joined(lambda r: cell(r['mbs'] / radixly, 2)) if radixly else ''}"
              f" | {joined(lambda r: cell(r['mbs'] / r['capi'], 2))} | {cplus}"
              f" | {joined(fault_counts)}"
              f" | {joined(lambda r: cell(r['faults'] / result_mib, 1))} |")
    print()
    print("| size | encode(threads=0) MB/s | str creation MB/s | x str (at least 0.9) | faults a call |")
    print("|---|---|---|---|---|")
    for size, row in results["str"].items():
        print(f"| {size_name(int(size))} | {cell(row['mbs'])} | {cell(row['str_same_length'])} | "
              f"{cell(row['mbs'] / row['str_same_length'], 2)} | {cell(row['faults'])} |")


def draw_chart(path, results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(18, 5.5))
    ax = axes[0]
    keys = [k for k in results["calls"]]
    codecs = sorted({c for cells in results["calls"].values() for c in cells})
    width = 0.8 / max(len(codecs), 1)
    for k, codec in enumerate(codecs):
        xs = [i + (k - (len(codecs) - 1) / 2) * width for i in range(len(keys))]
        ax.bar(xs, [results["calls"][key].get(codec, 0) for key in keys], width, label=codec)
    ax.set_xticks(range(len(keys)))
    ax.set_xticklabels([k.replace(" ", "\n") + " B" for k in keys], fontsize=7)
    ax.set_yscale("log")
    ax.set_title("per call, ns (log scale, lower is better)")
    ax.legend(fontsize=7)
    for ax, op in zip(axes[1:], ("encode", "decode")):
        sizes = [s for s in LOOP_SIZES if f"{op} {s}" in results["loops"]]
        codecs = []
        for s in sizes:
            for c in results["loops"][f"{op} {s}"]:
                if c not in codecs:
                    codecs.append(c)
        entries = codecs + ["C API"]
        width = 0.8 / len(entries)
        for k, codec in enumerate(entries):
            values = []
            for s in sizes:
                rows = results["loops"][f"{op} {s}"]
                values.append(rows.get("quorzan", {}).get("capi", 0) if codec == "C API"
                              else rows.get(codec, {}).get("mbs", 0))
            xs = [i + (k - (len(entries) - 1) / 2) * width for i in range(len(sizes))]
            ax.bar(xs, values, width, label="quorzan C API, same process" if codec == "C API" else codec)
        ax.set_xticks(range(len(sizes)))
        ax.set_xticklabels([size_name(s) for s in sizes])
        ax.set_yscale("log")
        ax.set_title(f"{op}: a loop of calls, fresh process, MB/s (log scale)")
        ax.legend(fontsize=7)
    fig.suptitle("quorzan from Python beside radixly.base85, pybase64, base64.b85 and binascii")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"chart written to {path}")


if __name__ == "__main__":
    sys.exit(main())
