#!/usr/bin/env bash
# A demo run without the internet: starts the loopback stand-in fakeworld, points the app's
# endpoints table at it and starts the app (desktop shell; VANTORIX_SHELL=headless for the
# browser one). Switch a layer on in the top bar to see its synthetic traffic.
# The app runs on the demo's own data folder (XDG_DATA_HOME in the temp folder), where a
# demo-only api-keys.json holds a stand-in AIS stream key, the stand-in's road-camera
# credentials (netraveldata, Trafikverket, UTIC, DATEX II) and a stand-in RadarBox key with
# premium coverage on (the stand-in's paid providers add their own fleet over the view every
# minute), read as a user's saved keys would be; the stand-in accepts any AIS key, and no key is
# built into the app. The ships snapshot secret is the stand-in's test value, given to both
# through VANTORIX_SNAPSHOT_SECRET; the app's built-in default is a placeholder that leaves the
# snapshot import off.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target vantorix fakeworld
work=$(mktemp -d)
trap 'kill "$fw" 2>/dev/null || true; rm -rf "$work"' EXIT
# The stand-in's TLS root (its gateway and its wss:// AIS stream), trusted by the app only for
# services the endpoints table puts on loopback; the AIS stream keeps the system store beside it.
export VANTORIX_GATEWAY_TEST_ROOT="$work/gateway-root.pem"
export VANTORIX_SNAPSHOT_SECRET="${VANTORIX_SNAPSHOT_SECRET:-5e4d3c2b1a09f8e7d6c5b4a3928170615f4e3d2c1b0a99887766554433221100}"
# VANTORIX_DEMO_WORLD passes options to the stand-in, e.g. "--scale 21" for some 15,000 aircraft in the hubs the app asks for, or
# "--ships 300000 --satellites 30000".
# shellcheck disable=SC2086
./build/dev/fakeworld --port 0 --write-endpoints "$work/endpoints.json" ${VANTORIX_DEMO_WORLD:-} &
fw=$!
for _ in $(seq 100); do [ -s "$work/endpoints.json" ] && break; sleep 0.1; done
export VANTORIX_ENDPOINTS="$work/endpoints.json"
export XDG_DATA_HOME="$work/data"
mkdir -p -m 700 "$XDG_DATA_HOME/com.vantorix.app"
(umask 077 && cat >"$XDG_DATA_HOME/com.vantorix.app/api-keys.json" <<'KEYS'
{
  "activeProfileId": "demo",
  "keyFailover": false,
  "profiles": [{ "id": "demo", "name": "Demo (stand-in)", "aisStreamKey": "demo-stand-in-key",
                 "netraveldataUser": "fw-user", "netraveldataPass": "fw-pass", "trafikverketKey": "fw-trafikverket-key",
                 "uticKey": "fw-utic-key", "vegvesenUser": "fw-datex-user", "vegvesenPass": "fw-datex-pass",
                 "radarboxKey": "demo-stand-in-radarbox-key", "premiumProvider": "radarbox", "premiumEnabled": true }]
}
KEYS
)
# A last-known ships file as an earlier run would have left it: two quiet ships and a distress
# beacon (an AIS-SART, MMSI 970..., nav status 14) heard half a minute ago in the North Sea. The
# start-up restores them; the beacon is shown for the next ten minutes even with Ships off.
now_ms=$(date +%s%3N)
cat >"$XDG_DATA_HOME/com.vantorix.app/ships-lastknown.json" <<LASTKNOWN
{"savedAt":$now_ms,"ships":[{"mmsi":970123456,"name":"SART DEMO","lat":56.2,"lon":3.1,"sog":0.4,"navStatus":14,"lastSeen":$((now_ms - 30000)),"source":"live"},{"mmsi":257123450,"name":"FJORD EXPRESS","type":70,"lat":59.8,"lon":5.2,"sog":11.5,"cog":200,"destination":"NOBGO","lastSeen":$((now_ms - 7320000)),"source":"live"},{"mmsi":219123450,"name":"DFDS DEMO","type":60,"lat":55.9,"lon":8.1,"sog":0,"navStatus":5,"lastSeen":$((now_ms - 3600000)),"source":"live"}]}
LASTKNOWN
# A stand-in key for one keyed transit agency (BKK Budapest), as the Transit tab would save it.
cat >"$XDG_DATA_HOME/com.vantorix.app/user-prefs.json" <<'PREFS'
{
  "transitDataTtlDays": 0,
  "transitAgencyKeys": { "bkk_budapest": "demo-stand-in-key" }
}
PREFS
echo "[demo] the stand-in's FIRMS key (Weather → Severe → FIRMS API key): DEMOFIRMSKEY0123456789ABCDEF0000"
if [ "${VANTORIX_SHELL:-}" != headless ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "[demo] no display: starting the app on a virtual display (xvfb-run)"
  xvfb-run -a -s "-screen 0 1600x1000x24" ./build/dev/vantorix "$@"
else
  ./build/dev/vantorix "$@"
fi
