#!/usr/bin/env bash
# Runs the Python suite from a repaired wheel on a glibc older than 2.34, the
# release that moved the thread functions into libc: Debian 11's glibc 2.31,
# libgcc_s and CPython 3.9, unpacked under build/python/old-glibc/ (fetched
# once with apt-get from the machine's own Debian mirror, into a folder of
# their own; nothing is installed on the machine) and run through that
# glibc's dynamic loader. No libstdc++ is unpacked: the module must not need
# one. The fault shim is built against the machine's glibc, so the fault
# tests skip here.
#
#   bash scripts/test-old-glibc.sh WHEEL PYTHON
#
# PYTHON is a CPython 3.9 of the machine; its pip installs the test tools for
# the old interpreter (pure Python, or wheels for 3.9). Without apt-get, or when the packages cannot be
# fetched, says so and exits 0; a failure of the suite exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
wheel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
python=$2
work="$root/build/python/old-glibc"
sysroot="$work/root"
lib="$sysroot/lib/x86_64-linux-gnu:$sysroot/usr/lib/x86_64-linux-gnu"
loader="$sysroot/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"
packages=(libc6 libgcc-s1 python3.9-minimal libpython3.9-minimal libpython3.9-stdlib libexpat1 zlib1g libssl1.1 libffi7)

skip() { echo "old glibc: $1; skipped" >&2; exit 0; }

if [ "$(uname -m)" != "x86_64" ]; then skip "not an x86-64 machine"; fi
if [ ! -x "$loader" ] || [ ! -x "$sysroot/usr/bin/python3.9" ]; then
    command -v apt-get >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1 || skip "no apt-get"
    # The archive this machine's Debian comes from, first in its sources.
    mirror=$(sed -n -e 's/^URIs: *\([^ ]*\).*/\1/p' -e 's/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\) .*/\2/p' \
        /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | grep -v security | head -n 1 || true)
    [ -n "$mirror" ] || skip "no Debian mirror in the apt sources"
    rm -rf "$work"
    mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/debs"
    echo "deb $mirror bullseye main" >"$work/sources.list"
    apt=(-o "Dir::Etc::sourcelist=$work/sources.list" -o Dir::Etc::sourceparts=/nonexistent
         -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::archives=$work/archives"
         -o Dir::State::status=/dev/null -o APT::Sandbox::User=root)
    apt-get "${apt[@]}" -qq update >/dev/null 2>&1 || skip "Debian 11's package lists could not be fetched"
    (cd "$work/debs" && apt-get "${apt[@]}" -qq download "${packages[@]}" >/dev/null 2>&1) \
        || skip "Debian 11's glibc and CPython could not be fetched"
    for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
    "$python" -m pip install -q --disable-pip-version-check --target "$work/site" -r tests/python/requirements.txt
fi

rm -rf "$work/wheel"
"$python" -m zipfile -e "$wheel" "$work/wheel"

old_python() {
    PYTHONHOME="$sysroot/usr" PYTHONPATH="$work/wheel:$work/site" PYTHONNOUSERSITE=1 QUORZAN_FAULT_SHIM= \
        "$loader" --library-path "$lib" "$sysroot/usr/bin/python3.9" "$@"
}
echo "old glibc: $(old_python -c 'import platform, sys; print(*platform.libc_ver(), "and CPython", sys.version.split()[0])')"
# From a folder of the build tree, as in test-python.sh.
cd "$work"
old_python -m pytest -q -p no:cacheprovider "$root/tests/python"
