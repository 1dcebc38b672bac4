#!/usr/bin/env bash
# The desktop integration as a file manager sees it: the desktop entry validates, the install puts
# it and the recording MIME type where desktops look, and a .kvex file then has our type and opens
# with `vantorix %f`. Usage: desktop_entry_test.sh <build folder> <source folder>
set -euo pipefail
build=$1
src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v desktop-file-validate >/dev/null || { echo "SKIP: desktop-file-validate is not installed"; exit 77; }
desktop-file-validate "$src/packaging/linux/com.vantorix.app.desktop" || fail "the desktop entry does not validate"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/usr" --component desktop >/dev/null
share="$tmp/usr/share"
entry="$share/applications/com.vantorix.app.desktop"
[ -f "$entry" ] || fail "no desktop entry installed"
[ -f "$share/mime/packages/com.vantorix.app.xml" ] || fail "no MIME package installed"
[ -f "$share/icons/hicolor/128x128/apps/com.vantorix.app.png" ] || fail "no icon installed"
grep -qx 'Exec=vantorix %f' "$entry" || fail "the entry does not pass the file to the app"
grep -qx 'MimeType=application/x-vantorix-recording;' "$entry" || fail "the entry does not claim recordings"

# The install ran the cache updates (or, without the tools, the caches are built here).
[ -f "$share/mime/globs2" ] || update-mime-database "$share/mime"
grep -q 'application/x-vantorix-recording:\*\.kvex' "$share/mime/globs2" || fail "*.kvex is not in the MIME globs"
if command -v update-desktop-database >/dev/null; then
  [ -f "$share/applications/mimeinfo.cache" ] || update-desktop-database "$share/applications"
  grep -q '^application/x-vantorix-recording=com.vantorix.app.desktop;' "$share/applications/mimeinfo.cache" \
    || fail "the desktop cache does not offer the app for recordings"
fi

# What a GIO file manager asks: the type of a recording file, and the application for that type.
if command -v gio >/dev/null; then
  printf 'KVEX\x02\x00\x00' >"$tmp/Trip.KVEX"
  export XDG_DATA_DIRS="$share" XDG_DATA_HOME="$tmp/home-data" XDG_CONFIG_HOME="$tmp/home-config" GIO_USE_VFS=local
  type=$(gio info -a standard::content-type "$tmp/Trip.KVEX" | sed -n 's/^ *standard::content-type: //p')
  [ "$type" = application/x-vantorix-recording ] || fail "a .KVEX file has the type '$type'"
  gio mime application/x-vantorix-recording | grep -q 'com.vantorix.app.desktop' \
    || fail "gio offers no application for recordings"
fi
echo "ok"
