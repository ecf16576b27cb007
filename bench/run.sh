#!/usr/bin/env bash
# Configures a Release build with the benchmarks, builds them and runs them:
# the codec benchmark, then the per-kernel one. Arguments are passed to both (e.g. --seconds 1, --python python3.12).
# Run it on a quiet machine and more than once; compare the ratios to memcpy
# rather than the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORZAN_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORZAN_BUILD_BENCH=ON \
    -DQUORZAN_BUILD_TESTS=OFF -DQUORZAN_BUILD_CLI=OFF -DQUORZAN_BUILD_CLIB=OFF >/dev/null
cmake --build "$build" -j 2 --target quorzan_bench quorzan_kernels_bench >/dev/null
"$build/bench/quorzan_bench" "$@"
echo
"$build/bench/quorzan_kernels_bench" "$@"
