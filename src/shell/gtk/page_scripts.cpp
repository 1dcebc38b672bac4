/*
 * Builds the JavaScript text that the shell runs in its pages. One group is set-up scripts, each
 * wrapped in a function that returns early on a foreign origin: the secret, console forwarding,
 * the event queue, and the probe and benchmark. The other group is one-line calls that deliver a
 * single event into the queue. Those calls need event_queue_script to have run in the same page
 * first, because it defines the object they call. Nothing is escaped here, so every name, path,
 * secret and JSON text must already fit the place it is pasted into.
 */
#include "shell/gtk/page_scripts.hpp"

#include <fmt/format.h>

#include "bench_measure.hpp"

namespace vx::shell::gtk {
namespace {

// Every script starts by refusing to run anywhere but on the application's own origin; the user
// script allow-list says the same, this guards against a pattern the engine reads differently.
constexpr std::string_view kOriginGuard =
    "if (location.protocol !== 'app:' || location.host !== 'localhost') return;";

}  // namespace

// Publishes the secret as a global of the page, so it has to run before any page code that reads
// it. The secret goes between double quotes exactly as given: a quote, a backslash or a line break
// in it would end or alter the string literal and could stop the whole script from parsing. An
// empty secret still gives a valid script that assigns an empty string. The global is an ordinary
// property, while console_script and probe_script keep their own copies in local constants.
std::string secret_script(std::string_view secret) {
    // In these fmt templates a doubled brace comes out as one brace and a bare pair is a
    // placeholder, filled in argument order: first the origin guard, then the secret. With the
    // secret ab12 the second line reads window.__VANTORIX_SECRET__ = "ab12"; and a single unpaired
    // brace would be a format error. The arrow function around it all is needed because the guard
    // uses return, which is a syntax error at the top level of a script. It also keeps the local
    // names of each script out of the page's globals.
    return fmt::format(R"JS((() => {{ {}
  window.__VANTORIX_SECRET__ = "{}";
}})();)JS",
                       kOriginGuard, secret);
}

// Replaces five console methods with wrappers that first post the text to the vantorixConsole
// message handler and then call the original, so the page's own console still shows everything.
// Only calls made after this script has run are seen, so it belongs before the page's code. Where
// the handler is not registered the script leaves the console untouched. Each message carries the
// secret beside its level and text. Uncaught errors and unhandled rejections never pass through
// console methods, so two window listeners send them at level "error".
std::string console_script(std::string_view secret) {
    // Arguments are turned into text one by one and joined with spaces: console.warn('n', {a: 1},
    // undefined) sends level "warn" and the text n {"a":1} undefined. Errors need their own case
    // because JSON.stringify gives {} for them and would lose the message and stack. Values it
    // cannot write, such as cyclic objects, throw and fall back to String. The empty catch around
    // postMessage keeps a failed send from breaking the page code that was merely logging. A
    // rejection's reason is passed unconverted so that an Error there keeps its stack.
    return fmt::format(R"JS((() => {{ {}
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorixConsole;
  if (!handler) return;
  const secret = "{}";
  const text = (a) => {{
    if (typeof a === 'string') return a;
    if (a instanceof Error) return a.stack ? `${{a}}\n${{a.stack}}` : String(a);
    try {{ const j = JSON.stringify(a); return j === undefined ? String(a) : j; }} catch {{ return String(a); }}
  }};
  const send = (level, args) => {{
    try {{ handler.postMessage({{ level, text: Array.from(args, text).join(' '), secret }}); }} catch {{}}
  }};
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {{
    const original = console[level];
    console[level] = function (...args) {{ send(level, args); return original.apply(console, args); }};
  }}
  window.addEventListener('error', (e) => send('error', [`uncaught ${{e.message}} at ${{e.filename}}:${{e.lineno}}`]));
  window.addEventListener('unhandledrejection', (e) => send('error', ['unhandled rejection', e.reason]));
}})();)JS",
                       kOriginGuard, secret);
}

// Reports the page's state to tests as console lines of the form "[probe] what: json". After load
// it sets up its pollers on pages other than the splash screen, then runs the bridge steps one
// after another. The main poller runs every 250 ms, writes each group of state as JSON and logs it
// only if the text differs from the last one, so tests can wait for a change. A step that throws
// is logged as {thrown: ...} and the next one still runs. The vantorix message handler must be
// registered, since it is read without a check.
std::string probe_script(std::string_view secret) {
    // Picked objects are remembered by id so that a target stays the same between ticks while it
    // can still be clicked. Zoom is rounded to tenths, 7.26 to 7.3, so tiny changes log nothing. A
    // group that cannot be read yet, such as cameras without a map, returns its last text and
    // therefore stays silent. The injected-script step resolves on the second policy violation or
    // after 10 s. The large-event step waits for five events; delivered in order they give sizes
    // 400000, 0, 5000000, 400000 and 0, the small ones showing whether they overtake large ones.
    return fmt::format(R"JS((() => {{ {}
  if (window !== window.top) return;
  const handler = window.webkit.messageHandlers.vantorix;
  const secret = "{}";
  const call = (name, args, s = secret) => Promise.resolve(handler.postMessage({{ name, args, secret: s }}));
  const log = (what, value) => console.log(`[probe] ${{what}}: ${{JSON.stringify(value)}}`);
  // The browser's own frames, taken before the page can stand timer frames in for them while hidden.
  const browserFrame = window.requestAnimationFrame.bind(window);
  const step = async (what, run) => {{
    try {{ log(what, await run()); }} catch (e) {{ log(what, {{ thrown: String(e) }}); }}
  }};
  // The first-start welcome card and the alerts' hint would cover what the tests click.
  try {{
    for (const k of ['vantorix-onboarded-v1', 'vantorix-alerts-hint-v1']) if (localStorage.getItem(k) === null) localStorage.setItem(k, '1');
  }} catch (e) {{}}
  window.addEventListener('load', async () => {{
    // Frames are drawn only while the window is on screen: two of them mean the page is visible.
    browserFrame(() => browserFrame(() => log('painted', document.visibilityState)));
    // The map's canvas once it covers the page's viewport, or as it stands after 20 s; the page
    // gets its size only when the window is shown, well after the map was made.
    if (!location.pathname.startsWith('/splashscreen')) {{
      const sizes = () => {{
        const canvas = document.querySelector('#map canvas.maplibregl-canvas');
        const box = canvas && canvas.getBoundingClientRect();
        return {{
          canvas: box ? [Math.round(box.width), Math.round(box.height)] : null,
          buffer: canvas ? [canvas.width, canvas.height] : null,
          viewport: [innerWidth, innerHeight],
          ratio: devicePixelRatio,
        }};
      }};
      const until = Date.now() + 20000;
      const poll = () => {{
        const s = sizes();
        const covers = s.canvas && s.viewport[0] > 0 && s.canvas[0] === s.viewport[0] && s.canvas[1] === s.viewport[1];
        if (covers || Date.now() > until) log('map size', s); else setTimeout(poll, 100);
      }};
      poll();
      // The page's size and visibility at the map's first idle (which the page's mark holds).
      const firstIdle = () => {{
        const e = performance.getEntriesByName('vantorix-first-idle')[0];
        if (e) log('first idle', e.detail ?? null); else setTimeout(firstIdle, 100);
      }};
      firstIdle();
      // For the desktop browser tests, which cannot script the page: where the controls they click
      // are, and what playback holds (the time, the frame fetches, the status line, the drawn
      // counts and, while paused, the first few aircraft and ships of the stores by id), each
      // logged when it changes.
      const rect = (sel) => {{
        const e = document.querySelector(sel);
        const r = e && e.getBoundingClientRect();
        return r && r.width > 0 && r.height > 0 ? [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)] : null;
      }};
      const controls = {{
        settings: '#settings-btn', recordingTab: '#settings-tabs [data-tab="recording"]', sessionRow: '#rec-sessions-list .rec-session-row',
        settingsClose: '#settings-close', bar: '#playback-bar', scrubber: '#pb-scrubber', pause: '#pb-pause', stop: '#pb-stop', current: '#pb-time-current',
        help: '#help-btn', aircraftChip: 'label[title="Aircraft"]', satellitesChip: 'label[title="Satellites"]', manualClose: '#manual-close', measure: '#measure-btn', alerts: '#alerts-btn', search: '#global-search', firstResult: '#search-results .search-row',
        menuFirst: '#ctx-menu .ctx-item', trackStop: '#track-list .track-row-stop',
        transitChip: 'label[title="Transit"]', transitTab: '#settings-tabs [data-tab="transit"]',
        firstCountry: '#transit-data-list .transit-country-section .transit-country-expand',
        mtaDownload: '.api-card[data-agency-id="mta_nyc"] .api-card-actions button',
        trimetKey: '.api-card[data-agency-id="trimet_portland"] input.transit-key-input',
        trimetSave: '.api-card[data-agency-id="trimet_portland"] button.transit-key-save',
        detailsClose: '#details-close', statusCard: '#status', zoomIn: '#map .maplibregl-ctrl-zoom-in',
        shipsChip: 'label[title="Ships"]', settingsPanel: '#settings-panel', autoRecord: 'input[data-setting="autoRecordEmergencyObjects"]',
      }};
      // One object of a layer drawn where a right-click finds it: inside the map, uncovered, the
      // same one as last time while it stays so.
      const spotIds = {{}};
      const objectAt = (layer, key) => {{
        const map = window.__vantorixPage && window.__vantorixPage.map;
        if (!map || !map.getLayer(layer)) return null;
        const canvas = map.getCanvas();
        const box = canvas.getBoundingClientRect();
        const spots = [];
        for (const f of map.queryRenderedFeatures({{ layers: [layer] }})) {{
          if (!f.geometry || f.geometry.type !== 'Point') continue;
          const p = map.project(f.geometry.coordinates);
          const x = Math.round(box.left + p.x), y = Math.round(box.top + p.y);
          if (x < box.left + 40 || y < box.top + 40 || x > box.right - 40 || y > box.bottom - 40) continue;
          if (document.elementFromPoint(x, y) !== canvas) continue;
          spots.push({{ id: String(f.properties[key]), x, y }});
        }}
        const spot = spots.find((s) => s.id === spotIds[layer]) || spots[0];
        if (!spot) return null;
        spotIds[layer] = spot.id;
        return [spot.x, spot.y, spot.id];
      }};
      let lastTracking = '';
      // The aircraft look-ups: an aircraft of the aggregators' world (not the paid fleet) with a
      // callsign, in the source's order, drawn where a click finds it alone and nothing covers
      // it, and what its card shows (the route, the winds aloft, the registry block and its photo).
      const lookupPick = () => {{
        const map = window.__vantorixPage && window.__vantorixPage.map;
        if (!map || !map.getLayer('aircraft-layer')) return null;
        const canvas = map.getCanvas();
        const box = canvas.getBoundingClientRect();
        const drawn = new Map();
        for (const f of map.queryRenderedFeatures({{ layers: ['aircraft-layer'] }})) {{
          if (f.geometry && f.geometry.type === 'Point') drawn.set(String(f.properties.id), f.geometry.coordinates);
        }}
        const source = map.getSource('aircraft');
        const feats = (source && source.serialize().data.features) || [];
        for (const f of feats) {{
          const id = String(f.properties.id);
          if (/^f0/.test(id) || !f.properties.callsign || !drawn.has(id)) continue;
          const p = map.project(drawn.get(id));
          if (p.x < 80 || p.y < 120 || p.x > box.width - 420 || p.y > box.height - 80) continue;
          const x = Math.round(box.left + p.x), y = Math.round(box.top + p.y);
          if (document.elementFromPoint(x, y) !== canvas) continue;
          const near = map.queryRenderedFeatures([[p.x - 8, p.y - 8], [p.x + 8, p.y + 8]])
            .filter((h) => h.layer.type === 'symbol' || h.layer.type === 'circle');
          if (near.some((h) => String(h.properties.id) !== id)) continue;
          return [x, y, id];
        }}
        return null;
      }};
      const lookupsState = (s) => {{
        const body = document.getElementById('details-body');
        const q = (sel) => (body ? [...body.querySelectorAll(sel)] : []);
        const text = (sel) => (q(sel)[0] || {{}}).textContent || '';
        const photo = q('img.aircraft-photo')[0];
        return JSON.stringify({{
          pick: lookupPick(),
          premium: [...s.aircraft.keys()].filter((id) => /^f0[0-9a-f]{{4}}$/.test(String(id))).length,
          card: (q('[data-ac-type-row]')[0] || {{ dataset: {{}} }}).dataset.acTypeRow || null,
          route: s.routeAircraftId || null,
          airports: q('.route-airport-code').map((e) => e.textContent),
          progress: q('.fp-bar').length > 0,
          winds: text('.rw-title'), windRows: q('.rw-row').length, strip: q('.rw-seg').length,
          registry: text('.info-sep'), credit: text('.photo-credit'), photo: !!photo && photo.naturalWidth > 0,
          line: (() => {{ try {{ return window.__vantorixPage.map.getSource('flight-route').serialize().data.features.length; }} catch (e) {{ return null; }} }})(),
        }});
      }};
      let lastLookups = '';
      // Transit: the map's zoom, the drawn count, the stored vehicles per agency, TriMet's badge, and where a bus
      // is drawn on its own where a click finds it (window pixels, and its id): inside the map,
      // uncovered, the same one as last time while it stays so.
      let busId = null;
      const transitState = (s) => {{
        const m = window.__vantorixPage.map;
        let bus = null;
        try {{
          const canvas = m.getCanvas();
          const r = canvas.getBoundingClientRect();
          const spots = [];
          for (const f of m.queryRenderedFeatures({{ layers: ['ground-layer'] }})) {{
            if (f.properties.mode !== 'bus' || !f.geometry || f.geometry.type !== 'Point') continue;
            const p = m.project(f.geometry.coordinates);
            const x = Math.round(r.left + p.x), y = Math.round(r.top + p.y);
            if (x < r.left + 40 || y < r.top + 40 || x > r.right - 40 || y > r.bottom - 40) continue;
            if (document.elementFromPoint(x, y) !== canvas) continue;
            if (m.queryRenderedFeatures([[p.x - 14, p.y - 14], [p.x + 14, p.y + 14]], {{ layers: ['ground-layer'] }}).length !== 1) continue;
            spots.push([x, y, String(f.properties.id)]);
          }}
          spots.sort((a, b) => (a[2] < b[2] ? -1 : 1));
          bus = spots.find((b) => b[2] === busId) || spots[0] || null;
          if (bus) busId = bus[2];
        }} catch (e) {{}}
        const agencies = {{}};
        for (const v of s.ground.values()) agencies[v.agencyId] = (agencies[v.agencyId] || 0) + 1;
        const badge = document.querySelector('.api-card[data-agency-id="trimet_portland"] .api-card-status');
        return JSON.stringify({{ zoom: Math.round(m.getZoom() * 10) / 10, drawn: s.visibleCounts.ground, agencies, trimet: badge ? badge.textContent : null, bus }});
      }};
      let lastTransit = '';
      const first = (store) => Object.fromEntries([...store.entries()].sort((a, b) => (String(a[0]) < String(b[0]) ? -1 : 1))
        .slice(0, 12).map(([id, r]) => [String(id), [r.lon, r.lat]]));
      // The aircraft sources: which of the stand-in's gliders, tow plane, balloon and OpenSky-only
      // aircraft (and the devices that must never show) the store holds and the map draws in the
      // view, where
      // the glider HB-1841 is drawn uncovered (window pixels), the open details card's rows, the
      // status card's aircraft line, the health row's state, and the page's own get_status; only
      // while the Aircraft chip is on.
      const watched = ['flr:dd1a01', '4b0a10', 'ogn:0a1b2c', '4b1f01', 'flr:dd1a09', 'flr:dd1a0b', 'flr:dd1a0c', 'dd1a09'];
      let aircraftStatus = null;
      let lastSources = '';
      const sourcesState = (s) => {{
        const m = window.__vantorixPage.map;
        let drawn = [];
        let rendered = 0;
        let glider = null;
        try {{
          const features = m.getLayer('aircraft-layer') ? m.queryRenderedFeatures({{ layers: ['aircraft-layer'] }}) : [];
          rendered = features.length;
          drawn = watched.filter((id) => features.some((f) => String(f.properties.id) === id));
          const f = features.find((x) => String(x.properties.id) === 'flr:dd1a01');
          if (f) {{
            const canvas = m.getCanvas();
            const r = canvas.getBoundingClientRect();
            const p = m.project(f.geometry.coordinates);
            const x = Math.round(r.left + p.x), y = Math.round(r.top + p.y);
            if (x > r.left + 40 && y > r.top + 40 && x < r.right - 40 && y < r.bottom - 40 && document.elementFromPoint(x, y) === canvas) glider = [x, y];
          }}
        }} catch (e) {{}}
        const body = document.getElementById('details-body');
        const details = document.getElementById('details');
        let card = null;
        if (body && details && !details.hidden) {{
          const rows = {{}};
          for (const r of body.querySelectorAll('.row')) {{
            const k = r.querySelector('.k');
            if (k) rows[k.textContent] = [(r.querySelector('.v') || {{}}).textContent || '', r.dataset.acTypeRow || null];
          }}
          card = {{
            title: (body.querySelector('h3') || {{}}).textContent || '', rows,
            sections: [...body.querySelectorAll('.details-section')].map((x) => x.textContent),
            follow: (body.querySelector('.details-follow') || {{}}).textContent || null,
          }};
        }}
        const health = [...document.querySelectorAll('#health-body .health-row')]
          .find((r) => ((r.querySelector('.health-name') || {{}}).textContent || '').includes('Aircraft'));
        return JSON.stringify({{
          zoom: Math.round(m.getZoom() * 10) / 10, centre: [Math.round(m.getCenter().lng * 100) / 100, Math.round(m.getCenter().lat * 100) / 100], rendered,
          held: watched.filter((id) => s.aircraft.has(id)), drawn, glider, card,
          statusLine: ((document.getElementById('status-rows') || {{}}).textContent || '').includes('(OS ltd)') ? '(OS ltd)' : '',
          health: health ? (health.querySelector('.health-state') || {{}}).textContent || '' : null,
          status: aircraftStatus,
        }});
      }};
      setInterval(async () => {{
        const s = window.__vantorixPage && window.__vantorixPage.uiState;
        if (!s || !s.showAircraft) return;
        try {{
          const a = (await window.__VANTORIX__.core.invoke('get_status', {{}})).aircraft;
          aircraftStatus = {{ ok: a.ok, rateLimited: a.rateLimited, lastError: a.lastError, authMode: a.authMode, lastFetchAt: a.lastFetchAt }};
        }} catch (e) {{}}
      }}, 2000);
      // Cameras: the stand-in's catalogue camera at Helsinki and three of its road cameras, each
      // where the map draws it (window pixels) and whether a click there finds it alone (inside
      // the map, uncovered, no other dot within 8 px), else where it would be; the viewer card's
      // title, Location row, embed, still and video; the players anywhere on the page; the Data
      // health row; and the controls the desktop test clicks with whether a click at their
      // centre reaches them (a box scrolled out of its panel does not).
      const cameraIds = ['fw-cam-00000', 'fw-road-4', 'fw-road-5', 'fw-road-15'];
      const hash = (t) => {{
        let h = 5381;
        for (let i = 0; i < t.length; i++) h = ((h * 33) ^ t.charCodeAt(i)) >>> 0;
        return h.toString(16);
      }};
      const reachable = (sel) => {{
        const e = document.querySelector(sel);
        const r = rect(sel);
        if (!r) return null;
        const hit = document.elementFromPoint(r[0] + r[2] / 2, r[1] + r[3] / 2);
        return [...r, !!hit && (hit === e || e.contains(hit))];
      }};
      let lastCameras = '';
      const camerasState = (s) => {{
        const m = window.__vantorixPage.map;
        if (!m || !s.cameras) return lastCameras;
        const dots = {{}};
        try {{
          const canvas = m.getCanvas();
          const box = canvas.getBoundingClientRect();
          const drawn = new Map();
          if (m.getLayer('cameras-layer')) {{
            for (const f of m.queryRenderedFeatures({{ layers: ['cameras-layer'] }})) {{
              if (f.geometry && f.geometry.type === 'Point') drawn.set(String(f.properties.id), f.geometry.coordinates);
            }}
          }}
          for (const id of cameraIds) {{
            const cam = s.cameras.get(id);
            if (!cam) continue;
            const p = m.project(drawn.get(id) || [cam.lon, cam.lat]);
            const x = Math.round(box.left + p.x), y = Math.round(box.top + p.y);
            let state = drawn.has(id) ? 'drawn' : 'off';
            if (state === 'drawn' && x > box.left + 40 && y > box.top + 40 && x < box.right - 40 && y < box.bottom - 40 &&
                document.elementFromPoint(x, y) === canvas) {{
              const near = m.queryRenderedFeatures([[p.x - 8, p.y - 8], [p.x + 8, p.y + 8]])
                .filter((h) => h.layer.type === 'symbol' || h.layer.type === 'circle');
              if (near.every((h) => String(h.properties.id) === id)) state = 'lone';
            }}
            dots[id] = [x, y, state];
          }}
        }} catch (e) {{}}
        const details = document.getElementById('details');
        const body = document.getElementById('details-body');
        let card = null;
        if (details && body && !details.hidden) {{
          const rowOf = (k) => [...body.querySelectorAll('.row')].find((r) => ((r.querySelector('.k') || {{}}).textContent || '') === k);
          const frame = body.querySelector('.camera-embed iframe');
          const img = body.querySelector('img.roadcam-frame');
          const video = body.querySelector('video');
          const src = img ? img.getAttribute('src') || '' : '';
          card = {{
            title: (body.querySelector('h3') || {{}}).textContent || '',
            location: ((rowOf('Location') || {{}}).textContent || '').replace(/^Location/, ''),
            embed: frame ? {{ sandbox: frame.getAttribute('sandbox'), src: frame.getAttribute('src') }} : null,
            still: img ? {{
              stamp: (body.querySelector('.roadcam-stamp') || {{}}).textContent || '',
              src: src.length > 200 ? `${{src.slice(0, 30)}}…#${{hash(src)}}` : src,
              loaded: img.complete && img.naturalWidth > 0,
            }} : null,
            video: video ? {{
              time: Math.floor(video.currentTime * 10) / 10, paused: video.paused, ready: video.readyState,
              error: video.error ? video.error.code : null, hls: !!video.vxHls, native: !!video.getAttribute('src'),
            }} : null,
            expanded: details.classList.contains('cam-expanded'),
          }};
        }}
        const health = [...document.querySelectorAll('#health-body .health-row')]
          .find((r) => ((r.querySelector('.health-name') || {{}}).textContent || '').includes('Cameras'));
        return JSON.stringify({{
          zoom: Math.round(m.getZoom() * 10) / 10, count: s.cameras.size, roadLoaded: !!s.roadCamsLoaded,
          source: (s.cameraHealth || {{}}).source || null, selected: s.selectedCameraId == null ? null : String(s.selectedCameraId),
          dots, card, players: document.querySelectorAll('video, iframe, #details-body img').length,
          health: health ? health.textContent : null,
          checked: Object.fromEntries(['showRoadCamsStill', 'showRoadCamsVideo'].map((k) => [k, !!(document.querySelector(`#settings-body input[data-setting="${{k}}"]`) || {{}}).checked])),
          rects: {{
            chip: reachable('label[title="Cameras"]'), displayTab: reachable('#settings-tabs [data-tab="display"]'),
            still: reachable('#settings-body input[data-setting="showRoadCamsStill"]'),
            video: reachable('#settings-body input[data-setting="showRoadCamsVideo"]'),
            expand: reachable('#details .cam-expand'), close: reachable('#details-close'), status: reachable('#status'),
            settings: reachable('#settings-btn'), settingsClose: reachable('#settings-close'), panel: rect('#settings-panel'),
          }},
        }});
      }};
      let lastLayout = '';
      let lastPlayback = '';
      let lastTools = '';
      let lastWeather = '';
      setInterval(() => {{
        const layout = JSON.stringify(Object.fromEntries(Object.entries(controls).map(([k, sel]) => [k, rect(sel)])));
        if (layout !== lastLayout) console.log(`[probe] layout: ${{(lastLayout = layout)}}`);
        const s = window.__vantorixPage && window.__vantorixPage.uiState;
        if (!s) return;
        const pb = s.playback;
        const scrub = document.getElementById('pb-scrubber');
        const held = pb.active && !pb.playing;
        const state = JSON.stringify({{
          active: pb.active, playing: pb.playing, scrubbing: !!pb.scrubbing, seq: pb.frameSeq, ts: Math.floor(pb.currentTs),
          min: Number(scrub && scrub.min), max: Number(scrub && scrub.max),
          status: (document.getElementById('status-msg') || {{}}).textContent || '',
          drawn: {{ aircraft: s.visibleCounts.aircraft, ships: s.visibleCounts.ships, satellites: s.visibleCounts.satellites }},
          aircraft: held ? first(s.aircraft) : null, ships: held ? first(s.ships) : null,
        }});
        if (state !== lastPlayback) console.log(`[probe] playback: ${{(lastPlayback = state)}}`);
        const shown = (id) => {{ const e = document.getElementById(id); return !!e && !e.hidden; }};
        const tools = JSON.stringify({{
          manual: shown('manual-modal'), measuring: !!(s.measure && s.measure.active), badge: shown('alerts-badge') ? document.getElementById('alerts-badge').textContent : '',
          toasts: [...document.querySelectorAll('#toast-stack .toast-text')].map((t) => t.textContent).slice(-4),
          search: [...document.querySelectorAll('#search-results .search-row-label')].map((t) => t.textContent).slice(0, 6),
          details: shown('details') ? (document.querySelector('#details-body h3') || {{}}).textContent || '' : '',
        }});
        if (tools !== lastTools) console.log(`[probe] tools: ${{(lastTools = tools)}}`);
        const menu = document.getElementById('ctx-menu');
        const tracking = JSON.stringify({{
          aircraft: objectAt('aircraft-layer', 'id'),
          ship: objectAt('ships-layer', 'mmsi'),
          satellite: objectAt('satellites-layer', 'satId'),
          menu: menu && !menu.hidden ? (menu.querySelector('.ctx-header') || {{}}).textContent || '' : null,
          list: (document.querySelector('#track-list .info-sep') || {{}}).textContent || '',
          meta: (document.querySelector('#track-list .track-row-meta') || {{}}).textContent || '',
          autoRecord: !!(document.querySelector('input[data-setting="autoRecordEmergencyObjects"]') || {{}}).checked,
        }});
        if (tracking !== lastTracking) console.log(`[probe] tracking: ${{(lastTracking = tracking)}}`);
        // The weather panel's controls and what the weather overlays put on the map: the wx-
        // sources, the wx- layers drawn (opacity above 0) with their opacity, the legend's
        // titles, the pointer readout, the time bar and whether wind particles are drawn.
        const map = window.__vantorixPage.map;
        const order = (map && map.style && map.style._order) || [];
        const drawn = {{}};
        for (const id of order) {{
          if (!id.startsWith('wx-')) continue;
          const layer = map.getLayer(id);
          if (!layer || layer.type !== 'raster') continue;
          const o = map.getPaintProperty(id, 'raster-opacity');
          if (o === undefined || o > 0) drawn[id] = o === undefined ? 1 : o;
        }}
        const rows = {{}};
        for (const r of document.querySelectorAll('#weather-body .weather-layer-row')) {{
          const box = r.querySelector('input[type=checkbox]');
          rows[r.dataset.layer] = [rect(`.weather-layer-row[data-layer="${{r.dataset.layer}}"] input[type=checkbox]`),
            rect(`.weather-layer-row[data-layer="${{r.dataset.layer}}"] input[type=range]`), !!(box && box.checked)];
        }}
        const particles = document.getElementById('wind-particles-canvas');
        const weather = JSON.stringify({{
          button: rect('#weather-btn'), master: rect('#weather-master'), play: rect('#wt-play'), rows,
          tabs: Object.fromEntries([...document.querySelectorAll('#weather-tabs [data-w-tab]')].map((b) => [b.dataset.wTab, rect(`#weather-tabs [data-w-tab="${{b.dataset.wTab}}"]`)])),
          providers: Object.fromEntries([...document.querySelectorAll('input[name="weather-provider"]')].map((i) => [i.value, rect(`input[name="weather-provider"][value="${{i.value}}"]`)])),
          enabled: !!(s.weather && s.weather.enabled), label: (document.getElementById('wt-label') || {{}}).textContent || '',
          sources: Object.keys((map && map.style && map.style.sourceCaches) || {{}}).filter((id) => id.startsWith('wx-')).sort(),
          drawn, legend: shown('weather-legend') ? [...document.querySelectorAll('#weather-legend .wl-title')].map((t) => t.textContent) : [],
          hover: shown('weather-hover') ? document.getElementById('weather-hover').textContent : '', particles: !!particles,
          status: (document.getElementById('weather-fetch-status') || {{}}).textContent || '',
        }});
        if (weather !== lastWeather) console.log(`[probe] weather: ${{(lastWeather = weather)}}`);
        const transit = transitState(s);
        if (transit !== lastTransit) console.log(`[probe] transit: ${{(lastTransit = transit)}}`);
        const lookups = lookupsState(s);
        if (lookups !== lastLookups) console.log(`[probe] lookups: ${{(lastLookups = lookups)}}`);
        const sources = s.showAircraft ? sourcesState(s) : lastSources;
        if (sources !== lastSources) console.log(`[probe] sources: ${{(lastSources = sources)}}`);
        const cameras = camerasState(s);
        if (cameras !== lastCameras) console.log(`[probe] cameras: ${{(lastCameras = cameras)}}`);
      }}, 250);
    }}
    await step('version', () => call('plugin:app|version', {{}}));
    await step('wrong secret', () => call('plugin:app|version', {{}}, 'not-the-secret'));
    await step('unknown command', () => call('vantorix_probe_unknown', {{}}));
    await step('storage', () => {{ localStorage.setItem('vantorix-probe', '1'); return localStorage.getItem('vantorix-probe'); }});
    await step('event', async () => {{
      const bridge = window.__VANTORIX__;
      if (!bridge) return 'no bridge on this page';
      let deliver;
      const got = new Promise((resolve) => {{ deliver = resolve; }});
      await bridge.event.listen('vantorix-probe', (e) => deliver(e.payload));
      await call('plugin:event|emit', {{ event: 'vantorix-probe', payload: {{ n: 42, text: 'é"\u2028' }} }});
      return got;
    }});
    // The page's content policy: neither an injected script element nor an inline handler runs.
    await step('injected script', () => new Promise((resolve) => {{
      let violations = 0;
      const box = document.createElement('div');
      const done = () => resolve({{ script: !!window.__vantorixInjected, handler: !!window.__vantorixHandler, violations }});
      document.addEventListener('securitypolicyviolation', () => {{ if (++violations === 2) setTimeout(done, 0); }});
      const s = document.createElement('script');
      s.textContent = 'window.__vantorixInjected = true';
      document.body.append(s);
      box.innerHTML = '<img src="data:," onerror="window.__vantorixHandler = true">';
      document.body.append(box);
      setTimeout(done, 10000);
    }}));
    // Large enough to be fetched by the page rather than carried in the event's script: parsed
    // on the page (400 KB) or, past the bridge's limit for that, in its worker (a list of 5 MB).
    await step('large event', async () => {{
      const bridge = window.__VANTORIX__;
      if (!bridge) return 'no bridge on this page';
      const got = [];
      let done;
      const all = new Promise((resolve) => {{ done = resolve; }});
      const sizeOf = (p) => (p.blob ? p.blob.length : 0) + (p.list ? p.list.join('').length : 0);
      await bridge.event.listen('vantorix-probe-large', (e) => {{ got.push([e.payload.n, sizeOf(e.payload)]); if (got.length === 5) done(); }});
      const blob = 'x'.repeat(400000);
      const list = Array.from({{ length: 10000 }}, (_, i) => `${{i}}`.padEnd(500, 'y'));
      await call('plugin:event|emit', {{ event: 'vantorix-probe-large', payload: {{ n: 1, blob }} }});
      await call('plugin:event|emit', {{ event: 'vantorix-probe-large', payload: {{ n: 2 }} }});
      await call('plugin:event|emit', {{ event: 'vantorix-probe-large', payload: {{ n: 3, list }} }});
      await call('plugin:event|emit', {{ event: 'vantorix-probe-large', payload: {{ n: 4, blob }} }});
      await call('plugin:event|emit', {{ event: 'vantorix-probe-large', payload: {{ n: 5 }} }});
      await all;
      return {{ order: got.map(([n]) => n), sizes: got.map(([, size]) => size) }};
    }});
  }});
}})();)JS",
                       kOriginGuard, secret);
}

// Wraps the measuring code and its options into one script that logs a single "[bench]" line,
// either a result or a failure. It is joined piece by piece instead of going through fmt, so the
// JavaScript here uses ordinary single braces; doubling them as in the other scripts would change
// its meaning. The pieces form one function body and depend on their order: the guard, the page
// check, measure, options and then the code that uses both.
std::string bench_script(std::string_view options_json) {
    // Opens the function that the last piece closes with })();. Everything between shares its
    // scope, so measure and options stay local and the early returns have a function to leave.
    std::string s = "(() => { ";
    // The guard comes before the measuring code, so on a foreign origin the function returns
    // before that code is evaluated at all.
    s += kOriginGuard;
    // Frames inside the page and the splash screen return here. Without this check each of them
    // would run its own measurement and log another result line beside the main page's. The text
    // stops right after the equals sign because the next piece supplies the value.
    s += R"JS(
  if (window !== window.top || location.pathname.startsWith('/splashscreen')) return;
  const measure = )JS";
    // This text becomes the right-hand side of an assignment, so it must be one JavaScript
    // expression that yields a function. It is called with the bridge object and the options, and
    // its result is awaited, so it may be async or return a plain value. The result has to survive
    // JSON.stringify; one that cannot be written, such as a cyclic object, ends up in the failure
    // line.
    s += kBenchMeasureJs;
    s += R"JS(;
  const options = )JS";
    // JSON is also a valid JavaScript expression, so the options need no parsing on the page:
    // {"startup":true} becomes const options = {"startup":true};. It must be an object, because
    // options.startup is read right after: null would throw there, outside the try block, and
    // leave no "[bench]" line. An empty text would leave the assignment without a value, and the
    // whole script would fail to parse.
    s += options_json;
    // The bridge is looked up when run starts, not when the script is read. In start-up mode that
    // is immediately, so measure receives undefined unless the bridge was set up by an earlier
    // script. Otherwise the run starts 3000 ms after the load event: a page that finishes loading
    // at 1.2 s is measured from about 4.2 s on. The try block covers both the measuring and the
    // writing of the result, so a rejected promise is logged as a failure instead of surfacing as
    // an unhandled rejection.
    s += R"JS(;
  const run = async () => {
    try {
      console.log(`[bench] result: ${JSON.stringify(await measure(window.__VANTORIX__, options))}`);
    } catch (e) {
      console.log(`[bench] failed: ${e}`);
    }
  };
  // Start-up is measured from the first script on; everything else a few seconds after load.
  if (options.startup) run();
  else window.addEventListener('load', () => setTimeout(run, 3000));
})();)JS";
    return s;
}

// Defines window.__VANTORIX_EVENT__, whose three entry points differ in how the payload arrives
// but share one promise chain, so events reach the page in the order they were pushed. If A is
// fetched and takes 80 ms and B comes inline right after it, B still waits for A. Each step ends
// in a catch that logs the error, which returns the chain to a fulfilled state; without it one
// failed payload would block every later event. The chain waits for the dispatch function to
// return, not for any promise it gives back.
std::string event_queue_script() {
    // The property is neither writable nor configurable and its value is frozen, so page code
    // cannot swap the entry points, and running this script twice in one page would throw.
    // Dispatcher and decoder are looked up at delivery, so they may be defined later than this
    // script; an event whose turn comes with no dispatcher is dropped without an error. Fetches
    // overlap: three of 50 ms each take about 50 ms together, not 150. The extra empty catch on
    // bytes stops a failed fetch from being reported as an unhandled rejection while its turn is
    // still to come.
    return fmt::format(R"JS((() => {{ {}
  let queue = Promise.resolve();
  const deliver = (name, payload) => {{
    const dispatch = window.__VANTORIX_DISPATCH__;
    if (typeof dispatch === 'function') dispatch(name, payload);
  }};
  // A payload read here: delivered with the marks the benchmark reads beside it.
  const deliverMarked = (name, payload, marks) => {{
    marks.dispatching = performance.now();
    deliver(name, payload);
    marks.handled = performance.now();
  }};
  const push = (name, step) => {{
    queue = queue.then(step).catch((e) => console.error(`[bridge] event ${{name}} not delivered: ${{e}}`));
  }};
  Object.defineProperty(window, '__VANTORIX_EVENT__', {{
    value: Object.freeze({{
      inline: (name, payload) => push(name, () => deliver(name, payload)),
      // A payload handed over as its JSON text: parsed here in its turn, in one short task with
      // no fetch (the bridge's decoder keeps the marks, as for a fetched one).
      text: (name, json) => push(name, () => {{
        const marks = {{ received: performance.now() }};
        const value = JSON.parse(json);
        marks.settled = performance.now();
        const decode = window.__VANTORIX_DECODE__;
        if (typeof decode === 'function') decode.last = marks;
        deliverMarked(name, value, marks);
      }}),
      // The payload's fetch starts at once, beside those of the events before it; only its
      // delivery waits for theirs.
      fetched: (name, path) => {{
        const bytes = fetch(path, {{ cache: 'no-store' }}).then((answer) => {{
          if (!answer.ok) throw new Error(`payload answered ${{answer.status}}`);
          return answer.arrayBuffer();
        }});
        bytes.catch(() => {{}}); // reported in its turn
        push(name, async () => {{
          // Read by the bridge's decoder: here at once when small, in its worker when large, never
          // in one long task here. Its marks are the benchmark's.
          const decode = window.__VANTORIX_DECODE__;
          const got = await bytes;
          const marks = {{ received: performance.now() }};
          const value = typeof decode === 'function' ? await decode(got, marks) : JSON.parse(new TextDecoder().decode(got));
          deliverMarked(name, value, marks);
        }});
      }},
    }}),
  }});
}})();)JS",
                       kOriginGuard);
}

// Pastes the payload into the script as a JavaScript literal: name tick and payload {"n":1} give
// window.__VANTORIX_EVENT__.inline("tick", {"n":1});. The engine reads the payload while parsing
// the script, so its cost grows with the payload and falls outside the queue. There is no origin
// guard in this text. Where event_queue_script stopped at its own guard or has not run, the object
// is undefined and the call throws without delivering anything.
std::string dispatch_script(std::string_view name, std::string_view payload_json) {
    std::string s;
    // The fixed parts add up to 39 characters, so 64 leaves room to spare and the string is
    // allocated once. Without the reservation a long payload could be copied again as the string
    // grows.
    s.reserve(payload_json.size() + name.size() + 64);
    s += "window.__VANTORIX_EVENT__.inline(\"";
    // The name stands between double quotes unescaped, so it must contain no quote, backslash or
    // line break.
    s += name;
    s += "\", ";
    // The text must be one complete JSON value. It stands outside quotes, so the page receives the
    // object, array or number itself and not a string. Malformed text makes the whole script fail
    // to parse; the queue is then never called and its error logging does not see the event.
    s += payload_json;
    s += ");";
    return s;
}

// This is the body of a function, not a complete script: name and text are free variables that the
// caller has to bind as arguments under exactly these names. Since both arrive as values, neither
// has to be quoted or escaped, and the engine does not parse the payload as program source. The
// text must be JSON, which the queue parses when the event's turn comes; a parse error is logged
// there and the following events still go out.
const char* const kTextDispatchBody = "window.__VANTORIX_EVENT__.text(name, text);";

// Carries only an address, so the script stays short however large the payload is. The page starts
// the fetch as soon as this runs, and the payload must therefore be available under path by then.
// An answer with an error status drops this event with a log line and lets the next ones through.
std::string fetch_dispatch_script(std::string_view name, std::string_view path) {
    // For name tick and path /p/7 this gives window.__VANTORIX_EVENT__.fetched("tick", "/p/7");.
    // Both go in unescaped, under the same limits as the name in dispatch_script.
    return fmt::format("window.__VANTORIX_EVENT__.fetched(\"{}\", \"{}\");", name, path);
}

}  // namespace vx::shell::gtk
