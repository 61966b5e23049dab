#!/usr/bin/env bash
# Cost of annotation labels in the real window (see label_bench.py).
# Usage: bench/label_bench.sh [build dir] [points] [other build dir ...]
#   e.g. bench/label_bench.sh /tmp/before 200 build/dev   (a build of the change beside one before it)
set -euo pipefail
cd "$(dirname "$0")/.."
abs() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
BUILD="$(abs "${1:-build/dev}")"
POINTS="${2:-200}"
OTHERS=()
for b in "${@:3}"; do OTHERS+=("$(abs "$b")/bin"); done
exec xvfb-run -a -s "-screen 0 1280x1400x24" python3 bench/label_bench.py "$BUILD/bin" "$POINTS" "${OTHERS[@]}"
