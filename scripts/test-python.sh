#!/usr/bin/env bash
# Builds the Python distributions once: an sdist and, from that sdist, the
# stable-ABI wheel, linked to load on glibc 2.17 and later, repaired by
# auditwheel into a manylinux_2_17 (manylinux2014) wheel, audited with
# abi3audit --strict and its binaries' symbol versions checked against the
# tag (tests/wheel/check_symbol_versions.py). Then, under every CPython from
# 3.9 to 3.13 found on the machine (pyenv versions, else python3.X on PATH),
# each in its own venv under build/python/, installs the manylinux wheel and
# runs the pytest suite against it, then installs the sdist (a build from
# source) and runs the suite against that, the interpreters side by side. The
# wheel's suite also runs on an older glibc (scripts/test-old-glibc.sh).
# Exits non-zero when a build, the audit or any suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=build/python
mkdir -p "$out"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
export PIP_DISABLE_PIP_VERSION_CHECK=1

find_interpreter() {  # version -> path of its python, or nothing
    local version=$1 prefix
    if command -v pyenv >/dev/null 2>&1; then
        prefix=$(pyenv prefix "$version" 2>/dev/null || true)
        if [ -n "$prefix" ] && [ -x "$prefix/bin/python$version" ]; then
            echo "$prefix/bin/python$version"; return
        fi
    fi
    local root="${PYENV_ROOT:-$HOME/.pyenv}" candidate
    for candidate in $(ls -d "$root"/versions/"$version".* 2>/dev/null | sort -V -r); do
        if [ -x "$candidate/bin/python$version" ]; then
            echo "$candidate/bin/python$version"; return
        fi
    done
    command -v "python$version" 2>/dev/null || true
}

interpreters=()
for version in 3.9 3.10 3.11 3.12 3.13; do
    python=$(find_interpreter "$version")
    [ -n "$python" ] && interpreters+=("$version=$python")
done
if [ "${#interpreters[@]}" -eq 0 ]; then
    echo "no CPython 3.9 to 3.13 found" >&2
    exit 1
fi
echo "interpreters: ${interpreters[*]}"

# The oldest interpreter builds the wheel: the headers it compiles against are
# those of the ABI the wheel promises.
build_python=${interpreters[0]#*=}
tools="$out/tools"
[ -x "$tools/bin/python" ] || "$build_python" -m venv "$tools"
"$tools/bin/python" -m pip install -q --upgrade pip
"$tools/bin/python" -m pip install -q -r scripts/build-requirements.txt
# What the tools venv installed runs from there: auditwheel calls patchelf,
# the shim's build calls cmake and ninja, all by name.
export PATH="$root/$tools/bin:$PATH"

echo "== python: build the sdist and, from it, the wheel"
rm -rf "$out/dist" "$out/wheelhouse"
# The wheel is linked to load on glibc 2.17 and later (QUORZAN_MANYLINUX,
# compat/); the sdist, built on the machine it installs on, links normally.
"$tools/bin/python" -m build --outdir "$out/dist" -Ccmake.define.QUORZAN_MANYLINUX=ON . >/dev/null
sdists=("$out"/dist/quorzan-*.tar.gz)
raw_wheels=("$out"/dist/quorzan-*.whl)
if [ "${#sdists[@]}" -ne 1 ] || [ ! -f "${sdists[0]}" ] || [ "${#raw_wheels[@]}" -ne 1 ] || [ ! -f "${raw_wheels[0]}" ]; then
    echo "expected exactly one sdist and one wheel in $out/dist" >&2
    exit 1
fi
sdist=${sdists[0]}

echo "== python: auditwheel repair (manylinux tag)"
auditwheel repair -w "$out/wheelhouse" "${raw_wheels[0]}" >/dev/null
wheels=("$out"/wheelhouse/quorzan-*.whl)
if [ "${#wheels[@]}" -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
    echo "expected exactly one repaired wheel in $out/wheelhouse" >&2
    exit 1
fi
wheel=${wheels[0]}
case "$(basename "$wheel")" in
    *-cp39-abi3-*manylinux_2_17_*.whl) ;;
    *) echo "the wheel is not tagged cp39-abi3 manylinux_2_17 (manylinux2014): $wheel" >&2; exit 1 ;;
esac
echo "wheel: $wheel"
echo "sdist: $sdist"
"$tools/bin/python" - "$wheel" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for required in ("quorzan.abi3.so", "quorzan.pyi"):
    assert required in names, f"{required} missing from the wheel: {names}"
assert any(n.endswith(".data/scripts/quorzan") for n in names), f"CLI missing from the wheel: {names}"
PY

echo "== python: abi3audit --strict"
abi3audit --strict --verbose "$wheel"

echo "== python: symbol versions of the wheel's binaries against its tag"
"$tools/bin/python" tests/wheel/check_symbol_versions.py "$wheel"

# The fault shim the allocation-failure tests preload into the interpreter
# (tests/python/test_faults.py), built once from the project's CMake build.
echo "== python: build the fault shim"
cmake -S . -B "$out/shim" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORZAN_BUILD_CLI=OFF \
    -DQUORZAN_BUILD_CLIB=OFF >/dev/null
cmake --build "$out/shim" --target quorzan_fault_shim >/dev/null
export QUORZAN_FAULT_SHIM="$root/$out/shim/tests/faults/libquorzan_fault_shim.so"

# install_and_test VERSION PYTHON DISTRIBUTION LABEL: returns non-zero when
# the suite or the installed tool fails.
install_and_test() {
    local version=$1 python=$2 distribution=$3 label=$4 rc=0
    # One venv per interpreter; the sdist's build replaces the wheel's module.
    local venv="$root/$out/venv-$version"
    echo "== python $version: install the $label and run pytest"
    # Run where a failure is tested, set -e does not stop a step here: each
    # one that fails ends the suite (a suite after a failed install would
    # test what was installed before).
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv" || return 1
        "$venv/bin/python" -m pip install -q --upgrade pip || return 1
    fi
    "$venv/bin/python" -m pip install -q -r tests/python/requirements.txt || return 1
    "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$distribution" || return 1
    # From a folder of the build tree, so that nothing but the installed
    # module can be imported as `quorzan` and the caches land outside the
    # sources.
    (cd "$out" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python") || rc=1
    # The distribution also installs the command-line tool as a script of the venv.
    if [ "$(printf 'abcd' | "$venv/bin/quorzan" | "$venv/bin/quorzan" --decode || true)" != "abcd" ]; then
        echo "python $version: the quorzan script from the $label did not run" >&2
        rc=1
    fi
    return $rc
}

# Each interpreter's suites (the wheel's, then the sdist's as a user installs
# it: a build from source) run side by side with the others', each into a
# log of its own printed in turn; the sdist builds share the processors.
interpreter_suites() {  # version python
    local rc=0
    install_and_test "$1" "$2" "$wheel" wheel || { echo "== python $1: the wheel's suite FAILED"; rc=1; }
    install_and_test "$1" "$2" "$sdist" sdist || { echo "== python $1: the sdist's suite FAILED"; rc=1; }
    return $rc
}
jobs=$(nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL=$(( (jobs + ${#interpreters[@]} - 1) / ${#interpreters[@]} ))
names=()
pids=()
for entry in "${interpreters[@]}"; do
    names+=("${entry%%=*}")
    interpreter_suites "${entry%%=*}" "${entry#*=}" >"$out/suites-${entry%%=*}.log" 2>&1 &
    pids+=("$!")
done
# The wheel where the thread functions are still in libpthread: Debian 11's
# glibc 2.31 and CPython 3.9, whose test tools the machine's 3.9 installs.
if [ "${interpreters[0]%%=*}" = "3.9" ]; then
    names+=("glibc-2.31")
    { echo "== python: the wheel on glibc 2.31 (Debian 11) and run pytest"
      bash scripts/test-old-glibc.sh "$wheel" "$build_python"; } >"$out/suites-glibc-2.31.log" 2>&1 &
    pids+=("$!")
fi
failed=()
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${names[$i]}")
    cat "$out/suites-${names[$i]}.log"
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "python suites failed under: ${failed[*]}" >&2
    exit 1
fi
echo "== python: all suites passed"
