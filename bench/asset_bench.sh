#!/usr/bin/env bash
# A model's bytes through asset: against the media origin (see asset_bench.py).
# Usage: bench/asset_bench.sh [build dir] [MiB] [more build dirs ...]
set -euo pipefail
cd "$(dirname "$0")/.."
abs() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
BUILD="$(abs "${1:-build/dev}")"
MIB="${2:-20}"
MORE=()
for b in "${@:3}"; do MORE+=("$(abs "$b")/bin"); done
exec xvfb-run -a -s "-screen 0 1280x1400x24" python3 bench/asset_bench.py "$BUILD/bin" "$MIB" "${MORE[@]}"
