#!/usr/bin/env bash
# Configures a Release build with the benchmarks, the C library and the Python
# module, builds them and runs the three benchmarks:
#   1. the codec benchmark (warm heap) beside the C interface end to end,
#      written also as JSON to build/bench/results.json;
#   2. the per-kernel benchmark (one table per kernel this CPU has);
#   3. the Python comparison against base64 and pybase64 in one process,
#      which draws the chart bench/chart.png from both (the README shows it).
# Arguments are passed to the codec benchmark (e.g. --seconds 1, --python
# python3.12). Run it on a quiet machine and more than once; compare the
# ratios to memcpy and to the peers rather than the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORZAN_BENCH_BUILD:-build/bench}
python=${PYTHON:-python3}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORZAN_BUILD_BENCH=ON -DQUORZAN_BUILD_PYTHON=ON \
    -DQUORZAN_BUILD_TESTS=OFF -DQUORZAN_BUILD_CLI=OFF -DQUORZAN_BUILD_CLIB=ON \
    -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
cmake --build "$build" -j 2 --target quorzan_bench quorzan_kernels_bench quorzan_python >/dev/null
"$build/bench/quorzan_bench" --json "$build/results.json" "$@"
echo
"$build/bench/quorzan_kernels_bench" "$@"

# The Python side, in a venv of its own with the peers and matplotlib.
venv="$build/../bench-venv"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r bench/requirements.txt
echo
PYTHONPATH="$build/src" "$venv/bin/python" bench/python/compare.py \
    --c-results "$build/results.json" --chart bench/chart.png
