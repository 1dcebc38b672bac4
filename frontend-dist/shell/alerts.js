// Alerts: the 4 s scan over the live stores, `raiseAlert` (inbox, cool-downs, snooze, sounds,
// desktop notification), the Follow and port controls of the details cards, the geofence overlay
// and the alerts panel. Everything outside text (names, callsigns, destinations) goes in as text.
import {
  activeEmergencies, evaluateWatch, evaluateGeofence, nearestApproach, liveObjects, pushInbox, badgeText, takeCooldown, pruneCooldowns,
  readJson, loadRules, loadPrefs, zoneRule, placeRule, portKeyOf, shipLive,
} from './alertRules.js';
import { geodesicCircle } from '../core/geodesy.js';
import { sceneNowSeconds } from '../core/geodesy.js';
import { fmtAge } from '../core/units.js';
import { boxContains } from '../map/render.js';

export const KEYS = {
  rules: 'vantorix-alerts-rules-v1',
  inbox: 'vantorix-alerts-inbox-v1',
  observer: 'vantorix-alerts-observer-v1',
  prefs: 'vantorix-alerts-prefs-v1',
  hint: 'vantorix-alerts-hint-v1',
};
export const SCAN_MS = 4000;
export const ALARM_STOP_MS = 120000;
const HOUR = 3600000;

let ctx = null;
const st = {
  rules: [], inbox: [], observer: null, prefs: { os: true, loop: true, snoozeUntil: 0 },
  fired: new Map(), seenEmergencies: new Set(), soundedOnce: new Set(), watch: new Map(), geo: new Map(),
  firstScan: true, tab: 'emergencies', counter: 0, emergencies: [],
  // The last scan's list of the live objects, whose arrays the next scan fills anew.
  live: null,
};
export const alertState = st;
const el = (id) => ctx?.doc.getElementById(id);
const now = () => ctx?.now?.() ?? Date.now();
const write = (key, v) => {
  try {
    ctx.storage?.setItem(key, typeof v === 'string' ? v : JSON.stringify(v));
  } catch {
    /* storage refused: kept in memory */
  }
};
const saveRules = () => {
  write(KEYS.rules, st.rules);
  ctx.uiState.alertRules = st.rules;
};
const saveInbox = () => write(KEYS.inbox, st.inbox.slice(0, 200));
const savePrefs = () => write(KEYS.prefs, st.prefs);
const snoozed = () => now() < st.prefs.snoozeUntil;
const panelOpen = () => !!el('alerts-panel') && !el('alerts-panel').hidden;
const newId = () => `al_${now().toString(36)}_${(st.counter++).toString(36)}`;

// ---- sounds ---------------------------------------------------------------------------------

// The two alarm elements, one repeat state and the 2-minute stop timer. `makeAudio(src)` and the
// timers are injected so the rules can be tested without a browser.
export function createAlarmPlayer({ makeAudio, setTimer = setTimeout, clearTimer = clearTimeout, onRepeatChange = () => {} }) {
  const els = new Map();
  let repeating = null;
  let stopTimer = null;
  const audioFor = (src) => {
    if (!els.has(src)) {
      const a = makeAudio(src);
      a.preload = 'auto';
      a.volume = 0.75;
      els.set(src, a);
    }
    return els.get(src);
  };
  const silence = () => {
    for (const a of els.values()) {
      a.pause();
      a.currentTime = 0;
      a.loop = false;
    }
    repeating = null;
    clearTimer(stopTimer);
    stopTimer = null;
    onRepeatChange(false);
  };
  const armStop = () => {
    clearTimer(stopTimer);
    stopTimer = setTimer(silence, ALARM_STOP_MS);
  };
  // Returns true when a sound started.
  const play = (src, repeat) => {
    if (!repeat && repeating) return false;
    const a = audioFor(src);
    if (repeat && repeating === a) {
      armStop();
      return true;
    }
    for (const o of els.values()) {
      if (o === a) continue;
      o.pause();
      o.loop = false;
    }
    a.loop = repeat;
    a.currentTime = 0;
    try {
      Promise.resolve(a.play()).catch(() => {});
    } catch {
      /* refused playback is ignored */
    }
    if (repeat) {
      repeating = a;
      onRepeatChange(true);
      armStop();
    } else if (repeating) {
      repeating = null;
    }
    return true;
  };
  return { play, silence, isRepeating: () => !!repeating };
}

let player = null;
export function silenceAlarm() {
  player?.silence();
}

// ---- raising --------------------------------------------------------------------------------

const ICONS = { critical: '🚨', error: '🚨', warn: '⚠️' };
const TOAST_KIND = { critical: 'error', warn: 'warn', info: 'info', error: 'error' };

export function raiseAlert({ key = null, title, body = '', sev = 'warn', locate = null, ref = null, cooldownSec = 60, toast = true, loopable = true, soundOnce = null }) {
  if (!ctx) return undefined;
  const t = now();
  if (!takeCooldown(st.fired, key, cooldownSec, t)) return undefined;
  const entry = { id: newId(), ts: t, title: String(title ?? ''), body: String(body ?? ''), sev, locate, ref, read: false };
  pushInbox(st.inbox, entry);
  saveInbox();
  updateBadge();
  if (panelOpen() && st.tab === 'inbox') drawTab();
  if (snoozed()) {
    console.info('[alerts] snoozed:', entry.title);
    return entry;
  }
  const icon = ICONS[sev] ?? 'ℹ️';
  if (toast) ctx.toast(`${icon} ${entry.title}`, { type: TOAST_KIND[sev] ?? 'warn', duration: 7000 });
  if (ctx.settings.alarmEnabled !== false && !(soundOnce && st.soundedOnce.has(soundOnce))) {
    const src = ref?.domain === 'ship' ? 'ship_alarm.mp3' : 'alarm.mp3';
    if (player?.play(src, st.prefs.loop && loopable) && soundOnce) st.soundedOnce.add(soundOnce);
  }
  if (st.prefs.os && ctx.invoke && !ctx.hasFocus()) {
    Promise.resolve(ctx.invoke('notify', { title: entry.title, body: entry.body || icon })).catch(() => {});
  }
  const live = el('alerts-live');
  if (live) live.textContent = entry.body ? `${entry.title}. ${entry.body}` : entry.title;
  return entry;
}

// ---- the scan -------------------------------------------------------------------------------

const watchedIds = () => new Set(st.rules.filter((r) => r.type === 'watch' && r.enabled).map((r) => String(r.objId)));
function inView(lng, lat) {
  try {
    const b = ctx.map.getBounds();
    return boxContains(lng, lat, { west: b.getWest(), east: b.getEast(), south: b.getSouth(), north: b.getNorth() });
  } catch {
    return false;
  }
}

function emergencySound(em, watched) {
  if (em.domain === 'ship' && em.cls === 'vessel') return { loopable: false, soundOnce: `sh:${em.id}` };
  return { loopable: watched || inView(em.lng, em.lat), soundOnce: null };
}

export function scanAlerts() {
  if (!ctx) return;
  const { uiState } = ctx;
  const nowMs = now();
  const sceneS = sceneNowSeconds(uiState, nowMs);
  pruneCooldowns(st.fired, nowMs);
  const ems = activeEmergencies(uiState.aircraft, uiState.ships, sceneS);
  st.emergencies = ems;
  const watched = watchedIds();
  const activeKeys = new Set();
  for (const em of ems) {
    activeKeys.add(em.key);
    if (st.seenEmergencies.has(em.key)) continue;
    st.seenEmergencies.add(em.key);
    if (st.firstScan) continue;
    raiseAlert({
      key: em.key, sev: 'critical', cooldownSec: 300, title: `${em.domain === 'aircraft' ? 'Aircraft' : 'Ship'} emergency — ${em.label}`,
      body: em.description, locate: { lng: em.lng, lat: em.lat }, ref: { domain: em.domain, id: em.id },
      ...emergencySound(em, watched.has(String(em.id))),
    });
  }
  for (const k of [...st.seenEmergencies]) if (!activeKeys.has(k)) st.seenEmergencies.delete(k);
  st.firstScan = false;
  evaluateRules(nowMs, sceneS);
  if (panelOpen() && (st.tab === 'emergencies' || st.tab === 'rules')) drawTab();
  updateBadge();
}

function evaluateRules(nowMs, sceneS) {
  const { uiState } = ctx;
  const stores = { aircraft: uiState.aircraft, ships: uiState.ships, nowMs, sunlit: ctx.aircraftSunlit ?? (() => false) };
  for (const rule of st.rules) {
    if (rule.type !== 'watch' || !rule.enabled) continue;
    if (rule.domain === 'satellite') {
      ctx.evaluateSatellite?.(rule, st.watch, nowMs, raiseAlert);
      continue;
    }
    const { state, alerts } = evaluateWatch(rule, st.watch.get(rule.id), stores);
    if (state) st.watch.set(rule.id, state);
    for (const a of alerts) {
      if (a.emergencyOf) Object.assign(a, emergencySound({ domain: 'ship', id: a.emergencyOf.mmsi, cls: a.emergencyOf.cls }, true));
      delete a.emergencyOf;
      raiseAlert(a);
    }
  }
  // The geofences and close approaches walk one list of the live objects, read once per scan.
  let live = null;
  const objects = () => (live ??= st.live = liveObjects(uiState.aircraft, uiState.ships, sceneS, st.live));
  for (const rule of st.rules) {
    if (rule.type !== 'geofence' || !rule.enabled) continue;
    const prev = st.geo.get(rule.id);
    const { inside, alerts } = evaluateGeofence(rule, prev, { aircraft: uiState.aircraft, ships: uiState.ships, nowMs, nowS: sceneS, live: objects() });
    st.geo.set(rule.id, { inside, seeded: true });
    for (const a of alerts) raiseAlert(a);
  }
  for (const rule of st.rules) {
    if (rule.type !== 'watch' || rule.domain !== 'ship' || !rule.enabled || (rule.muteUntil && nowMs < rule.muteUntil)) continue;
    const own = uiState.ships.get(Number(rule.objId));
    if (!own || !Number.isFinite(own.lat) || !Number.isFinite(own.lon) || !shipLive(own, sceneS)) continue;
    const best = nearestApproach(own, uiState.ships, sceneS, objects());
    if (!best) continue;
    const other = String(best.other.name ?? '').trim() || `MMSI ${best.other.mmsi}`;
    raiseAlert({
      key: `cpa:${rule.objId}:${best.other.mmsi}`, sev: 'warn', cooldownSec: 300, title: `Close approach: ${rule.name} ↔ ${other}`,
      body: `CPA ${(best.distM / 1000).toFixed(2)} km in ~${Math.round(best.tS / 60)} min`, ref: { domain: 'ship', id: own.mmsi }, locate: { lng: own.lon, lat: own.lat },
    });
  }
}

// ---- locating -------------------------------------------------------------------------------

export function locateRef(ref) {
  if (!ref || !ctx) return;
  const { uiState, map } = ctx;
  const zoom = Math.max(map.getZoom(), 7);
  if (ref.domain === 'aircraft') {
    const ac = uiState.aircraft.get(String(ref.id));
    if (!ac) return ctx.toast('That aircraft is no longer being tracked', { type: 'info' });
    map.flyTo({ center: [ac.lon, ac.lat], zoom });
    Object.assign(uiState, { selectedAircraftId: ac.id, selectedShipMmsi: null, selectedSatId: null });
    ctx.openDetails('aircraft', ac);
  } else if (ref.domain === 'ship') {
    const sh = uiState.ships.get(Number(ref.id));
    if (!sh) return ctx.toast('That ship is no longer being tracked', { type: 'info' });
    map.flyTo({ center: [sh.lon, sh.lat], zoom });
    Object.assign(uiState, { selectedAircraftId: null, selectedShipMmsi: sh.mmsi, selectedSatId: null });
    ctx.openDetails('ships', sh);
  } else return;
  ctx.applyColorRules?.();
}

// ---- controls in the details cards -------------------------------------------------------------

function placeAfterHeading(btn) {
  const body = el('details-body');
  const h = body?.querySelector('h3');
  if (!h) return false;
  h.after(btn);
  return true;
}

const watchRuleOf = (domain, id) => st.rules.find((r) => r.type === 'watch' && r.domain === domain && String(r.objId) === String(id));

export function followControl(domain, id, name) {
  if (!ctx || id === undefined || id === null || id === '') return;
  el('details-body')?.querySelector('.details-follow')?.remove();
  const btn = ctx.doc.createElement('button');
  btn.type = 'button';
  const label = String(name ?? '').trim() || String(id);
  const draw = () => {
    const on = watchRuleOf(domain, id)?.enabled === true;
    btn.className = `details-follow${on ? ' following' : ''}`;
    btn.textContent = on ? '★ Following' : '☆ Follow';
    btn.title = on ? 'Stop following — remove from the alerts watchlist' : 'Follow — get alerts for this object (watchlist)';
  };
  btn.addEventListener('click', () => {
    const had = st.rules.filter((r) => r.type === 'watch' && r.domain === domain && String(r.objId) === String(id));
    if (had.length) {
      st.rules = st.rules.filter((r) => !had.includes(r));
      for (const r of had) st.watch.delete(r.id);
      saveRules();
      ctx.toast(`Unfollowed ${label}`, { type: 'info' });
    } else {
      st.rules.unshift({ id: newId(), type: 'watch', domain, objId: domain === 'ship' ? Number(id) : String(id), name: label, enabled: true, muteUntil: 0, created: now() });
      saveRules();
      ctx.toast(`Now following ${label}`, { type: 'success' });
    }
    draw();
    if (panelOpen() && st.tab === 'rules') drawTab();
    if (ctx.settings.isolateWatched === true) ctx.reapplyFilters?.();
  });
  draw();
  placeAfterHeading(btn);
}

const PLACE_TEXT = {
  port: {
    off: '🔔 Alert on ships here', on: '🔔 Ship alerts: on', tOff: 'Alert when ships arrive at or depart this port (within 5 km)', tOn: 'Remove the arrival/departure alert for this port',
    toastOn: (n) => `Port alert on — ${n} (ships within 5 km)`, toastOff: (n) => `Port alert off — ${n}`,
  },
  airport: {
    off: '🔔 Alert on aircraft here', on: '🔔 Aircraft alerts: on', tOff: 'Alert when aircraft arrive at or depart this airport (within 9 km)', tOn: 'Remove the arrival/departure alert for this airport',
    toastOn: (n) => `Airport alert on — ${n} (aircraft within 9 km)`, toastOff: (n) => `Airport alert off — ${n}`,
  },
};

export function portAlertControl(kind, name, lng, lat) {
  if (!ctx) return;
  el('details-body')?.querySelector('.details-portalert')?.remove();
  const key = portKeyOf(lng, lat);
  const t = PLACE_TEXT[kind];
  const btn = ctx.doc.createElement('button');
  btn.type = 'button';
  const find = () => st.rules.find((r) => r.type === 'geofence' && r.kind === kind && r.portKey === key);
  const draw = () => {
    const on = !!find();
    btn.className = `details-portalert${on ? ' on' : ''}`;
    btn.textContent = on ? t.on : t.off;
    btn.title = on ? t.tOn : t.tOff;
  };
  btn.addEventListener('click', () => {
    const r = find();
    if (r) {
      st.rules = st.rules.filter((x) => x !== r);
      st.geo.delete(r.id);
      saveRules();
      drawOverlay();
      ctx.toast(t.toastOff(name), { type: 'info' });
    } else {
      st.rules.unshift(placeRule(kind, name, lng, lat, { id: newId(), nowMs: now() }));
      saveRules();
      drawOverlay();
      ctx.toast(t.toastOn(name), { type: 'success' });
    }
    draw();
    if (panelOpen() && st.tab === 'rules') drawTab();
  });
  draw();
  placeAfterHeading(btn);
}

// The measure tool's shape as a zone rule.
export function saveGeofenceFromMeasure() {
  const shape = ctx.measureShape();
  if (!shape) return ctx.toast('Draw a circle or area on the map first', { type: 'info' });
  st.rules.unshift(zoneRule(shape, { id: newId(), nowMs: now() }));
  saveRules();
  drawOverlay();
  ctx.finishMeasure();
  ctx.toast('Geofence alert created', { type: 'success' });
  ctx.openPanel('alerts-panel');
  setTab('rules');
}

// ---- overlay --------------------------------------------------------------------------------

export function geofenceFeatures(rules) {
  const out = [];
  for (const r of rules) {
    if (r.type !== 'geofence') continue;
    let ring = null;
    if (r.shape === 'circle' && Array.isArray(r.center) && Number.isFinite(r.radiusM)) ring = geodesicCircle(r.center, r.radiusM);
    else if (r.shape === 'polygon' && Array.isArray(r.ring) && r.ring.length >= 3) ring = [...r.ring, r.ring[0]];
    if (ring) out.push({ type: 'Feature', geometry: { type: 'Polygon', coordinates: [ring] }, properties: { enabled: r.enabled ? 1 : 0 } });
  }
  return { type: 'FeatureCollection', features: out };
}

export function installOverlay() {
  const map = ctx?.map;
  if (!map?.getStyle?.()) return;
  try {
    if (!map.getSource('alert-geofences')) map.addSource('alert-geofences', { type: 'geojson', data: geofenceFeatures(st.rules) });
    if (!map.getLayer('alert-geofences-fill')) {
      map.addLayer({ id: 'alert-geofences-fill', type: 'fill', source: 'alert-geofences', paint: { 'fill-color': '#4ea1ff', 'fill-opacity': ['case', ['==', ['get', 'enabled'], 1], 0.08, 0.03] } });
    }
    if (!map.getLayer('alert-geofences-line')) {
      map.addLayer({
        id: 'alert-geofences-line', type: 'line', source: 'alert-geofences',
        paint: { 'line-color': '#4ea1ff', 'line-width': 1.5, 'line-dasharray': [2, 2], 'line-opacity': ['case', ['==', ['get', 'enabled'], 1], 0.9, 0.35] },
      });
    }
  } catch (e) {
    console.warn('[alerts] overlay failed:', e);
  }
}

function drawOverlay() {
  installOverlay();
  ctx.map.getSource('alert-geofences')?.setData(geofenceFeatures(st.rules));
}

// ---- panel ----------------------------------------------------------------------------------

function updateBadge() {
  const b = el('alerts-badge');
  if (!b) return;
  const t = badgeText(st.inbox);
  b.hidden = t === null;
  b.textContent = t ?? '0';
}

const TOOLBAR = {
  'al-os': () => [st.prefs.os, '🔔 Desktop', 'Desktop notifications on (when window unfocused) — click to turn off', '🔕 Desktop', 'Desktop notifications off — click to turn on'],
  'al-sound': () => [ctx.settings.alarmEnabled !== false, '🔊 Alarm', 'Alarm sound on — click to mute (also in Settings)', '🔇 Alarm', 'Alarm sound off — click to enable'],
  'al-loop': () => [st.prefs.loop, '🔁 Repeat', 'Alarm repeats until you press Silence — click for single-pass', '1️⃣ Once', 'Alarm plays once per alert — click to repeat until silenced'],
  'al-snooze': () => [snoozed(), '😴 Snoozed', 'All alerts snoozed — click to resume', '😴 Snooze 1h', 'Snooze all alert notifications for 1 hour (still logged to the inbox)'],
};

export function refreshAlertToolbar() {
  if (!ctx) return;
  for (const [id, f] of Object.entries(TOOLBAR)) {
    const b = el(id);
    if (!b) continue;
    const [on, onText, onTitle, offText, offTitle] = f();
    b.classList.toggle('on', on);
    b.textContent = on ? onText : offText;
    b.title = on ? onTitle : offTitle;
  }
}

function wireToolbar() {
  el('al-os')?.addEventListener('click', () => {
    st.prefs.os = !st.prefs.os;
    savePrefs();
    refreshAlertToolbar();
  });
  el('al-sound')?.addEventListener('click', () => {
    const on = ctx.settings.alarmEnabled === false;
    ctx.setSetting('alarmEnabled', on);
    if (on) player?.play('alarm.mp3', false);
    else silenceAlarm();
    refreshAlertToolbar();
  });
  el('al-loop')?.addEventListener('click', () => {
    st.prefs.loop = !st.prefs.loop;
    savePrefs();
    if (!st.prefs.loop) silenceAlarm();
    refreshAlertToolbar();
  });
  el('al-snooze')?.addEventListener('click', () => {
    if (snoozed()) {
      st.prefs.snoozeUntil = 0;
      ctx.toast('Alerts resumed', { type: 'info' });
    } else {
      st.prefs.snoozeUntil = now() + HOUR;
      ctx.toast('Alerts snoozed for 1 hour', { type: 'info' });
    }
    savePrefs();
    refreshAlertToolbar();
  });
}

function make(tag, cls, text) {
  const e = ctx.doc.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function emptyBlock(title, sub) {
  const b = make('div', 'alerts-empty');
  b.append(make('div', 'ae-title', title), make('div', 'ae-sub', sub));
  return b;
}
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export function setTab(tab) {
  st.tab = tab;
  for (const b of ctx.doc.querySelectorAll('#alerts-tabs [data-alerts-tab]')) b.classList.toggle('active', b.dataset.alertsTab === tab);
  for (const t of ['emergencies', 'inbox', 'rules']) {
    const body = el(`alerts-${t}`);
    if (body) body.hidden = t !== tab;
  }
  drawTab();
}

export function drawTab() {
  if (!ctx) return;
  if (st.tab === 'emergencies') drawEmergencies();
  else if (st.tab === 'inbox') drawInbox();
  else drawRules();
}

function drawEmergencies() {
  const box = el('alerts-emergencies');
  if (!box) return;
  box.replaceChildren();
  const ems = st.emergencies;
  if (!ems.length) {
    box.append(emptyBlock('No active emergencies', 'Aircraft squawking 7500 / 7600 / 7700 and ships broadcasting AIS-SART distress appear here in real time.'));
    return;
  }
  box.append(make('div', 'alerts-count', plural(ems.length, 'active emergency', 'active emergencies')));
  for (const em of ems) {
    const row = make('button', 'alert-row emerg');
    row.type = 'button';
    row.title = em.description;
    const main = make('span', 'ar-main');
    main.append(make('span', 'ar-title', em.label), make('span', 'ar-sub', em.description));
    row.append(make('span', 'ar-ico', em.domain === 'aircraft' ? '✈️' : '🚢'), main, make('span', 'ar-go', 'Locate →'));
    row.addEventListener('click', () => locateRef({ domain: em.domain, id: em.id }));
    box.append(row);
  }
}

function drawInbox() {
  const box = el('alerts-inbox');
  if (!box) return;
  box.replaceChildren();
  if (!st.inbox.length) {
    box.append(emptyBlock('No alerts yet', 'Emergency, watchlist and geofence alerts collect here. Click one to fly to it.'));
    return;
  }
  const unread = st.inbox.filter((e) => !e.read).length;
  const changed = () => {
    saveInbox();
    updateBadge();
    drawInbox();
  };
  const bar = make('div', 'alerts-inbox-bar');
  bar.append(make('span', 'inbox-count', plural(st.inbox.length, 'alert', 'alerts') + (unread ? ` · ${unread} unread` : '')));
  const link = (text, disabled, fn, danger = false) => {
    const b = make('button', `alerts-link${danger ? ' danger' : ''}`, text);
    b.type = 'button';
    b.disabled = disabled;
    b.addEventListener('click', fn);
    bar.append(b);
  };
  link('Mark all read', unread === 0, () => {
    for (const e of st.inbox) e.read = true;
    changed();
  });
  link('Mark all unread', unread === st.inbox.length, () => {
    for (const e of st.inbox) e.read = false;
    changed();
  });
  link('Clear all', false, async () => {
    if (await ctx.confirm('Clear all alerts from the inbox?', { okLabel: 'Clear', danger: true })) {
      st.inbox.length = 0;
      changed();
    }
  }, true);
  box.append(bar);
  for (const e of st.inbox) {
    const row = make('div', `alert-row inbox${e.read ? '' : ' unread'}${e.sev === 'critical' ? ' emerg' : ''}`);
    const main = make('button', 'ar-mainbtn');
    main.type = 'button';
    main.title = 'Locate';
    const age = fmtAge(e.ts, now());
    main.append(make('span', 'ar-title', e.title), make('span', 'ar-sub', e.body ? `${e.body} · ${age}` : age));
    main.addEventListener('click', () => {
      e.read = true;
      changed();
      if (e.ref) locateRef(e.ref);
      else if (e.locate) ctx.map.flyTo({ center: [e.locate.lng, e.locate.lat], zoom: Math.max(ctx.map.getZoom(), 6) });
    });
    const toggle = make('button', 'ar-act', e.read ? '◌' : '✓');
    toggle.type = 'button';
    toggle.title = e.read ? 'Mark as unread' : 'Mark as read';
    toggle.addEventListener('click', () => {
      e.read = !e.read;
      changed();
    });
    const dismiss = make('button', 'ar-act danger', '✕');
    dismiss.type = 'button';
    dismiss.title = 'Dismiss this alert';
    dismiss.addEventListener('click', () => {
      st.inbox = st.inbox.filter((x) => x !== e);
      changed();
    });
    row.append(make('span', 'ar-dot'), main, toggle, dismiss);
    box.append(row);
  }
}

function cardButton(text, title, fn) {
  const b = make('button', 'wc-btn', text);
  b.type = 'button';
  b.title = title;
  b.setAttribute('aria-label', title);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    fn();
    saveRules();
    drawRules();
  });
  return b;
}

function zoomToRule(r) {
  let box;
  if (r.shape === 'circle' && Array.isArray(r.center)) {
    const dy = r.radiusM / 111000;
    const dx = r.radiusM / (111000 * Math.cos((r.center[1] * Math.PI) / 180));
    box = [[r.center[0] - dx, r.center[1] - dy], [r.center[0] + dx, r.center[1] + dy]];
  } else if (Array.isArray(r.ring) && r.ring.length) {
    const xs = r.ring.map((p) => p[0]);
    const ys = r.ring.map((p) => p[1]);
    box = [[Math.min(...xs), Math.min(...ys)], [Math.max(...xs), Math.max(...ys)]];
  }
  if (box) ctx.map.fitBounds(box, { padding: 60, duration: 600 });
}

function drawRules() {
  const box = el('alerts-rules');
  if (!box) return;
  box.replaceChildren();
  if (!st.rules.length) {
    box.append(emptyBlock('No alert rules yet', 'Follow an object (☆ on its details) · draw a region with 📏 then “Save as geofence” · or open a seaport → “Alert on ships here” / an airport → “Alert on aircraft here”.'));
    return;
  }
  const nowMs = now();
  if (st.rules.some((r) => r.type === 'watch' && r.domain === 'satellite')) {
    const obs = observer();
    const line = make('div', 'alerts-observer', `🛰 Pass observer: ${obs.lat.toFixed(1)}, ${obs.lng.toFixed(1)}${st.observer ? '' : ' (map centre)'} · `);
    const set = make('button', 'alerts-link', 'set to map centre');
    set.type = 'button';
    set.addEventListener('click', () => {
      const c = ctx.map.getCenter();
      st.observer = { lng: c.lng, lat: c.lat };
      write(KEYS.observer, st.observer);
      for (const w of st.watch.values()) {
        if ('nextPass' in w) {
          w.nextPass = null;
          w.passComputedAt = 0;
        }
      }
      drawRules();
      ctx.toast('Pass-observer location set', { type: 'success' });
    });
    line.append(set);
    box.append(line);
  }
  const geos = st.rules.filter((r) => r.type === 'geofence');
  const watches = st.rules.filter((r) => r.type === 'watch');
  const muteBtn = (r) => (r.muteUntil && nowMs < r.muteUntil
    ? cardButton('🔕', 'Un-mute', () => { r.muteUntil = 0; })
    : cardButton('🔔', 'Mute 1 hour', () => { r.muteUntil = now() + HOUR; }));
  if (geos.length) box.append(make('div', 'alerts-count', plural(geos.length, 'geofence', 'geofences')));
  for (const r of geos) {
    const card = make('div', `watch-card geo${r.enabled ? '' : ' disabled'}`);
    const main = make('div', 'wc-main');
    const n = st.geo.get(r.id)?.inside?.size ?? 0;
    const icons = [r.domains?.aircraft ? '✈️' : '', r.domains?.ships ? '🚢' : ''].join('') || '—';
    const status = !r.enabled ? 'paused' : r.muteUntil && nowMs < r.muteUntil ? 'muted' : `${n} inside · ${icons} · ${r.direction ?? 'both'}`;
    main.append(make('div', 'wc-name', r.name), make('div', `wc-status${r.enabled && n > 0 ? ' live' : ''}`, status));
    const ctrls = make('div', 'wc-ctrls');
    ctrls.append(
      cardButton('📍', 'Zoom to region', () => zoomToRule(r)),
      cardButton('↔', `Direction: ${r.direction ?? 'both'} — click to change`, () => {
        r.direction = { both: 'enter', enter: 'leave', leave: 'both' }[r.direction ?? 'both'] ?? 'both';
      }),
      muteBtn(r),
      r.enabled ? cardButton('⏸', 'Pause', () => { r.enabled = false; drawOverlay(); }) : cardButton('▶', 'Resume', () => { r.enabled = true; st.geo.delete(r.id); drawOverlay(); }),
      cardButton('🗑', 'Remove', () => {
        st.rules = st.rules.filter((x) => x !== r);
        st.geo.delete(r.id);
        drawOverlay();
      }),
    );
    card.append(make('span', 'wc-ico', r.kind === 'port' ? '⚓' : r.kind === 'airport' ? '🛫' : '⬡'), main, ctrls);
    box.append(card);
  }
  if (watches.length) box.append(make('div', 'alerts-count', plural(watches.length, 'watched object', 'watched objects')));
  for (const r of watches) {
    const w = st.watch.get(r.id);
    const card = make('div', `watch-card${r.enabled ? '' : ' disabled'}`);
    const main = make('div', 'wc-main');
    let status;
    let live = false;
    if (!r.enabled) status = 'paused';
    else if (r.muteUntil && nowMs < r.muteUntil) status = 'muted';
    else if (w?.present) {
      status = '● tracking';
      live = true;
    } else if (w?.lastPresentTs) status = `not in view · seen ${fmtAge(w.lastPresentTs, nowMs)}`;
    else status = 'not in view';
    main.append(make('div', 'wc-name', r.name), make('div', `wc-status${live ? ' live' : ''}`, status));
    const ctrls = make('div', 'wc-ctrls');
    ctrls.append(
      cardButton('📍', 'Locate', () => locateRef({ domain: r.domain, id: r.objId })),
      muteBtn(r),
      r.enabled ? cardButton('⏸', 'Pause', () => { r.enabled = false; }) : cardButton('▶', 'Resume', () => { r.enabled = true; st.watch.delete(r.id); }),
      cardButton('🗑', 'Remove', () => {
        st.rules = st.rules.filter((x) => x !== r);
        st.watch.delete(r.id);
      }),
    );
    card.append(make('span', 'wc-ico', r.domain === 'aircraft' ? '✈️' : r.domain === 'ship' ? '🚢' : '🛰️'), main, ctrls);
    box.append(card);
  }
}

export function observer() {
  if (st.observer) return st.observer;
  const c = ctx.map.getCenter();
  return { lng: c.lng, lat: c.lat };
}

// ---- start-up -------------------------------------------------------------------------------

// ctx: {doc, win, storage, map, uiState, settings, invoke, toast, confirm, setSetting, openPanel,
// openDetails(domain, record), applyColorRules, reapplyFilters, measureShape, finishMeasure,
// hasFocus, onboardingShowing, evaluateSatellite, aircraftSunlit, makeAudio, now}
export function installAlerts(c) {
  ctx = c;
  const loaded = loadRules(c.storage, KEYS.rules);
  st.rules = loaded.rules;
  if (loaded.dropped) write(KEYS.rules, st.rules);
  c.uiState.alertRules = st.rules;
  const inbox = readJson(c.storage, KEYS.inbox, []);
  st.inbox = Array.isArray(inbox) ? inbox.filter((e) => e && typeof e === 'object').slice(0, 200) : [];
  const obs = readJson(c.storage, KEYS.observer, null);
  st.observer = obs && Number.isFinite(obs.lat) && Number.isFinite(obs.lng) ? { lng: obs.lng, lat: obs.lat } : null;
  st.prefs = loadPrefs(c.storage, KEYS.prefs);
  if (!el('alarm-silence-btn')) {
    const b = c.doc.createElement('button');
    b.id = 'alarm-silence-btn';
    b.className = 'alarm-silence-btn';
    b.type = 'button';
    b.hidden = true;
    b.textContent = '🔕 Silence alarm';
    c.map.getContainer().append(b);
  }
  player = createAlarmPlayer({
    makeAudio: c.makeAudio ?? ((src) => new c.win.Audio(src)),
    onRepeatChange: (on) => {
      const b = el('alarm-silence-btn');
      if (b) {
        b.hidden = !on;
        b.classList.toggle('show', on);
      }
    },
  });
  updateBadge();
  el('alerts-btn')?.addEventListener('click', () => {
    if (panelOpen()) setTab(st.tab);
  });
  for (const b of c.doc.querySelectorAll('#alerts-tabs [data-alerts-tab]')) b.addEventListener('click', () => setTab(b.dataset.alertsTab));
  wireToolbar();
  refreshAlertToolbar();
  el('measure-save-alert')?.addEventListener('click', () => saveGeofenceFromMeasure());
  el('alarm-silence-btn')?.addEventListener('click', () => silenceAlarm());
  setTimeout(() => {
    try {
      if (c.storage?.getItem(KEYS.hint)) return;
      if (c.onboardingShowing?.()) return;
      c.toast('🔔 New — Alerts: follow aircraft/ships/satellites and get notified. Open the bell, top-right.', { type: 'info', duration: 9000 });
      c.storage?.setItem(KEYS.hint, '1');
    } catch {
      /* the hint is never worth an error */
    }
  }, 6000);
  c.map.on('style.load', () => drawOverlay());
  if (c.map.isStyleLoaded?.()) drawOverlay();
  scanAlerts();
  setInterval(() => {
    try {
      scanAlerts();
    } catch (e) {
      console.warn('[alerts] scan failed:', e);
    }
  }, SCAN_MS);
}
