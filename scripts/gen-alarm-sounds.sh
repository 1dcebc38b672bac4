#!/usr/bin/env bash
# Makes the two alarm sounds the alerts play, frontend-dist/alarm.mp3 (a two-tone alert beep) and
# frontend-dist/ship_alarm.mp3 (a lower, longer horn-like tone), from synthesised tones: sox
# (Debian 14.4.2) writes the tones, lame (Debian 3.100) encodes them. Run: bash scripts/gen-alarm-sounds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# alarm: 880 Hz and 1320 Hz beeps, 0.18 s each with short gaps, twice.
sox -n -r 22050 -c 1 "$tmp/a.wav" synth 0.18 sine 880 pad 0 0.06 synth 0.18 sine 1320 pad 0 0.06 \
  repeat 1 fade 0.01 0 0.02 gain -3
# ship alarm: a 440/466 Hz beat, 0.9 s, then a rest, twice.
sox -n -r 22050 -c 1 "$tmp/s.wav" synth 0.9 sine 440 sine 466 remix - pad 0 0.3 repeat 1 fade 0.05 0 0.1 gain -4
lame --quiet -m m -b 64 --noreplaygain "$tmp/a.wav" frontend-dist/alarm.mp3
lame --quiet -m m -b 64 --noreplaygain "$tmp/s.wav" frontend-dist/ship_alarm.mp3
ls -l frontend-dist/alarm.mp3 frontend-dist/ship_alarm.mp3
