#!/usr/bin/env bash
# The real window under Xvfb, driven by WebKitWebDriver: the smoke run of the shell, the UI
# suite, the exhibit scene suite, the configuration editor suite, native drops, the
# management screens, the model forms, video and audio, then unattended playback. Artefacts
# (screenshots, figures.json) go to build/window-artifacts/.
# Every suite runs whatever the ones before it gave; a summary of all of them ends the run, which
# fails when any of them failed. A suite's time limit only has to stop one that hangs: each is
# about twice what the suite takes on a machine that many builds share.
# Usage: tests/window/run.sh [build dir]   (or LUMIVANE=<binary>; default: build/dev, else the newest build)
set -uo pipefail
cd "$(dirname "$0")/../.."
if [ $# -ge 1 ]; then LUMIVANE="$(cd "$1" && pwd)/bin/lumivane"; fi
BIN="${LUMIVANE:-$PWD/build/dev/bin/lumivane}"
[ -x "$BIN" ] || BIN="$(ls -t "$PWD"/build/*/bin/lumivane 2>/dev/null | head -1)"
[ -x "$BIN" ] || { echo "window tests: no lumivane binary built" >&2; exit 1; }
ART="$PWD/build/window-artifacts"
mkdir -p "$ART"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

results=()
failed=0
# suite NAME LIMIT [VAR=value ...] -- SCRIPT ARGS...: one suite with a fresh data home of its own.
suite() {
  local name=$1 limit=$2
  shift 2
  local vars=()
  while [ "$1" != "--" ]; do vars+=("$1"); shift; done
  shift
  local data="$TMP/$name"
  mkdir -p "$data"
  echo "== window suite: $name"
  env XDG_DATA_HOME="$data" "${vars[@]}" timeout "$limit" xvfb-run -a -s "-screen 0 1280x1400x24" \
    python3 "$@"
  local rc=$?
  if [ $rc -eq 0 ]; then
    results+=("passed  $name")
  else
    [ $rc -eq 124 ] && results+=("FAILED  $name (stopped after ${limit} s)") || results+=("FAILED  $name (exit $rc)")
    failed=1
  fi
}

suite smoke 240 -- tests/window/smoke.py "$BIN" "$ART"

# The side menu is driven through the app's own component, compiled with the UI's tools.
HARNESS="$TMP/harness"
mkdir -p "$HARNESS"
if [ -d ui/node_modules/vite ]; then
  node tests/window/sidefab_harness.mjs "$HARNESS" >/dev/null || echo "window tests: the side menu harness was not built" >&2
else
  echo "window tests: ui/node_modules missing (npm ci in ui/), the side menu is not driven" >&2
fi
suite ui 300 -- tests/window/ui_suite.py "$BIN" "$ART" "$HARNESS"

# The exhibit scene with two generated models: zoom across switches, rotation resume delay 0.
suite scene 300 -- tests/window/scene_suite.py "$BIN" "$ART"

# The configuration editor and the display's visual editor on a model exhibit.
suite editing 480 -- tests/window/editing_suite.py "$BIN" "$ART"

# Native drops: a GTK drag source in a second process and XTEST pointer moves.
suite drop 240 -- tests/window/drop_suite.py "$BIN" "$ART"

# The management screens against the real core, with a library made through lmv-invoke. A time
# zone away from UTC shows whether stored UTC times are shown as local ones.
suite screens 600 TZ=Asia/Shanghai -- tests/window/screens_suite.py "$BIN" "$ART/screens"

# Real content: Chinese glyphs, a model in every accepted form chosen from the side menu, and
# failing exhibits in loop playback and at start. The models are made with the UI's fixtures.
if [ -d ui/node_modules/three ]; then
  suite models 480 -- tests/window/models_suite.py "$BIN" "$ART"
else
  echo "window tests: ui/node_modules missing (npm ci in ui/), the model forms are not shown" >&2
  results+=("FAILED  models (ui/node_modules missing)")
  failed=1
fi

# Video and audio from the media store, with clips made by ffmpeg.
suite media 480 -- tests/window/media_suite.py "$BIN" "$ART"

# Nobody at the window: a video with sound as the default exhibit in loop playback, media
# started without a gesture, and switches that overtake a slow model load.
suite playback 480 -- tests/window/playback_suite.py "$BIN" "$ART"

echo "== window suites"
printf '   %s\n' "${results[@]}"
exit $failed
