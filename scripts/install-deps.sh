#!/usr/bin/env bash
# Installs what the build and the test suites need on a fresh Debian machine:
# from Debian, GoogleTest, Google Benchmark, the Unicode data the message
# renderer is generated from, pkg-config for the install test, qemu-user for
# the kernel dispatch tests on older CPU models and for the cross builds, and
# those builds' compilers (aarch64 and s390x) and GoogleTest sources; from
# PyPI, into the venv build/tools, CMake, Ninja and the Python test tools.
# The test scripts put build/tools/bin first on PATH, so that every tool they
# call is one this script installed, whatever else the machine has.
# With --fuzz it also installs clang and its libFuzzer runtime for the fuzz
# preset. Safe to run again: it skips work that is already done.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libgtest-dev libgmock-dev libbenchmark-dev unicode-data pkg-config binutils qemu-user python3-venv
          googletest g++-aarch64-linux-gnu g++-s390x-linux-gnu)
[ "${1:-}" = "--fuzz" ] && packages+=(clang libclang-rt-14-dev)
need_apt=()
for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ "${#need_apt[@]}" -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
tools=build/tools
[ -x "$tools/bin/python" ] || "$PY" -m venv "$tools"
"$tools/bin/python" -m pip install -q --disable-pip-version-check \
    -r scripts/tools-requirements.txt -r tests/python/requirements.txt
