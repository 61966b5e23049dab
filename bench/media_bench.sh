#!/usr/bin/env bash
# Video figures of the real window (see media_bench.py). Usage: bench/media_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/dev}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
exec xvfb-run -a -s "-screen 0 1280x1400x24" python3 bench/media_bench.py "$BUILD/bin"
