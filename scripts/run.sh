#!/usr/bin/env bash
# Builds the application and starts it. Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -f ui/package.json ]; then (cd ui && npm run build --silent); fi
cmake --preset release >/dev/null
cmake --build --preset release
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting under Xvfb (xvfb-run -a build/release/bin/lumivane)" >&2
  exec xvfb-run -a -s "-screen 0 1280x1400x24" build/release/bin/lumivane "$@"
fi
exec build/release/bin/lumivane "$@"
