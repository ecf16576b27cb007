#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test suite: the normal
# build, the AddressSanitizer + UndefinedBehaviorSanitizer build, the
# ThreadSanitizer build of the parallel encoder, a short libFuzzer run of every
# fuzz target, and the Python module under every interpreter found. Exits
# non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh --fuzz

configure_build_test() {  # name, ctest arguments..., -- cmake arguments...
    local name=$1; shift
    local ctest_args=()
    while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
    [ "$#" -gt 0 ] && shift
    echo "== $name: configure and build"
    cmake -S . -B "build/$name" -G Ninja -DQUORZAN_WERROR=ON "$@" >/dev/null
    cmake --build "build/$name" -j "$jobs"
    echo "== $name: test"
    ctest --test-dir "build/$name" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

configure_build_test dev -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORZAN_BUILD_FUZZ=ON
configure_build_test asan-ubsan -LE slow -- -DCMAKE_BUILD_TYPE=Debug -DQUORZAN_SANITIZE=address,undefined \
    -DQUORZAN_BUILD_FUZZ=ON
configure_build_test tsan -L tsan -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORZAN_SANITIZE=thread \
    -DQUORZAN_BUILD_CLI=OFF -DQUORZAN_BUILD_CLIB=OFF

# Every libFuzzer target the fuzz build makes runs for a fixed time from its
# seed corpus (a new target joins by being built), as many at once as there
# are cores; a crash or a broken property fails the run and leaves the input
# under build/fuzz/artifacts/.
fuzz_seconds=${QUORZAN_FUZZ_SECONDS:-20}
echo "== fuzz: configure and build"
cmake --preset fuzz -DQUORZAN_WERROR=ON -DQUORZAN_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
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

if [ -f scripts/test-python.sh ]; then
    echo "== python"
    bash scripts/test-python.sh
fi
echo "== all test suites passed"
