#!/usr/bin/env bash
# The codec on other architectures: builds the libraries, the tool, the C++
# suites and the fuzz targets' corpus replays for aarch64 and for s390x
# (big-endian) with Debian's cross compilers (cmake/toolchains), runs them
# under qemu-user through ctest, and compares the tool there with a host
# build of it, byte for byte: its text for every case of the shared vector
# table, for a few real files and for a generated input the parallel encoder
# takes, that text decoded back, and its errors (tests/cross/compare_tool.py).
#
# Under emulation the suites run some fifty times slower, so the threaded
# sweeps of the parallel encoder (its phase and stitching groups, which run
# the same kernels as the rest over many chunkings, and whose thousands of
# short-lived threads also take qemu-aarch64 to gigabytes) are left to the
# native builds; so is its failure group, which counts the process's
# threads, among which qemu's own come and go; so are the suites that drive
# a program through Python or the loader (the tool's exact-output suite and
# fault injection), which compare_tool.py stands in for here.
# Needs g++-aarch64-linux-gnu, g++-s390x-linux-gnu, googletest and qemu-user
# (scripts/install-deps.sh) and build/tools. Exits non-zero when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/tools/bin/cmake ]; then
    echo "build/tools is missing: run scripts/install-deps.sh" >&2
    exit 1
fi
export PATH="$PWD/build/tools/bin:$PATH"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
archs=(aarch64 s390x)
root=build/cross

# What the step needs of each build, and the ctest entries it runs.
cross_targets=(quorzan_cli quorzan_unit_tests quorzan_kernel_probe quorzan_parallel_tests quorzan_stream_tests
               capi_test_shared capi_test_static)
for target in decode encode capi stream parallel kernels; do cross_targets+=("quorzan_fuzz_$target"); done
emulated_tests='^(unit\.|stream\.|fuzz\.|kernels\.probe_native$|capi\.(shared|static)$|parallel\.(chunk_table|signal_scan|equivalence)$)'

configure() {  # build directory, extra arguments
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -Wno-dev "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
}

mkdir -p "$root"
echo "== cross: configure the host tool and the builds for ${archs[*]}"
pids=()
configure "$root/host" -DQUORZAN_BUILD_TESTS=OFF -DQUORZAN_BUILD_CLIB=OFF &
pids+=("$!")
for arch in "${archs[@]}"; do
    configure "$root/$arch" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch-linux-gnu.cmake" \
        -DQUORZAN_GTEST_SOURCE_DIR=/usr/src/googletest -DQUORZAN_BUILD_FUZZ=ON &
    pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid"; done

# One build at a time, each with every core.
echo "== cross: build"
ninja -C "$root/host" -j "$jobs" quorzan_cli >/dev/null
for arch in "${archs[@]}"; do
    ninja -C "$root/$arch" -j "$jobs" "${cross_targets[@]}" >"$root/$arch.build.log" 2>&1 ||
        { tail -n 60 "$root/$arch.build.log"; exit 1; }
done

# Both architectures at once, each ctest with half the cores.
echo "== cross: the suites under qemu-user"
per_arch=$(( (jobs + 1) / 2 ))
pids=()
for arch in "${archs[@]}"; do
    (cd "$root/$arch" && ctest -j "$per_arch" -R "$emulated_tests" --output-on-failure >"../$arch.ctest.log" 2>&1) &
    pids+=("$!")
done
failed=0
for i in "${!archs[@]}"; do
    if ! wait "${pids[$i]}"; then
        tail -n 60 "$root/${archs[$i]}.ctest.log"
        echo "the suites failed on ${archs[$i]}; see $root/${archs[$i]}.ctest.log" >&2
        failed=1
    else
        echo "== cross: ${archs[$i]}: $(grep -E 'tests passed' "$root/${archs[$i]}.ctest.log")"
    fi
done
[ "$failed" -eq 0 ] || exit 1

# The tool against the host's: the vector table, a few real files (text and
# binary, those of the lists that exist), and the generated input.
files=()
for f in /usr/share/common-licenses/GPL-3 /usr/include/c++/12/bits/stl_algo.h; do
    [ -f "$f" ] && files+=("$f")
done
for f in /usr/bin/bash /usr/bin/ls /usr/bin/cmp /usr/bin/qemu-s390x; do
    [ -f "$f" ] && files+=("$f")
done
for arch in "${archs[@]}"; do
    echo "== cross: the $arch tool against the host's"
    build/tools/bin/python tests/cross/compare_tool.py --jobs "$per_arch" \
        --host "$root/host/tools/quorzan" \
        --target "qemu-$arch -L /usr/$arch-linux-gnu $root/$arch/tools/quorzan" \
        tests/vectors/vectors.txt "${files[@]}"
done
echo "== cross: passed on ${archs[*]}"
