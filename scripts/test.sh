#!/usr/bin/env bash
# Builds everything and runs every test suite: native (ctest), the UI's unit tests, a short
# fuzz run of each fuzz target, and the real-window suites under Xvfb. Each suite runs whatever
# the ones before it gave, the run ends with a summary of every step, and it fails when any
# step failed. Only a failed set-up or build stops it early: then there is nothing to test.
set -uo pipefail
cd "$(dirname "$0")/.."

results=()
failed=0
step() {
  local name=$1
  shift
  echo "== $name"
  if "$@"; then
    results+=("passed  $name")
  else
    results+=("FAILED  $name (exit $?)")
    failed=1
  fi
}
summary() {
  echo "== test summary"
  printf '   %s\n' "${results[@]}"
}
# A step the later ones need: when it fails, the run ends here with the summary so far.
need() {
  step "$@"
  if [ $failed -ne 0 ]; then
    summary
    exit 1
  fi
}
ui_build() { (cd ui && npm run build --silent); }
configure() { cmake --preset dev >/dev/null; }
ui_tests() { (cd ui && npm test --silent); }

need "set-up" scripts/setup.sh
if [ -f ui/package.json ]; then need "UI build" ui_build; fi
need "native configure" configure
need "native build" cmake --build --preset dev
step "native tests (ctest)" ctest --preset dev
if [ -f ui/package.json ]; then step "UI unit tests (vitest)" ui_tests; fi
if [ -f tests/fuzz/CMakeLists.txt ]; then step "fuzzing, 20 s a target" scripts/fuzz.sh 20; fi
if [ -x tests/window/run.sh ]; then step "window suites" tests/window/run.sh; fi
summary
exit $failed
