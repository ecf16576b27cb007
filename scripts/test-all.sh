#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test suite: the normal
# build, the AddressSanitizer + UndefinedBehaviorSanitizer build, the
# ThreadSanitizer build of the parallel encoder, and the Python module under
# every interpreter found. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/install-deps.sh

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

if [ -f scripts/test-python.sh ]; then
    echo "== python"
    bash scripts/test-python.sh
fi
echo "== all test suites passed"
