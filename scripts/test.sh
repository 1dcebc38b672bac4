#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test suite (unit, front-end, browser,
# desktop smoke). Exit code 0 only when all pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev -j "$(nproc)" --timeout 600
