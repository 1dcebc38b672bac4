#!/usr/bin/env bash
# Sets up a fresh machine, builds Vantorix and starts the desktop app. Without a display it starts
# a virtual one (Xvfb). Extra arguments go to the app (an optional recording file to open).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target vantorix
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] no display: starting the app on a virtual display (xvfb-run)"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" ./build/dev/vantorix "$@"
fi
exec ./build/dev/vantorix "$@"
