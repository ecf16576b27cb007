#!/usr/bin/env python3
"""Writes the corpus files of the parallel-encoder benchmark into DIR:

  text.bin  the .py sources of the Python standard library, concatenated
  elf.bin   ELF executables and shared libraries of this system
  xz.bin    text.bin compressed with lzma (preset 1)
  gz.bin    text.bin compressed with zlib (level 6)

each at most 24 MiB (the benchmark repeats a shorter file to 24 MiB).

Usage: python bench/python/parallel_corpus.py DIR
"""

import lzma
import os
import pathlib
import sys
import sysconfig
import zlib

LIMIT = 24 * 1024 * 1024


def text_corpus():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    out = bytearray()
    for p in sorted(root.rglob("*.py")):
        if "site-packages" in p.parts:
            continue
        try:
            out += p.read_bytes()
        except OSError:
            continue
        if len(out) >= LIMIT:
            break
    return bytes(out[:LIMIT])


def elf_corpus():
    out = bytearray()
    seen = set()
    for d in ("/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"):
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            p = os.path.realpath(os.path.join(d, name))
            if p in seen or not os.path.isfile(p):
                continue
            seen.add(p)
            try:
                with open(p, "rb") as f:
                    if f.read(4) != b"\x7fELF":
                        continue
                    f.seek(0)
                    out += f.read()
            except OSError:
                continue
            if len(out) >= LIMIT:
                return bytes(out[:LIMIT])
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    target = pathlib.Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    text = text_corpus()
    files = {
        "text.bin": text,
        "elf.bin": elf_corpus(),
        "xz.bin": lzma.compress(text, preset=1),
        "gz.bin": zlib.compress(text, 6),
    }
    for name, data in files.items():
        (target / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
