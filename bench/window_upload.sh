#!/usr/bin/env bash
# Memory of a dropped file's upload without a local path (see window_upload.py).
# Usage: bench/window_upload.sh [build dir] [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/dev}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
exec xvfb-run -a -s "-screen 0 1280x1400x24" python3 bench/window_upload.py "$BUILD/bin" "${2:-64}"
