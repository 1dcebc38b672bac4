// The measure tool (ruler, circle, area on great circles), the map's brightness and contrast,
// kiosk mode and full screen with the idle top bar. `measureModel` is pure: it turns the mode and
// the points into what the map sources and the readout show.
import {
  haversineMeters, initialBearingDeg, greatCirclePath, geodesicCircle, capAreaM2, polygonAreaM2, unwrapRing,
} from '../core/geodesy.js';
import { fmtMapDistance, fmtMapArea, compassPoint } from '../core/units.js';

export const MEASURE_HINTS = {
  ruler: 'Click to add points · Backspace to undo · Esc / 📏 to finish',
  circle: 'Click a centre, then a point on the edge · Backspace to undo',
  area: 'Click ≥3 points to enclose an area · Backspace to undo',
};
const MEASURE_LAYERS = ['measure-area-fill', 'measure-area-line', 'measure-line-layer', 'measure-points-dot', 'measure-points-label'];

const fc = (features = []) => ({ type: 'FeatureCollection', features });
const pointFeature = (p, label) => ({ type: 'Feature', geometry: { type: 'Point', coordinates: p }, properties: { label } });
const lineFeature = (coords) => ({ type: 'Feature', geometry: { type: 'LineString', coordinates: coords }, properties: {} });
const polyFeature = (ring) => ({ type: 'Feature', geometry: { type: 'Polygon', coordinates: [ring] }, properties: {} });
const legM = (a, b) => haversineMeters(a[1], a[0], b[1], b[0]);

// {line, points, area, total, sub}: the three sources' data and the two readout lines.
export function measureModel(mode, points, settings) {
  const dist = (m) => fmtMapDistance(m, settings);
  const empty = fc();
  if (mode === 'circle') {
    const labels = points.map((p, i) => pointFeature(p, i === 0 ? 'centre' : ''));
    if (points.length === 2) {
      const r = legM(points[0], points[1]);
      return {
        line: empty, points: fc(labels), area: fc([polyFeature(geodesicCircle(points[0], r))]),
        total: `r ${dist(r)}`, sub: `area ${fmtMapArea(capAreaM2(r), settings)} · ⌀ ${dist(2 * r)}`,
      };
    }
    return { line: empty, points: fc(labels), area: empty, total: '0 km', sub: points.length === 1 ? 'click a point on the edge' : 'click the centre' };
  }
  if (mode === 'area') {
    const labels = fc(points.map((p) => pointFeature(p, '')));
    const line = points.length >= 2 ? fc([lineFeature(greatCirclePath(points, 32))]) : empty;
    if (points.length >= 3) {
      let perim = 0;
      for (let i = 0; i < points.length; i++) perim += legM(points[i], points[(i + 1) % points.length]);
      const ring = unwrapRing([...points, points[0]]);
      return {
        line, points: labels, area: fc([polyFeature(ring)]),
        total: fmtMapArea(polygonAreaM2(points), settings), sub: `perimeter ${dist(perim)} · ${points.length} points`,
      };
    }
    const k = 3 - points.length;
    const sub = points.length === 0 ? 'click the first corner' : `${k} more point${k === 1 ? '' : 's'} to close an area`;
    return { line, points: labels, area: empty, total: '0 km²', sub };
  }
  // ruler
  let along = 0;
  const labels = points.map((p, i) => {
    if (i > 0) along += legM(points[i - 1], p);
    return pointFeature(p, i === 0 ? 'start' : dist(along));
  });
  if (points.length >= 2) {
    const a = points.at(-2);
    const b = points.at(-1);
    const deg = Math.round(initialBearingDeg(a[1], a[0], b[1], b[0])) % 360;
    return {
      line: fc([lineFeature(greatCirclePath(points, 48))]), points: fc(labels), area: empty,
      total: dist(along), sub: `last leg ${dist(legM(a, b))} · bearing ${deg}° ${compassPoint(deg)}`,
    };
  }
  return { line: empty, points: fc(labels), area: empty, total: dist(0), sub: points.length === 1 ? 'click again to measure' : 'click the map to start' };
}

// The geofence shape the measure tool holds, or null: a circle of two points or an area of three.
export function measureShape(m) {
  if (m.mode === 'circle' && m.points.length === 2) return { shape: 'circle', center: m.points[0].slice(), radiusM: legM(m.points[0], m.points[1]) };
  if (m.mode === 'area' && m.points.length >= 3) return { shape: 'polygon', ring: m.points.map((p) => p.slice()) };
  return null;
}

let ctx = null;
const el = (id) => ctx?.doc.getElementById(id);
const m = () => ctx.uiState.measure;

function setSources(model) {
  ctx.map.getSource('measure-line')?.setData(model.line);
  ctx.map.getSource('measure-points')?.setData(model.points);
  ctx.map.getSource('measure-area')?.setData(model.area);
}

function redraw() {
  if (!ctx) return;
  const model = measureModel(m().mode, m().points, ctx.settings);
  setSources(model);
  const total = el('measure-total');
  if (total) total.textContent = model.total;
  const sub = el('measure-bearing');
  if (sub) sub.textContent = model.sub;
  const save = el('measure-save-alert');
  if (save) save.hidden = !measureShape(m());
}

function updateButtons() {
  for (const b of ctx.doc.querySelectorAll('.measure-mode-btn')) b.classList.toggle('active', b.dataset.mode === m().mode);
  const hint = el('measure-hint');
  if (hint) hint.textContent = MEASURE_HINTS[m().mode] ?? MEASURE_HINTS.ruler;
}

export function startMeasure() {
  if (!ctx) return;
  ctx.onStart?.();
  Object.assign(m(), { active: true, points: [] });
  el('measure-btn')?.classList.add('active');
  ctx.map.getContainer().classList.add('measuring');
  const card = el('measure-readout');
  if (card) card.hidden = false;
  for (const id of MEASURE_LAYERS) if (ctx.map.getLayer(id)) ctx.map.moveLayer(id);
  updateButtons();
  redraw();
}

export function finishMeasure() {
  if (!ctx) return;
  Object.assign(m(), { active: false, points: [] });
  el('measure-btn')?.classList.remove('active');
  ctx.map.getContainer().classList.remove('measuring');
  const card = el('measure-readout');
  if (card) card.hidden = true;
  setSources({ line: fc(), points: fc(), area: fc() });
}

export function setMeasureMode(mode) {
  if (!MEASURE_HINTS[mode]) return;
  m().mode = mode;
  m().points = [];
  if (!m().active) return startMeasure();
  updateButtons();
  setSources({ line: fc(), points: fc(), area: fc() });
  redraw();
}

export function addMeasurePoint(ll) {
  if (!ctx || !m().active) return;
  const p = [ll.lng, ll.lat];
  if (m().mode === 'circle' && m().points.length >= 2) m().points = [p];
  else m().points.push(p);
  redraw();
}

export function undoMeasurePoint() {
  if (!ctx || !m().points.length) return;
  m().points.pop();
  redraw();
}

// ---- brightness, kiosk, full screen -------------------------------------------------------------

export function mapFilterText(settings) {
  const v = (x) => (typeof x === 'number' && Number.isFinite(x) && x !== 0 ? x : 1);
  const b = v(settings.mapBrightness);
  const c = v(settings.mapContrast);
  return b === 1 && c === 1 ? '' : `brightness(${b}) contrast(${c})`;
}

export function applyMapFilter() {
  const canvas = ctx?.map.getCanvas?.();
  if (canvas) canvas.style.filter = mapFilterText(ctx.settings);
}

export function toggleKiosk() {
  const on = ctx.doc.body.classList.toggle('kiosk');
  if (on) ctx.toast('Clean / kiosk mode — press K to exit', { type: 'info', duration: 5000 });
}

const typing = (t) => !!t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable);
const ESC_OWNERS = ['confirm-modal', 'ugc-modal', 'manual-modal', 'net-gate', 'onboarding', 'streetview-card', 'threed-card', 'details', 'ctx-menu'];
export const IDLE_MS = 3000;

const fs = { fullscreen: false, idle: false, lastActivity: 0, pointer: null, timer: null, inFlight: false };

export async function toggleFullscreen(target) {
  if (fs.inFlight) return;
  const on = typeof target === 'boolean' ? target : !fs.fullscreen;
  if (!ctx.invoke) {
    ctx.toast('Full screen is only available in the desktop app', { type: 'info' });
    return;
  }
  fs.inFlight = true;
  try {
    const state = await ctx.invoke('set_window_fullscreen', { on });
    const was = fs.fullscreen;
    applyFullscreen(state === true);
    if (state === true && !was) ctx.toast('Full-screen monitoring — the controls hide while the mouse and keyboard are still. F11 or Esc to exit.', { type: 'info', duration: 6000 });
  } catch (e) {
    ctx.toast(`Could not change full screen: ${e}`, { type: 'error' });
  } finally {
    fs.inFlight = false;
  }
}

const ACTIVITY = ['mousemove', 'mousedown', 'wheel', 'keydown', 'touchstart'];
function onActivity(e) {
  if (!fs.fullscreen) return;
  fs.lastActivity = Date.now();
  if (e && 'clientX' in e && Number.isFinite(e.clientX)) fs.pointer = [e.clientX, e.clientY];
  if (fs.idle) {
    fs.idle = false;
    ctx.doc.body.classList.remove('fs-idle');
  }
  if (!fs.timer) scheduleIdle(IDLE_MS);
}

function barInUse() {
  const bar = el('topbar') ?? ctx.doc.querySelector('.topbar, header');
  if (!bar) return false;
  const a = ctx.doc.activeElement;
  if (a && bar.contains(a) && (['INPUT', 'TEXTAREA', 'SELECT'].includes(a.tagName) || a.isContentEditable)) return true;
  if (fs.pointer) {
    const under = ctx.doc.elementFromPoint?.(fs.pointer[0], fs.pointer[1]);
    if (under && bar.contains(under)) return true;
  }
  return false;
}

function scheduleIdle(ms) {
  clearTimeout(fs.timer);
  fs.timer = setTimeout(idleCheck, ms);
}

function idleCheck() {
  fs.timer = null;
  if (!fs.fullscreen) return;
  const idleFor = Date.now() - fs.lastActivity;
  if (idleFor >= IDLE_MS && !barInUse()) {
    fs.idle = true;
    ctx.doc.body.classList.add('fs-idle');
    return;
  }
  scheduleIdle(idleFor >= IDLE_MS ? IDLE_MS : Math.max(50, IDLE_MS - idleFor));
}

export function applyFullscreen(on) {
  if (on === fs.fullscreen) return;
  fs.fullscreen = on;
  const b = el('fullscreen-btn');
  b?.classList.toggle('active', on);
  if (b) b.title = on ? 'Exit full screen (F11 or Esc)' : 'Full screen (F11)';
  if (on) {
    for (const t of ACTIVITY) ctx.doc.addEventListener(t, onActivity, { passive: true });
    fs.lastActivity = Date.now();
    scheduleIdle(IDLE_MS);
  } else {
    for (const t of ACTIVITY) ctx.doc.removeEventListener(t, onActivity, { passive: true });
    clearTimeout(fs.timer);
    fs.timer = null;
    fs.idle = false;
    ctx.doc.body.classList.remove('fs-idle');
  }
}

export const isFullscreen = () => fs.fullscreen;

function resync() {
  if (!ctx.invoke) return;
  Promise.resolve(ctx.invoke('is_window_fullscreen', {})).then((v) => applyFullscreen(v === true)).catch(() => {});
}

// ctx: {doc, win, map, uiState, settings, invoke, toast, onStart, playbackActive}
export function installMeasure(c) {
  ctx = c;
  const { doc } = c;
  el('measure-btn')?.addEventListener('click', () => (m().active ? finishMeasure() : startMeasure()));
  for (const b of doc.querySelectorAll('.measure-mode-btn')) b.addEventListener('click', () => setMeasureMode(b.dataset.mode));
  el('fullscreen-btn')?.addEventListener('click', () => toggleFullscreen());
  doc.addEventListener('keydown', (e) => {
    if (e.key === 'F11' && !e.repeat && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      toggleFullscreen();
      return;
    }
    if ((e.key === 'k' || e.key === 'K') && !e.ctrlKey && !e.metaKey && !e.altKey && !typing(e.target)) {
      toggleKiosk();
      return;
    }
    if (e.key === 'Escape' && fs.fullscreen && !e.defaultPrevented && !typing(e.target) && !m().active && !c.playbackActive?.()) {
      if (ESC_OWNERS.some((id) => el(id) && !el(id).hidden)) return;
      toggleFullscreen(false);
    }
  });
  doc.addEventListener('visibilitychange', () => doc.visibilityState === 'visible' && resync());
  c.win?.addEventListener('focus', resync);
  resync();
  applyMapFilter();
}
