#!/usr/bin/env bash
# Window and start-up latencies (see window_bench.py). Usage: bench/window_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/dev}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
exec xvfb-run -a -s "-screen 0 1280x1400x24" python3 bench/window_bench.py "$BUILD/bin"
