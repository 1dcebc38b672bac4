// The status card, the data-health panel, the memory guard, the periodic auto-reload and the
// legend. The row builders and the guard's decisions are pure; the DOM parts only place text.
import { renderCap } from '../map/render.js';
import { LAST_SEEN_WINDOWS } from '../core/state.js';
import { SCHEMA_BY_KEY } from '../core/settings.js';
import { SHIP_TYPE_COLORS } from '../shipTypes.js';
import { AIRCRAFT_CATEGORY_COLORS, SATELLITE_CATEGORY_COLORS } from '../typeCats.js';
import { fmtSpeedKnots } from '../core/units.js';

export const STATUS_ROWS = [
  { domain: 'aircraft', icon: '✈', label: 'Aircraft' },
  { domain: 'ships', icon: '🚢', label: 'Ships' },
  { domain: 'satellites', icon: '🛰', label: 'Satellites' },
  { domain: 'ground', icon: '🚇', label: 'Transit' },
  { domain: 'cameras', icon: '📷', label: 'Cameras' },
  { domain: 'airports', icon: '🛫', label: 'Airports' },
  { domain: 'seaports', icon: '⚓', label: 'Seaports' },
];
const CAP_DOMAIN = { aircraft: 'aircraft', ships: 'ships', satellites: 'satellites', ground: 'transit', cameras: 'cameras' };
const CAP_KEY = { aircraft: 'maxAircraft', ships: 'maxShips', satellites: 'maxSatellites', ground: 'maxGround', cameras: 'maxCameras' };

// Takes the totals of one report into the page's last totals; zero counts keep the old ones.
export function takeTotals(uiState, report) {
  for (const d of ['aircraft', 'ships']) {
    const r = report?.[d];
    if (r?.count > 0) uiState.lastTotals[d] = r.count;
    if (r?.liveCount > 0) uiState.lastTotalsLive[d] = r.liveCount;
  }
  if (report?.satellites?.count > 0) uiState.lastTotals.satellites = report.satellites.count;
  const ground = report?.transit ?? report?.ground;
  if (ground?.count > 0) uiState.lastTotals.ground = ground.count;
  if (uiState.cameras?.size > 0) uiState.lastTotals.cameras = uiState.cameras.size;
}

// One row per layer. `ctx`: {settings, uiState, report, isOn(domain), windowMs(domain),
// filterActive(domain), transitFiltered, locale}.
export function statusRows(ctx) {
  const { settings, uiState, report, locale } = ctx;
  const rows = [];
  for (const r of STATUS_ROWS) {
    const d = r.domain;
    const on = ctx.isOn(d);
    const row = { icon: r.icon, label: r.label, value: '0', title: '', dimmed: !on, emphasised: false };
    if (on) {
      let n;
      if (d === 'aircraft' || d === 'ships') {
        n = ctx.windowMs(d) > 0 ? uiState.lastTotals[d] : uiState.lastTotalsLive[d];
        if (ctx.filterActive(d)) n = uiState.matchingTotals[d];
      } else if (d === 'satellites') {
        n = ctx.filterActive(d) ? uiState.matchingTotals.satellites : uiState.lastTotals.satellites;
      } else if (d === 'ground') {
        n = ctx.transitFiltered ? uiState.matchingTotals.ground : uiState.lastTotals.ground;
      } else if (d === 'cameras') {
        n = uiState.cameras?.size ?? 0;
      } else {
        n = uiState.lastTotals[d];
      }
      n = n || 0;
      const v = uiState.visibleCounts[d] || 0;
      let value = n > 0 ? `${v}/${n}` : `${v}`;
      const cap = CAP_DOMAIN[d] ? renderCap(settings, CAP_DOMAIN[d]) : null;
      if (cap !== null && n > cap) {
        value += ' ⤒';
        const label = SCHEMA_BY_KEY.get(CAP_KEY[d])?.label ?? `Max ${r.label.toLowerCase()} rendered`;
        const f = (x) => Number(x).toLocaleString(locale);
        row.title = `Showing ${f(v)} of ${f(n)} — capped at ${f(cap)} because your "${label}" setting is ${f(settings[CAP_KEY[d]])}.`;
      }
      if (d === 'aircraft' && report?.aircraft?.rateLimited) value += ' (OS ltd)';
      if (d === 'ships' && report?.ships?.enabled && !report?.ships?.connected) value += ' (conn…)';
      const tr = report?.transit ?? report?.ground;
      if (d === 'ground' && tr?.enabled && (Number.isFinite(tr.feedsOk) || Number.isFinite(tr.feedsFailed))) {
        value += ` [${tr.feedsOk ?? 0}/${(tr.feedsOk ?? 0) + (tr.feedsFailed ?? 0)}]`;
      }
      row.value = value;
    }
    rows.push(row);
  }
  const emergencies = (uiState.emergencyCounts.aircraft || 0) + (uiState.emergencyCounts.ships || 0);
  if (emergencies > 0) rows.push({ icon: '🚨', label: 'Emergencies', value: String(emergencies), title: '', dimmed: false, emphasised: true });
  return rows;
}

export function memoryGauge(mem) {
  if (!mem) return '';
  const p = mem.used / mem.limit;
  const icon = p > 0.85 ? '⚠️' : p > 0.65 ? '🔥' : '🧠';
  return `${icon} ${Math.round(mem.used / 1048576)}MB (${Math.round(p * 100)}%)`;
}

export function relativeTime(t) {
  let s = Number(t);
  if (!Number.isFinite(s) || s <= 0) return 'never';
  if (s > 1e12) s /= 1000;
  const age = Date.now() / 1000 - s;
  if (age < 0) return 'just now';
  if (age < 60) return `${Math.round(age)}s ago`;
  if (age < 3600) return `${Math.round(age / 60)} min ago`;
  if (age < 86400) return `${Math.round(age / 3600)} h ago`;
  return `${Math.round(age / 86400)} d ago`;
}

// Toasts once per condition: tracks what was last shown.
export function statusToasts(report, seen) {
  const out = [];
  const blocked = report?.satellites?.blocked === true || report?.satellites?.state === 'blocked';
  if (blocked && !seen.blocked) out.push(['🛰 CelesTrak is blocking your IP, so satellites are limited. Fixes: refresh your IP (restart modem / ask your ISP), use a VPN or mobile hotspot, or add a free Space-Track account in Settings → API Keys. (Details in Data Health.)', { type: 'warn', duration: 11000 }]);
  seen.blocked = blocked;
  const pe = report?.aircraft?.premiumLastError || '';
  if (pe && pe !== seen.premium) out.push([`🛰 Premium coverage failed: ${pe} — check the key under Settings → API Keys. (Details in Data Health.)`, { type: 'warn', duration: 11000 }]);
  seen.premium = pe;
  const ov = report?.aircraft?.trackedOverflow || '';
  if (ov && ov !== seen.overflow) out.push([`⏺ Recording ${ov} aircraft with the Aircraft layer off — only the 8 oldest are being updated. Turn the Aircraft layer on to capture all of them.`, { type: 'warn', duration: 11000 }]);
  seen.overflow = ov;
  return out;
}

// ---- memory guard ---------------------------------------------------------------------------

// One decision per poll. `g` is the guard's own memory (critical start, toast times), changed
// in place; the result lists what to do.
export function memoryGuardStep(g, mem, { nowMs, trailsOn, recording }) {
  const acts = { toast: false, detailsCard: false, shedTrails: null, reload: false, logs: [] };
  if (!mem || !(mem.limit > 0)) return acts;
  const p = mem.used / mem.limit;
  const pct = Math.round(p * 100);
  let reloaded = false;
  let shed = false;
  if (p > 0.92) {
    if (g.criticalSince === undefined || g.criticalSince === null) g.criticalSince = nowMs;
    if (!(nowMs - (g.lastToastAt ?? -Infinity) < 60000)) {
      g.lastToastAt = nowMs;
      acts.toast = true;
      acts.logs.push(`[memory] critical (${pct} %) — user notified`);
    }
    if (trailsOn) {
      acts.shedTrails = '[memory] critical — shed trails instead of reloading';
      shed = true;
    } else if (recording) {
      acts.logs.push('[memory] critical, but a recording is running — not reloading');
    } else if (nowMs - g.criticalSince >= 90000) {
      acts.logs.push(`[memory] critical (${pct} %) for ${Math.round((nowMs - g.criticalSince) / 1000)} s, reloading to avoid OOM crash`);
      acts.reload = true;
      reloaded = true;
    }
  }
  if (!reloaded) {
    if (p > 0.85 && trailsOn && !shed) acts.shedTrails = '[memory] high pressure — auto-disabled trails';
    if (p > 0.75 && !(nowMs - (g.lastCardAt ?? -Infinity) < 60000)) {
      g.lastCardAt = nowMs;
      acts.detailsCard = true;
    }
  }
  return acts;
}

export function memoryToastText(mem) {
  const p = Math.round((mem.used / mem.limit) * 100);
  return `Memory is high (${Math.round(mem.used / 1048576)} MB, ${p} %). To prevent slowdowns: lower the object caps in Settings → Display, turn off unused layers, or reduce the last-seen history windows.`;
}

export function memoryCardRows(mem) {
  return [
    ['Used', `${Math.round(mem.used / 1048576)} MB`],
    ['Limit', `${Math.round(mem.limit / 1048576)} MB`],
    ['Usage', `${Math.round((mem.used / mem.limit) * 100)}%`],
    ['Auto-action at 85%', 'Trails will be auto-disabled'],
    ['Auto-action at 92%', 'Page will auto-reload (avoids OOM error screen)'],
    ['Manual fix', 'Open ⚙ Settings and lower Max aircraft / ships / satellites'],
  ];
}

// ---- auto-reload ----------------------------------------------------------------------------

export const RELOAD_FLAG = 'vantorix-autoreload-fired-v1';
export const RELOAD_TOAST = 'Reloaded to keep memory fresh. Change or turn this off in Settings → Display → Auto-reload.';

export function createAutoReload({ getMinutes, isRecording, reload, session = globalThis.sessionStorage, setTimer = setTimeout, clearTimer = clearTimeout, log = console }) {
  let timer = null;
  const fire = (n) => {
    try {
      session?.setItem(RELOAD_FLAG, '1');
    } catch {
      /* the page still reloads, without the toast afterwards */
    }
    log.info(`[stability] scheduled auto-reload after ${n} min`);
    reload();
  };
  const check = (n, deferred) => {
    if (isRecording()) {
      log.info(deferred ? '[stability] auto-reload still deferred — recording continues' : '[stability] auto-reload deferred 10 min — a recording is running');
      timer = setTimer(() => check(n, true), 10 * 60000);
      return;
    }
    fire(n);
  };
  return {
    restart() {
      clearTimer(timer);
      timer = null;
      const n = Number(getMinutes()) || 0;
      if (n <= 0) {
        log.info('[stability] auto-reload disabled');
        return;
      }
      timer = setTimer(() => check(n, false), n * 60000);
      log.info(`[stability] next auto-reload in ${n} min`);
    },
  };
}

// Whether this page follows a flagged reload (the flag is taken away).
export function takeReloadFlag(session = globalThis.sessionStorage) {
  try {
    if (session?.getItem(RELOAD_FLAG) === '1') {
      session.removeItem(RELOAD_FLAG);
      return true;
    }
  } catch {
    /* not read */
  }
  return false;
}

// ---- legend ---------------------------------------------------------------------------------

export const LEGEND_KEY = 'vantorix-legend-collapsed';

export function windowShort(ms) {
  const w = LAST_SEEN_WINDOWS.find((x) => x.ms === ms);
  if (w) return w.short;
  return relativeTime(Date.now() / 1000 - ms / 1000).replace(/ ago$/, '');
}

// The legend's sections: [{title, cls, dots, rows: [[colour, label]]}].
export function legendSections({ settings, isOn, windowMs, trailsOn }) {
  const out = [];
  const shipWin = windowMs('ships');
  if (settings.shipColorMode === 'type') {
    const c = SHIP_TYPE_COLORS;
    out.push({ title: 'Ships by type', rows: [
      [c.cargo, 'Cargo'], [c.tanker, 'Tanker'], [c.passenger, 'Passenger'], [c.yacht, 'Yacht / Sailing'], [c.fishing, 'Fishing'],
      [c.military, 'Military'], [c.tug, 'Tug'], [c.hsc, 'High-speed craft'], [c.service, 'Service / Pilot'], [c.towing, 'Towing'], [c.other, 'Other / Unknown'],
    ] });
  } else {
    out.push({ title: 'Ships by status', rows: [['#6fe6a3', 'Moving'], ['#ff6b6b', 'Stopped']] });
  }
  if (shipWin > 0) out.at(-1).rows.push(['#5f6673', `Offline (no report > 30 min · last ${windowShort(shipWin)})`]);
  if (trailsOn) {
    const kn = (v) => fmtSpeedKnots(v, settings);
    out.push({ title: 'Ship trail by speed', rows: [
      ['#cc0000', `≤${kn(2)} (near-stop)`], ['#ff7733', `~${kn(3)} (manoeuvre)`], ['#ffd54e', `~${kn(8)} (slow)`],
      ['#7ada8e', `~${kn(15)} (normal)`], ['#22dd44', `${kn(25)}+ (fast)`],
    ] });
  }
  if (settings.aircraftColorMode === 'category') {
    const c = AIRCRAFT_CATEGORY_COLORS;
    out.push({ title: 'Aircraft by category', rows: [[c.commercial, 'Commercial'], [c.cargo, 'Cargo'], [c.military, 'Military'], [c.private, 'Private'], [c.other, 'Other / unknown']] });
  } else {
    out.push({ title: 'Aircraft by status', rows: [['#4ea1ff', 'Flying'], ['#ff6b6b', 'On ground (reporting)']] });
  }
  const acWin = windowMs('aircraft');
  if (acWin > 0) out.at(-1).rows.push(['#5f6673', `Signal lost (no report > 2 min · last ${windowShort(acWin)})`]);
  if (settings.satelliteColorMode === 'category') {
    const c = SATELLITE_CATEGORY_COLORS;
    out.push({ title: 'Satellites by category', dots: true, rows: [
      [c.comms, 'Communications'], [c.nav, 'Navigation'], [c.weather, 'Weather'], [c.science, 'Science'],
      [c.station, 'Space station'], [c.amateur, 'Amateur'], [c.military, 'Military'], [c.other, 'Other'],
    ] });
  } else {
    out.push({ title: 'Satellites', dots: true, rows: [['#ffb84e', 'Satellite']] });
  }
  out.push(settings.groundColorMode === 'status'
    ? { title: 'Transit by status', rows: [['#6fe6a3', 'Moving'], ['#ff6b6b', 'Stopped'], ['#5f6673', 'Stale (no report > 5 min)']] }
    : { title: 'Transit by mode', rows: [['#22c55e', 'Subway / metro'], ['#f97316', 'Bus'], ['#5f6673', 'Stale (no report > 5 min)']] });
  if (settings.radiosondes === true) {
    out.push({ title: 'Weather balloons', dots: true, rows: [['#ffffff', 'Ascending'], ['#9fb0c8', 'Descending (burst)'], ['#6f8099', 'Drifting / landed']] });
  }
  if (isOn('cameras')) {
    const rows = [];
    if (settings.showYouTubeCams !== false) rows.push(['#22d3ee', 'Curated live stream']);
    if (settings.showCommunityCams !== false) rows.push(['#a78bfa', 'Community (user-posted)']);
    if (settings.showRoadCamsVideo) rows.push(['#f59e0b', 'Road cam — live video']);
    if (settings.showRoadCamsStill) rows.push(['#94a3b8', 'Road cam — still image']);
    if (settings.showRoadCamsOffline && (settings.showRoadCamsVideo || settings.showRoadCamsStill)) rows.push(['#7f5563', 'Road cam — offline']);
    out.push({ title: 'Cameras', dots: true, rows });
  }
  out.push({ title: 'Selection', cls: 'selection', dots: true, rows: [['#ff3fb5', 'Selected (any object)']] });
  return out;
}

export function renderLegend(doc, sections) {
  const body = doc.getElementById('legend-body');
  if (!body) return;
  body.replaceChildren();
  for (const s of sections) {
    const sec = doc.createElement('div');
    sec.className = `legend-section${s.cls ? ` ${s.cls}` : ''}`;
    const t = doc.createElement('div');
    t.className = 'legend-section-title';
    t.textContent = s.title;
    sec.appendChild(t);
    for (const [colour, label] of s.rows) {
      const row = doc.createElement('div');
      row.className = 'legend-row';
      const sw = doc.createElement('span');
      sw.className = s.dots ? 'legend-swatch dot' : 'legend-swatch';
      sw.style.background = colour;
      const l = doc.createElement('span');
      l.className = 'legend-label';
      l.textContent = label;
      row.append(sw, l);
      sec.appendChild(row);
    }
    body.appendChild(sec);
  }
}

export function wireLegendToggle(doc, storage = globalThis.localStorage) {
  const legend = doc.getElementById('legend');
  const btn = doc.getElementById('legend-toggle');
  if (!legend || !btn) return;
  let collapsed = false;
  try {
    collapsed = storage?.getItem(LEGEND_KEY) === '1';
  } catch {
    /* expanded */
  }
  const show = () => {
    legend.classList.toggle('collapsed', collapsed);
    btn.textContent = collapsed ? '+' : '−';
  };
  show();
  btn.addEventListener('click', () => {
    collapsed = !collapsed;
    show();
    try {
      storage?.setItem(LEGEND_KEY, collapsed ? '1' : '0');
    } catch {
      /* not kept */
    }
  });
}

// ---- health panel ---------------------------------------------------------------------------

const AGGREGATORS = 'adsb.lol + adsb.fi + airplanes.live';
const SAT_SOURCES = { celestrak: 'CelesTrak', spacetrack: 'Space-Track', tlemirror: 'backup source', cache: 'cached', seed: 'bundled seed', blocked: 'CelesTrak (blocked)' };

// Seven rows of {dot, name, state, detail: [{text, error}]}.
// The epoch of a held satellite's element set (Unix ms): line 1's "YYDDD.DDDDDDDD" field, else
// the parsed record's Julian epoch; null when neither is there.
export function tleEpochMs(sat) {
  const m = /^(\d{2})(\d{3}\.\d+)$/.exec(String(sat?.l1 ?? '').slice(18, 32).trim());
  if (m) {
    const yy = Number(m[1]);
    return Date.UTC(yy < 57 ? 2000 + yy : 1900 + yy, 0, 1) + (Number(m[2]) - 1) * 86400000;
  }
  const jd = sat?.rec?.jdsatepoch;
  return Number.isFinite(jd) ? (jd + (sat.rec.jdsatepochF || 0) - 2440587.5) * 86400000 : null;
}

// The median element age in days over a sample of the held satellites (every k-th, k = max(1,
// floor(count / 200))); null without satellites.
export function medianTleAgeDays(sats, nowMs = Date.now()) {
  const list = Array.isArray(sats) ? sats : [];
  const k = Math.max(1, Math.floor(list.length / 200));
  const ages = [];
  for (let i = 0; i < list.length; i += k) {
    const e = tleEpochMs(list[i]);
    if (e !== null) ages.push((nowMs - e) / 86400000);
  }
  if (ages.length === 0) return null;
  ages.sort((x, y) => x - y);
  return ages[Math.floor(ages.length / 2)];
}

export function healthRows({ report, isOn, mem, weatherOn, weatherProvider, cameraHealth, session, nowS = Date.now() / 1000, medianTleDays = null, formatElapsed = (s) => `${s}s` }) {
  const age = relativeTime;
  const seg = (text, error = false) => ({ text: String(text), error });
  const rows = [];
  const ac = report?.aircraft ?? {};
  {
    let dot; let state;
    if (!isOn('aircraft') && ac.trackedOverflow) [dot, state] = ['warn', 'off · recordings starved'];
    else if (!isOn('aircraft')) [dot, state] = ['off', 'off'];
    else if (ac.rateLimited) [dot, state] = ['warn', 'rate-limited'];
    else if (ac.lastError) [dot, state] = ['warn', 'error'];
    else if (ac.lastFetchAt && nowS - ac.lastFetchAt / (ac.lastFetchAt > 1e12 ? 1000 : 1) > 30) [dot, state] = ['warn', 'stale'];
    else if (ac.premiumLastError) [dot, state] = ['warn', 'premium error'];
    else if (ac.ok) [dot, state] = ['ok', 'live'];
    else [dot, state] = ['down', 'down'];
    const d = [seg(`${ac.count ?? 0} aircraft · OpenSky + ${AGGREGATORS}`)];
    if (ac.authMode) d.push(seg(`OpenSky ${ac.authMode}${ac.rateLimited ? ' (rate-limited)' : ''}`));
    d.push(seg(`updated ${age(ac.lastFetchAt)}`));
    if (ac.lastError) d.push(seg(ac.lastError, true));
    if (ac.trackedOverflow) d.push(seg(`⏺ ${ac.trackedOverflow} aircraft recordings, layer off — only the 8 oldest are being updated`));
    if (ac.premiumLastError) d.push(seg(`premium: ${ac.premiumLastError}`, true));
    rows.push({ dot, name: '✈ Aircraft', state, detail: d });
  }
  const sh = report?.ships ?? {};
  {
    const lastMsgS = sh.lastMessageAt ? sh.lastMessageAt / (sh.lastMessageAt > 1e12 ? 1000 : 1) : 0;
    let dot; let state;
    if (!isOn('ships')) [dot, state] = ['off', 'off'];
    else if (!sh.connected) [dot, state] = ['down', 'disconnected'];
    else if (lastMsgS && nowS - lastMsgS > 60) [dot, state] = ['warn', 'stale'];
    else [dot, state] = ['ok', 'live'];
    const connS = sh.connectedAt ? sh.connectedAt / (sh.connectedAt > 1e12 ? 1000 : 1) : 0;
    const silent = sh.connected && ((connS && nowS - connS > 60 && !(sh.messagesThisConnection > 0)) || (lastMsgS && nowS - lastMsgS > 60));
    if (silent) [dot, state] = ['warn', 'connected but silent'];
    if (sh.droppedMessages > 0 && dot === 'ok') [dot, state] = ['warn', 'shedding'];
    const d = [seg(`${sh.count ?? 0} ships · AISStream`), seg(sh.connected ? 'socket connected' : 'socket down')];
    d.push(seg(sh.messagesReceived > 0 ? `${sh.messagesReceived} msgs · last ${age(sh.lastMessageAt)}` : 'no messages received yet'));
    if (silent) d.push(seg('AISStream accepts the connection and sends nothing — an outage on their side, not a key problem. Norwegian & Finnish coastal vessels still show.'));
    if (sh.droppedMessages > 0) d.push(seg(`${sh.droppedMessages} msgs dropped (intake overloaded)`));
    if (sh.snapshotCount) d.push(seg(`snapshot: ${sh.snapshotCount} ships · generated ${age(sh.snapshotGenerated)}`));
    if (sh.lastError) d.push(seg(sh.lastError, true));
    rows.push({ dot, name: '🚢 Ships', state, detail: d });
  }
  const sat = report?.satellites ?? {};
  {
    let dot; let state;
    if (!isOn('satellites')) [dot, state] = ['off', 'off'];
    else if (sat.blocked) [dot, state] = ['warn', 'IP-blocked'];
    else if (sat.count && medianTleDays !== null && medianTleDays > 7) [dot, state] = ['warn', 'stale TLE'];
    else if (sat.count) [dot, state] = ['ok', 'live'];
    else [dot, state] = ['down', 'no data'];
    const d = [seg(`${sat.count ?? 0} satellites · ${SAT_SOURCES[sat.source] ?? 'CelesTrak'}`), seg(`fetched ${age(sat.fetchedAt)}`)];
    if (medianTleDays !== null) d.push(seg(`median TLE epoch ${medianTleDays.toFixed(1)} d old`));
    if (sat.note) d.push(seg(sat.note));
    rows.push({ dot, name: '🛰 Satellites', state, detail: d });
  }
  const tr = report?.transit ?? report?.ground ?? {};
  {
    const total = (tr.feedsOk ?? 0) + (tr.feedsFailed ?? 0);
    let dot; let state;
    if (!isOn('ground')) [dot, state] = ['off', 'off'];
    else if (total === 0) [dot, state] = ['warn', 'no feeds'];
    else if ((tr.feedsOk ?? 0) === 0) [dot, state] = ['down', 'all feeds down'];
    else if (tr.feedsFailed > 0) [dot, state] = ['warn', 'partial'];
    else [dot, state] = ['ok', 'live'];
    const d = [seg(`${tr.count ?? 0} vehicles · GTFS-RT`), seg(`${tr.feedsOk ?? 0}/${total} agency feeds OK`), seg(`updated ${age(tr.lastFetchAt)}`)];
    if (tr.lastError) d.push(seg(tr.lastError, true));
    rows.push({ dot, name: '🚇 Transit', state, detail: d });
  }
  {
    const c = cameraHealth;
    let row;
    if (!c) row = { dot: 'off', state: 'not loaded', detail: [seg('catalog not yet loaded')] };
    else if (c.source === 'gateway') row = { dot: 'ok', state: 'live (gateway)', detail: [seg(`${c.count} cameras`), seg(`loaded ${age(c.at)}`)] };
    else if (c.source === 'cache') row = { dot: 'warn', state: 'cached (offline)', detail: [seg(`${c.count} cameras`), seg(`cached catalogue, ${c.ageHours ?? 0} h old`), seg('gateway unreachable')] };
    else if (c.source === 'bundled') row = { dot: 'warn', state: 'bundled fallback', detail: [seg(`${c.count} cameras`), ...(c.error ? [seg(c.error, true)] : []), seg('using bundled snapshot'), seg(`loaded ${age(c.at)}`)] };
    else row = { dot: 'down', state: 'failed', detail: [seg(c.error || 'load failed', true)] };
    rows.push({ name: '📷 Cameras', ...row });
  }
  rows.push({
    dot: weatherOn ? 'ok' : 'off', name: '🌦 Weather', state: weatherOn ? 'on' : 'idle',
    detail: [seg(`provider: ${!weatherProvider || weatherProvider === 'auto' ? 'auto (MET Norway → Open-Meteo)' : weatherProvider} · on-demand (loads on map click / layer enable)`)],
  });
  {
    const p = mem ? mem.used / mem.limit : 0;
    const [dot, state] = p > 0.85 ? ['down', 'critical'] : p > 0.65 ? ['warn', 'elevated'] : ['ok', 'ok'];
    const d = [seg(mem ? `memory ${Math.round(mem.used / 1048576)} MB (${Math.round(p * 100)}%)` : 'memory n/a')];
    d.push(seg(session ? `recording “${session.name ?? ''}” (${formatElapsed(Math.max(0, Math.round(nowS - (session.startedTs ?? nowS))))})` : 'recording off'));
    rows.push({ dot, name: '🖥 System', state, detail: d });
  }
  return rows;
}

export function renderHealth(doc, rows) {
  const body = doc.getElementById('health-body');
  if (!body) return;
  body.replaceChildren();
  if (!rows) {
    body.textContent = 'Waiting for the first status poll…';
    return;
  }
  for (const r of rows) {
    const row = doc.createElement('div');
    row.className = 'health-row';
    const dot = doc.createElement('span');
    dot.className = `health-dot health-${r.dot}`;
    const name = doc.createElement('span');
    name.className = 'health-name';
    name.textContent = r.name;
    const state = doc.createElement('span');
    state.className = 'health-state';
    state.textContent = r.state;
    const detail = doc.createElement('div');
    detail.className = 'health-detail';
    r.detail.forEach((s, i) => {
      if (i > 0) detail.append(' · ');
      const span = doc.createElement('span');
      if (s.error) span.className = 'hl-err';
      span.textContent = s.text;
      detail.appendChild(span);
    });
    row.append(dot, name, state, detail);
    body.appendChild(row);
  }
  const foot = doc.createElement('div');
  foot.className = 'health-foot';
  foot.textContent = 'auto-refreshes every 10s · 🟢 live · 🟡 degraded · 🔴 down · ⚪ off';
  body.appendChild(foot);
}

export function renderStatusRows(doc, rows, gauge) {
  const box = doc.getElementById('status-rows');
  if (box) {
    box.replaceChildren();
    for (const r of rows) {
      const row = doc.createElement('div');
      row.className = `sc-row${r.dimmed ? ' dim' : ''}${r.emphasised ? ' emph' : ''}`;
      row.dataset.label = r.label;
      if (r.title) row.title = r.title;
      const i = doc.createElement('span');
      i.className = 'sc-ico';
      i.textContent = r.icon;
      const l = doc.createElement('span');
      l.className = 'sc-label';
      l.textContent = r.label;
      const v = doc.createElement('span');
      v.className = 'sc-val';
      v.textContent = r.value;
      row.append(i, l, v);
      box.appendChild(row);
    }
  }
  const foot = doc.getElementById('status-foot');
  if (foot) {
    foot.textContent = gauge ? [gauge].join('   ·   ') : '';
    foot.hidden = !gauge;
  }
}
