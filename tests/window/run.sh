#!/usr/bin/env bash
# The real window under Xvfb, driven by WebKitWebDriver. Artefacts go to build/window-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN="${LUMIVANE:-$PWD/build/dev/bin/lumivane}"
[ -x "$BIN" ] || BIN="$(ls -t "$PWD"/build/*/bin/lumivane 2>/dev/null | head -1)"
[ -x "$BIN" ] || { echo "window tests: no lumivane binary built" >&2; exit 1; }
ART="$PWD/build/window-artifacts"
mkdir -p "$ART"
DATA="$(mktemp -d)"
trap 'rm -rf "$DATA"' EXIT
XDG_DATA_HOME="$DATA" timeout 120 xvfb-run -a -s "-screen 0 1280x1400x24" \
  python3 tests/window/smoke.py "$BIN" "$ART"
