#!/usr/bin/env bash
# The stand-in's camera media, made at build time: six JPEG frames that differ from each other
# (frame-0.jpg ... frame-5.jpg) and six 2-second MPEG-TS segments of one H.264/AAC test stream
# (seg-0.ts ... seg-5.ts) that the sliding live playlist cycles through.
#   make_media.sh FFMPEG OUTPUT_DIR
set -euo pipefail
ffmpeg=$1
out=$2
mkdir -p "$out"
"$ffmpeg" -hide_banner -loglevel error -y -f lavfi -i testsrc=size=480x270:rate=1 -frames:v 6 -q:v 6 \
  -start_number 0 "$out/frame-%d.jpg"
"$ffmpeg" -hide_banner -loglevel error -y -f lavfi -i testsrc=size=480x270:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 12 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -b:a 64k \
  -f segment -segment_time 2 -segment_format mpegts -segment_start_number 0 "$out/seg-%d.ts"
