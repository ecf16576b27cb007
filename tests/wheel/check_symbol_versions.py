"""Fails when a binary of a manylinux wheel needs a symbol version newer than
its platform tag promises.

    python check_symbol_versions.py WHEEL

Every ELF file in the wheel (the module, the tool among the scripts) is read
with binutils: readelf -V for the versions the file needs from each library,
objdump -T for the symbols that need them. A glibc version (GLIBC_x.y) may be
at most the tag's glibc; the versions of libstdc++ (GLIBCXX_, CXXABI_) and
libgcc_s (GCC_) at most those of the oldest system the tag stands for, the
table below. A statically linked file needs nothing and passes."""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# What the reference system of each manylinux tag ships besides its glibc:
# libstdc++'s GLIBCXX_ and CXXABI_, libgcc_s's GCC_. A tag between two rows
# takes the older row.
CXX_RUNTIME = {
    (2, 17): {"GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)},  # manylinux2014, CentOS 7
    (2, 28): {"GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)},  # AlmaLinux 8
    (2, 34): {"GLIBCXX": (3, 4, 29), "CXXABI": (1, 3, 13), "GCC": (7, 0, 0)},  # AlmaLinux 9
}
VERSION = re.compile(r"^(GLIBC|GLIBCXX|CXXABI|GCC)_(.+)$")


def tag_glibc(wheel_name):
    """The oldest glibc among the wheel's manylinux platform tags."""
    platforms = wheel_name[: -len(".whl")].split("-")[-1].split(".")
    found = []
    for platform in platforms:
        if m := re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", platform):
            found.append((int(m[1]), int(m[2])))
        elif re.fullmatch(r"manylinux2014_\w+", platform):
            found.append((2, 17))
    if not found:
        sys.exit(f"{wheel_name}: no manylinux platform tag")
    return min(found)


def limits_for(glibc):
    rows = [row for row in CXX_RUNTIME if row <= glibc]
    if not rows:
        sys.exit(f"no C++ runtime limits known for glibc {glibc[0]}.{glibc[1]}")
    return {"GLIBC": glibc, **CXX_RUNTIME[max(rows)]}


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def needed_versions(path):
    """{version name: library} from the file's version-needs section."""
    needs, library, in_needs = {}, None, False
    for line in run("readelf", "-V", "-W", str(path)).splitlines():
        if "section '" in line:
            in_needs = "Version needs section '.gnu.version_r'" in line
            library = None
        elif not in_needs:
            continue
        elif m := re.search(r"File: (\S+)", line):
            library = m[1]
        elif (m := re.search(r"Name: (\S+)", line)) and library is not None:
            needs[m[1]] = library
    return needs


def symbols_by_version(path):
    """{version name: [symbol, ...]} of the file's undefined dynamic symbols."""
    symbols = {}
    for line in run("objdump", "-T", str(path)).splitlines():
        fields = line.split()
        if "*UND*" in fields and len(fields) >= 2:
            version = fields[-2].strip("()")
            symbols.setdefault(version, []).append(fields[-1])
    return symbols


def problems_of(path, limits):
    needs = needed_versions(path)
    symbols = symbols_by_version(path)
    dynamic = bool(run("readelf", "-d", "-W", str(path)).count("(NEEDED)"))
    if dynamic and not any(name.startswith("GLIBC_") for name in needs):
        # Every dynamically linked file built against glibc needs a version
        # of it; finding none means the listing was not read.
        return [f"no GLIBC_ version found in {sorted(needs)}: readelf's listing was not understood"]
    problems = []
    for name, library in sorted(needs.items()):
        m = VERSION.match(name)
        if m is None:
            continue  # the versions of other libraries are auditwheel's to judge
        family, number = m[1], m[2]
        limit = limits[family]
        shown = ".".join(map(str, limit))
        if not re.fullmatch(r"\d+(\.\d+)*", number):
            problems.append(f"{name} from {library} is no release version (limit {family}_{shown})")
        elif tuple(map(int, number.split("."))) > limit:
            needing = ", ".join(sorted(symbols.get(name, []))) or "no symbol listed"
            problems.append(f"{name} from {library} is above {family}_{shown}: {needing}")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    wheel = Path(sys.argv[1])
    glibc = tag_glibc(wheel.name)
    limits = limits_for(glibc)
    failed = False
    checked = 0
    with tempfile.TemporaryDirectory() as scratch, zipfile.ZipFile(wheel) as archive:
        for member in archive.namelist():
            with archive.open(member) as f:
                if f.read(4) != b"\x7fELF":
                    continue
            path = Path(archive.extract(member, scratch))
            checked += 1
            problems = problems_of(path, limits)
            for problem in problems:
                print(f"{member}: {problem}", file=sys.stderr)
            failed |= bool(problems)
            if not problems:
                print(f"{member}: nothing above glibc {glibc[0]}.{glibc[1]} and its C++ runtime")
    if checked == 0:
        sys.exit(f"{wheel.name}: no ELF file in the wheel")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
