#!/usr/bin/env bash
# The real window under Xvfb, driven by WebKitWebDriver: the smoke run of the shell, the UI
# suite, the exhibit scene suite, the configuration editor suite, native drops, the
# management screens, the model forms, video and audio, then unattended playback. Artefacts
# (screenshots, figures.json) go to build/window-artifacts/.
# Usage: tests/window/run.sh [build dir]   (or LUMIVANE=<binary>; default: build/dev, else the newest build)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ $# -ge 1 ]; then LUMIVANE="$(cd "$1" && pwd)/bin/lumivane"; fi
BIN="${LUMIVANE:-$PWD/build/dev/bin/lumivane}"
[ -x "$BIN" ] || BIN="$(ls -t "$PWD"/build/*/bin/lumivane 2>/dev/null | head -1)"
[ -x "$BIN" ] || { echo "window tests: no lumivane binary built" >&2; exit 1; }
ART="$PWD/build/window-artifacts"
mkdir -p "$ART"
DATA="$(mktemp -d)"
DATA2="$(mktemp -d)"
DATA3="$(mktemp -d)"
DATA4="$(mktemp -d)"
DATA5="$(mktemp -d)"
DATA6="$(mktemp -d)"
DATA7="$(mktemp -d)"
DATA8="$(mktemp -d)"
DATA9="$(mktemp -d)"
HARNESS="$(mktemp -d)"
trap 'rm -rf "$DATA" "$DATA2" "$DATA3" "$DATA4" "$DATA5" "$DATA6" "$DATA7" "$DATA8" "$DATA9" "$HARNESS"' EXIT
XDG_DATA_HOME="$DATA" timeout 120 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/smoke.py "$BIN" "$ART"

# The side menu is driven through the app's own component, compiled with the UI's tools.
if [ -d ui/node_modules/vite ]; then
  node tests/window/sidefab_harness.mjs "$HARNESS" >/dev/null
else
  echo "window tests: ui/node_modules missing (npm ci in ui/), the side menu is not driven" >&2
fi
XDG_DATA_HOME="$DATA2" timeout 150 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/ui_suite.py "$BIN" "$ART" "$HARNESS"

# The exhibit scene with two generated models: zoom across switches, rotation resume delay 0.
XDG_DATA_HOME="$DATA3" timeout 150 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/scene_suite.py "$BIN" "$ART"

# The configuration editor and the display's visual editor on a model exhibit.
XDG_DATA_HOME="$DATA4" timeout 240 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/editing_suite.py "$BIN" "$ART"

# Native drops: a GTK drag source in a second process and XTEST pointer moves.
XDG_DATA_HOME="$DATA5" timeout 120 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/drop_suite.py "$BIN" "$ART"

# The management screens against the real core, with a library made through lmv-invoke. A time
# zone away from UTC shows whether stored UTC times are shown as local ones.
XDG_DATA_HOME="$DATA6" TZ=Asia/Shanghai timeout 300 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/screens_suite.py "$BIN" "$ART/screens"

# Real content: Chinese glyphs, a model in every accepted form chosen from the side menu, and
# failing exhibits in loop playback and at start. The models are made with the UI's fixtures.
if [ -d ui/node_modules/three ]; then
  XDG_DATA_HOME="$DATA7" timeout 240 xvfb-run -a -s "-screen 0 1280x1400x24" \
    python3 tests/window/models_suite.py "$BIN" "$ART"
else
  echo "window tests: ui/node_modules missing (npm ci in ui/), the model forms are not shown" >&2
  exit 1
fi

# Video and audio from the media store, with clips made by ffmpeg.
XDG_DATA_HOME="$DATA8" timeout 240 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/media_suite.py "$BIN" "$ART"

# Nobody at the window: a video with sound as the default exhibit in loop playback, media
# started without a gesture, and switches that overtake a slow model load.
XDG_DATA_HOME="$DATA9" timeout 240 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/playback_suite.py "$BIN" "$ART"
