#!/usr/bin/env bash
# Cost of annotation labels in the real window (see label_bench.py).
# Usage: bench/label_bench.sh [build dir] [points]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/dev}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
exec xvfb-run -a -s "-screen 0 1280x1400x24" python3 bench/label_bench.py "$BUILD/bin" "${2:-200}"
