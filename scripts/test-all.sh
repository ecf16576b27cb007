#!/usr/bin/env bash
# Runs every test suite: installs what the tests need (one step, skipped with
# --no-install), then configures, builds and tests each CMake preset (the
# development build, AddressSanitizer + UndefinedBehaviorSanitizer, the
# ThreadSanitizer build of the parallel encoder), builds the plain preset (the
# libraries and the tool without GoogleTest, as a C user builds them), and
# runs the Python suites against the wheel and the sdist under every CPython
# 3.9 to 3.13 found. Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}"

if [ "${1:-}" != "--no-install" ]; then
    echo "== install the test dependencies"
    bash scripts/install-deps.sh
fi

for preset in dev asan-ubsan tsan; do
    echo "== $preset: configure, build and test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done

echo "== plain: configure and build without GoogleTest"
cmake --preset plain >/dev/null
cmake --build --preset plain

echo "== python"
bash scripts/test-python.sh
echo "== all test suites passed"
