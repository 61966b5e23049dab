#!/usr/bin/env bash
# Memory of the window's processes over many exhibit switches (see soak_bench.py).
# Usage: bench/soak_bench.sh [build dir] [--short | --switches N --every K] [--out FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="build/dev"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then BUILD="$1"; shift; fi
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
exec xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/soak_bench.py "$BUILD/bin" "$@"
