#!/usr/bin/env bash
# Process start to the first frame of "/main" (see ui_first_frame.py). Usage: bench/ui_first_frame.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/dev}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
exec xvfb-run -a -s "-screen 0 1280x1400x24" python3 bench/ui_first_frame.py "$BUILD/bin/lumivane"
