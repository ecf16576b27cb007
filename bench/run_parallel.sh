#!/usr/bin/env bash
# The parallel encoder's benchmark: configures a Release build, builds
# quorzan_parallel_bench, writes its corpus (bench/python/parallel_corpus.py)
# and runs it. Arguments are passed to the benchmark (e.g. --rounds 9,
# --threads 4). The speed-ups compare calls made alternately in one process;
# on a shared machine run it more than once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORZAN_BENCH_BUILD:-build/bench}
python=${PYTHON:-python3}
# The same configuration as bench/run.sh, so that the two share one build.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORZAN_BUILD_BENCH=ON \
    -DQUORZAN_BUILD_TESTS=OFF -DQUORZAN_BUILD_CLI=OFF -DQUORZAN_BUILD_CLIB=ON >/dev/null
cmake --build "$build" -j 2 --target quorzan_parallel_bench >/dev/null
corpus="$build/parallel-corpus"
[ -f "$corpus/gz.bin" ] || "$python" bench/python/parallel_corpus.py "$corpus" >/dev/null
"$build/bench/quorzan_parallel_bench" --corpus "$corpus" "$@"

# The Python view: the module built in the same tree, end to end.
if "$python" -c 'import sysconfig' 2>/dev/null; then
    cmake -S . -B "$build" -DQUORZAN_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
    cmake --build "$build" -j 2 --target quorzan_python >/dev/null
    echo
    "$python" bench/python/parallel_e2e.py --module-dir "$build/src"
fi
