#!/usr/bin/env bash
# Time from process start to the splash window on screen, under a virtual display. Reported, not
# asserted: prints one figure per run and the median.
#   bench/startup_splash.sh [binary] [runs]
set -euo pipefail
bin=${1:-build/dev/vantorix}
runs=${2:-5}
command -v xvfb-run >/dev/null || { echo "startup_splash: xvfb-run is not installed" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
figures=()
for ((i = 1; i <= runs; i++)); do
  log="$home/run$i.log"
  start=$(date +%s%N)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home \
    xvfb-run -a -s "-screen 0 1600x1000x24" sh -c 'echo "[bench] pid $$" >&2; exec "$0"' "$bin" 2>"$log" &
  wrapper=$!
  shown=""
  for ((t = 0; t < 600; t++)); do
    if grep -q '\[webview\] window splashscreen shown' "$log"; then shown=$(date +%s%N); break; fi
    sleep 0.05
  done
  pid=$(sed -n 's/^\[bench\] pid \([0-9]*\)$/\1/p' "$log" | head -1)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait "$wrapper" 2>/dev/null || true
  if [ -z "$shown" ]; then echo "run $i: the splash never showed" >&2; continue; fi
  ms=$(((shown - start) / 1000000))
  figures+=("$ms")
  echo "run $i: splash visible after $ms ms"
done
if ((${#figures[@]})); then
  median=$(printf '%s\n' "${figures[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "startup to splash visible: median $median ms over ${#figures[@]} runs"
fi
