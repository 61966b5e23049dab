#!/usr/bin/env bash
# Builds everything and runs every test suite: native (ctest), the UI's unit tests, a short
# fuzz run of each fuzz target, and the real-window suite under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -f ui/package.json ]; then (cd ui && npm run build --silent); fi
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev
if [ -f ui/package.json ]; then (cd ui && npm test --silent); fi
if [ -f tests/fuzz/CMakeLists.txt ]; then scripts/fuzz.sh 20; fi
if [ -x tests/window/run.sh ]; then tests/window/run.sh; fi
