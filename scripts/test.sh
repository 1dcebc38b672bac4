#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test suite (unit, front-end, browser,
# desktop smoke). Exit code 0 only when all pass. Builds the `ci` preset (build/ci): the dev build's
# code with lighter debug info, in unity batches and without the benchmarks, so that a clean
# machine with two cores gets through it in minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
phase() { echo "[test] $1 took $(( $(date +%s) - $2 )) s"; }
t=$(date +%s); bash scripts/setup.sh; phase setup "$t"
t=$(date +%s); cmake --preset ci; phase configure "$t"
t=$(date +%s); cmake --build --preset ci -j "$(nproc)"; phase build "$t"
# One test more than there are cores: the browser tests spend much of their time waiting on the
# app's own timers (polls, refreshes, animation), which leaves the cores half idle at one per core.
t=$(date +%s); ctest --preset ci -j "$(( $(nproc) + 1 ))" --timeout 600; phase tests "$t"
