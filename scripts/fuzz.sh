#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, fixed time (seconds, $1).
# Every target runs whatever the others found; the run fails when one of them did.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
cmake --preset fuzz >/dev/null
# Only the fuzzers: their libraries are instrumented, so the other executables would not link.
cmake --build --preset fuzz --target fuzzers
failed=()
for f in build/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/${name#fuzz_}
  dict=tests/fuzz/dict/${name#fuzz_}.dict
  # The limit for one input only has to catch a hang: inputs take milliseconds, also on a
  # machine that many builds share.
  opts=(-max_total_time="$secs" -rss_limit_mb=2048 -timeout=60)
  [ -f "$dict" ] && opts+=(-dict="$dict")
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz: $name for ${secs}s"
  if ! "$f" "${opts[@]}" "${dirs[@]}" >"$corpus.log" 2>&1; then
    tail -n 40 "$corpus.log"
    echo "fuzz: $name FAILED"
    failed+=("$name")
  else
    tail -n 3 "$corpus.log"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
