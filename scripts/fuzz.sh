#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, fixed time (seconds, $1).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
cmake --preset fuzz >/dev/null
# Only the fuzzers: their libraries are instrumented, so the other executables would not link.
cmake --build --preset fuzz --target fuzzers
for f in build/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/${name#fuzz_}
  dict=tests/fuzz/dict/${name#fuzz_}.dict
  opts=(-max_total_time="$secs" -rss_limit_mb=2048 -timeout=10)
  [ -f "$dict" ] && opts+=(-dict="$dict")
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz: $name for ${secs}s"
  "$f" "${opts[@]}" "${dirs[@]}" 2>&1 | tail -n 3
done
