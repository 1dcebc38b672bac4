#!/usr/bin/env bash
# Installs what Vantorix needs to build, run and test on Debian 12, skipping what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates lld
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev libzip-dev libxml2-dev
  libopenjp2-7-dev libjpeg62-turbo-dev libeccodes-dev libeccodes-data libeccodes-tools libfmt-dev libhowardhinnant-date-dev libicu-dev libglib2.0-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libnotify-dev gstreamer1.0-libav libgl1-mesa-dri
  libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler sqlite3
  xvfb xauth x11-utils xdotool imagemagick ffmpeg chromium fonts-noto-color-emoji desktop-file-utils
  sox lame
  python-grib-doc  # a real GFS file (examples/gfs.t12z.pgrbf120.2p5deg.grib2) for the weather tests
)
# Node.js often comes from its own distribution (with npm bundled); use Debian's only when there is none.
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
else
  echo "[setup] system packages already installed"
fi

# Front-end libraries and test tools, at the exact versions of the lockfile.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "[setup] installing npm packages"
  npm ci --no-audit --no-fund
else
  echo "[setup] npm packages already installed"
fi
