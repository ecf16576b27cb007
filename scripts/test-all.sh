#!/usr/bin/env bash
# Runs every test suite: installs what the tests need (one step, skipped with
# --no-install), then configures, builds and tests each CMake preset (the
# development build, AddressSanitizer + UndefinedBehaviorSanitizer, the
# ThreadSanitizer build of the parallel encoder), builds the plain preset (the
# libraries and the tool without GoogleTest, as a C user builds them), builds
# for aarch64 and s390x and runs the C++ suites and the tool under qemu-user
# against the host's (scripts/test-cross.sh), runs
# every libFuzzer target for a short fixed time, and runs the Python suites
# against the wheel and the sdist under every CPython 3.9 to 3.13 found.
# Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}"
# Each step's heading says how long the run has taken so far.
stage() { echo "== [$(date -u +%T), ${SECONDS} s] $*"; }

if [ "${1:-}" != "--no-install" ]; then
    stage "install the test dependencies"
    bash scripts/install-deps.sh --fuzz
fi
# CMake, Ninja, Python and the test tools from the venv install-deps.sh made.
if [ ! -x build/tools/bin/cmake ]; then
    echo "build/tools is missing: run scripts/install-deps.sh (or drop --no-install)" >&2
    exit 1
fi
export PATH="$PWD/build/tools/bin:$PATH"

for preset in dev asan-ubsan tsan; do
    stage "$preset: configure, build and test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    stage "$preset: test"
    ctest --preset "$preset"
done

stage "plain: configure and build without GoogleTest"
cmake --preset plain >/dev/null
cmake --build --preset plain

stage "cross: aarch64 and s390x under qemu-user"
bash scripts/test-cross.sh

# Every libFuzzer target the fuzz build makes runs for a fixed time from its
# seed corpus (a new target joins by being built), as many at once as there
# are cores; a crash or a broken property fails the run and leaves the input
# under build/fuzz/artifacts/.
fuzz_seconds=${QUORZAN_FUZZ_SECONDS:-20}
stage "fuzz: configure and build"
cmake --preset fuzz -DQUORZAN_WERROR=ON -DQUORZAN_BUILD_TESTS=OFF >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts

fuzz_one() {  # path of a fuzz target
    local target=$1 name=${1##*/quorzan_fuzz_}
    local work=build/fuzz/work/$name log=build/fuzz/$name.log
    rm -rf "$work"
    mkdir -p "$work"
    if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
            -artifact_prefix="build/fuzz/artifacts/$name-" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzz target $name failed; see $log" >&2
        return 1
    fi
    echo "== fuzz: $name for ${fuzz_seconds} s: $(grep -E '^Done|stat::peak_rss_mb' "$log" | tr -s ' \n' ' ')"
}

fuzz_pids=()
for target in build/fuzz/fuzz/quorzan_fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    fuzz_one "$target" &
    fuzz_pids+=("$!")
done
fuzz_failed=0
for pid in "${fuzz_pids[@]}"; do
    wait "$pid" || fuzz_failed=1
done
[ "$fuzz_failed" -eq 0 ] || exit 1

stage "python"
bash scripts/test-python.sh
stage "all test suites passed"
