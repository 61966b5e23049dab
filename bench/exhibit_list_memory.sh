#!/usr/bin/env bash
# Memory of the exhibit list's previews over reloads (see exhibit_list_memory.py).
# Usage: bench/exhibit_list_memory.sh [build dir] [reloads]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/dev}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
exec xvfb-run -a -s "-screen 0 1280x1400x24" python3 bench/exhibit_list_memory.py "$BUILD/bin" "${2:-20}"
