#!/usr/bin/env bash
# The main job on a fresh machine: install quorzan (Python module and the
# `quorzan` command-line tool) into a virtual environment, then encode a real
# file and decode it back.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
venv=build/demo-venv
"$PY" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check .

file="${1:-$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')/json/decoder.py}"
out=build/demo
mkdir -p "$out"
"$venv/bin/quorzan" "$file" > "$out/encoded.txt"
"$venv/bin/quorzan" -d "$out/encoded.txt" > "$out/decoded.bin"
echo "input:   $file ($(wc -c < "$file") bytes)"
echo "encoded: $out/encoded.txt ($(wc -c < "$out/encoded.txt") bytes)"
head -c 300 "$out/encoded.txt"; echo " ..."
if cmp -s "$file" "$out/decoded.bin"; then
    echo "round trip: decoded bytes are identical to the input"
else
    echo "round trip: MISMATCH" >&2
    exit 1
fi
