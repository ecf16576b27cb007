#!/usr/bin/env bash
# The command-line tool against the C library on one file of random bytes:
# encode -t 1, -t 2 and the library's single-thread encode; decode -t 1, -t 2
# of the tool's own wrapped text, and the library's decode of the same text
# unwrapped (the codec's own speed: the library takes a text with whitespace
# through a second, whitespace-free copy); peak RSS of each tool run. The runs of one round follow each other, so the ratios come from
# one run; ROUNDS rounds (default 5) give their medians.
#   bench/run_cli.sh [SIZE_MIB] [CPUS]     (defaults: 1024 and 0,1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORZAN_BENCH_BUILD:-build/bench-cli}
size=${1:-1024}
cpus=${2:-0,1}
rounds=${ROUNDS:-5}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORZAN_BUILD_BENCH=ON \
    -DQUORZAN_BUILD_TESTS=OFF -DQUORZAN_BUILD_CLI=ON -DQUORZAN_BUILD_CLIB=ON >/dev/null
cmake --build "$build" -j 4 --target quorzan_cli quorzan_cli_peer >/dev/null
tool="$build/tools/quorzan"
peer="$build/bench/quorzan_cli_peer"
data="$build/random-$size.bin"
text="$data.qz"
line="$data.w0.qz"
[ -f "$data" ] || head -c "$((size << 20))" /dev/urandom > "$data"
[ -f "$text" ] || "$tool" "$data" > "$text"
[ -f "$line" ] || "$tool" -w 0 "$data" | head -c -1 > "$line"  # no line feed at all

# Seconds of wall time of one run of the tool, and its peak RSS in KiB.
tool_run() {
    /usr/bin/time -f '%e %M' -o "$build/time.txt" taskset -c "$cpus" "$tool" "$@" > /dev/null
    cat "$build/time.txt"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: > "$build/rounds.txt"
for _ in $(seq "$rounds"); do
    read -r e1 m_e1 < <(tool_run -t 1 "$data")
    read -r e2 m_e2 < <(tool_run -t 2 "$data")
    ec=$(taskset -c "$cpus" "$peer" encode "$data")
    read -r d1 m_d1 < <(tool_run -d -t 1 "$text")
    read -r d2 m_d2 < <(tool_run -d -t 2 "$text")
    dc=$(taskset -c "$cpus" "$peer" decode "$line")
    echo "$e1 $e2 $ec $d1 $d2 $dc $m_e1 $m_e2 $m_d1 $m_d2" | tee -a "$build/rounds.txt" |
        awk '{printf "encode -t1 %.2fs -t2 %.2fs C %.2fs | decode -t1 %.2fs -t2 %.2fs C %.2fs | RSS KiB %d %d %d %d\n",
              $1, $2, $3, $4, $5, $6, $7, $8, $9, $10}'
done
ratio() { awk "{print $1}" "$build/rounds.txt" | median; }
echo "medians over $rounds rounds ($size MiB, cpus $cpus):"
echo "  encode -t 2 / -t 1 speed:      $(ratio '$1/$2')"
echo "  encode -t 1 / C library speed: $(ratio '$3/$1')"
echo "  decode -t 1 / C library speed: $(ratio '$6/$4')"
echo "  decode -t 2 / C library speed: $(ratio '$6/$5')"
echo "  encode -t 1 MB/s: $(ratio "$size*1.048576/\$1")  C: $(ratio "$size*1.048576/\$3")"
echo "  decode -t 1 MB/s (of bytes): $(ratio "$size*1.048576/\$4")  C: $(ratio "$size*1.048576/\$6")"
echo "  peak RSS MiB: $(awk '{m=$7; for(i=8;i<=10;i++) if($i>m) m=$i; print m/1024}' "$build/rounds.txt" | sort -g | tail -1)"
