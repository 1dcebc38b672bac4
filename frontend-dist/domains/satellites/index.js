// Satellites layer: the whole element-set catalogue propagated in the page every 3 s, the orbit
// line and footprint of the selected satellite, sky-watch, and the details card. The pure logic is
// in satCore.js and satDetails.js; the propagation of a tick runs in a worker (satWorker.js) when
// the page can start one, else here.
import * as satlib from 'satellite.js';
import {
  TICK_MS, MIN_PROPAGATION, buildEntries, preCap, positionAt, orbitLine, footprint, skyWatch, satFeature,
} from './satCore.js';
import { satelliteRows, satcatRows } from './satDetails.js';
import { trackedIdsFor, isLayerOn } from '../../core/state.js';
import { isPlaybackLoaded } from '../../core/geodesy.js';
import { satelliteLinks, renderLinkSection } from '../../core/units.js';
import { applySatellitesVisibleVisibility } from '../../map/layers.js';
import { createSetDataQueue, emptyFeatureCollection, decimate, padViewportBox, viewCenter, movedOnScreen } from '../../map/render.js';

const SKY_MS = 5000;
const RELABEL_KEYS = new Set(['labelDetail', 'unitDistance']);

let page = null;
let queue = null;
let filter = { active: () => false, matches: () => true };
const cursor = { cursor: 0 };
let rendered = new Set();
let generation = 0;
let lastSignature = '';
let featureVersion = 0;
let skyVersion = 0;
let skyTimer = null;
let renderedEmpty = false;
let detailsRequest = 0;
let lastSelectedPoint = null;
// key -> {feature, stamp, look, gen}: what the map was given of each drawn satellite, so that a tick
// gives it only those that moved half a pixel or changed what is drawn of them.
const drawnSats = new Map();
let stampSeq = 0;
const docsHeard = new WeakSet();

// The worker, once it has answered; null while none runs (the tick then propagates here).
const worker = { w: null, failed: false, pending: null, seq: 0, answered: false };

function startWorker() {
  if (worker.w || worker.failed || typeof Worker !== 'function') return;
  try {
    const w = new Worker(new URL('./satWorker.js', import.meta.url), { type: 'module' });
    w.onmessage = (ev) => onWorkerAnswer(ev.data);
    w.onerror = (e) => {
      console.warn('[satellites] propagation worker failed, propagating on the page:', e?.message ?? e);
      worker.failed = true;
      worker.w = null;
      worker.pending = null;
    };
    worker.w = w;
    sendCatalogToWorker();
  } catch (e) {
    worker.failed = true;
    console.warn('[satellites] no propagation worker:', e?.message ?? e);
  }
}

function sendCatalogToWorker() {
  const cat = page?.uiState.satellites ?? [];
  worker.w?.postMessage({ type: 'catalog', lines: cat.map((e) => [e.l1, e.l2]) });
}

// The orbit and footprint sources are written on every pass; an empty one is not written again
// while it stays empty (each write makes the map re-tile the source and redraw, and while the
// satellites source digests one the layer's next pass waits). `emptySources` holds, per id, the
// source object known to be empty: given an empty collection last, or made by the style and given
// nothing since.
const SOURCE_IDS = ['satellites', 'sat-orbit', 'sat-footprint', 'sat-footprint-outline'];
const emptySources = new Map();
const givenSources = new WeakSet();
const setSource = (id, data) => {
  const source = page?.map?.getSource?.(id);
  const empty = Array.isArray(data?.features) && data.features.length === 0;
  if (empty && source && emptySources.get(id) === source) return;
  if (empty && source) emptySources.set(id, source);
  else emptySources.delete(id);
  if (source) givenSources.add(source);
  queue?.queueSetData(id, data);
};
// The sources of a style just loaded (map/layers.js adds them empty) that this layer has not given
// anything yet.
function noteStyleSources() {
  emptySources.clear();
  for (const id of SOURCE_IDS) {
    const source = page?.map?.getSource?.(id);
    if (source && !givenSources.has(source)) emptySources.set(id, source);
  }
}
const stats = () => (page.uiState._satStats ??= { renders: 0, mainMs: 0, lastMainMs: 0, propagated: 0, viaWorker: false });

function mapView() {
  const b = page.map.getBounds();
  return {
    box: padViewportBox(b.getWest(), b.getEast(), b.getSouth(), b.getNorth()),
    centre: viewCenter(b.getWest(), b.getEast(), b.getSouth(), b.getNorth()),
  };
}

const layerTimeMs = () => (isPlaybackLoaded(page.uiState) ? page.uiState.playback.currentTs * 1000 : Date.now());
const trackedNow = () => trackedIdsFor(page.uiState, 'satellites');
const selectedId = () => (page.uiState.selectedSatId == null ? null : String(page.uiState.selectedSatId));

function candidates(cat, tracked) {
  if (!filter.active()) return cat;
  return cat.filter((e) => tracked.has(e.id) || filter.matches({ name: e.name, group: e.group }));
}

function render() {
  if (!page || !queue) return;
  const { map, uiState, settings } = page;
  if (!map.getSource('satellites') || worker.pending) return;
  if (queue.isSetDataPending('satellites')) {
    // With none of the catalogue drawn yet (the empty collection of a free still waiting for the
    // source, say) the pass is made as soon as that write is done, not at the next tick.
    if (rendered.size === 0) queue.whenWritten('satellites', render);
    return;
  }
  const cat = uiState.satellites ?? [];
  const shown = isLayerOn(uiState, 'satellites');
  if (cat.length === 0 || (!shown && trackedNow().size === 0)) {
    if (!renderedEmpty) {
      setSource('satellites', emptyFeatureCollection());
      clearSelectedOrbit();
      clearFootprint();
      uiState.visibleCounts.satellites = 0;
      renderedEmpty = true;
      lastSignature = '';
    }
    return;
  }
  const t0 = performance.now();
  const tMs = layerTimeMs();
  const tracked = trackedNow();
  const cap = Math.max(0, Math.floor(Number(settings.maxSatellites) || 0));
  const chosen = preCap(candidates(cat, tracked), Math.max(cap, MIN_PROPAGATION), { rendered, selectedId: selectedId(), tracked, state: cursor });
  if (worker.w) {
    const idx = Int32Array.from(chosen, (e) => e.index);
    worker.pending = { id: ++worker.seq, chosen, tMs, gen: generation, mainMs: performance.now() - t0 };
    worker.w.postMessage({ type: 'tick', id: worker.seq, generation, t: tMs, idx }, [idx.buffer]);
    // Until it has answered once the worker is still loading its modules (most of a second while
    // the page boots, longer in a window not shown yet): the pass is propagated here as well, so
    // that the catalogue is drawn at once; the worker's answer for the same time draws nothing new.
    if (worker.answered) return;
  }
  const gmst = satlib.gstime(new Date(tMs));
  const date = new Date(tMs);
  const out = new Float64Array(chosen.length * 3).fill(NaN);
  chosen.forEach((e, i) => {
    const p = positionAt(satlib, e.rec, date, gmst);
    if (p) out.set([p.lat, p.lon, p.altKm], i * 3);
  });
  finish(chosen, out, tMs, performance.now() - t0, false);
}

function onWorkerAnswer(msg) {
  const pending = worker.pending;
  if (!pending || msg.id !== pending.id) return;
  worker.pending = null;
  if (!worker.answered) {
    worker.answered = true;
    console.info('[satellites] propagation runs in a worker');
  }
  if (msg.generation !== generation) return; // a new catalogue came meanwhile
  finish(pending.chosen, msg.out, pending.tMs, pending.mainMs, true);
}

function finish(chosen, out, tMs, mainSoFar, viaWorker) {
  const t0 = performance.now();
  const { uiState, settings } = page;
  const points = [];
  for (let i = 0; i < chosen.length; i++) {
    const lat = out[i * 3];
    const lon = out[i * 3 + 1];
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) continue;
    points.push({ key: chosen[i].id, lat, lon, altKm: out[i * 3 + 2], entry: chosen[i] });
  }
  const tracked = trackedNow();
  const cap = Math.max(0, Math.floor(Number(settings.maxSatellites) || 0));
  const { box, centre } = mapView();
  const keep = new Set(points.filter((p) => tracked.has(p.key)).map((p) => p.key));
  const sel = selectedId();
  const picked = decimate(points, cap, box, centre, sel, 'satellites', null, keep);
  rendered = new Set(picked.map((p) => p.key));
  uiState.visibleCounts.satellites = picked.length;
  renderedEmpty = false;

  const signature = `${tMs}|${picked.length}|${picked[0]?.key}|${picked[picked.length - 1]?.key}|${sel}|${skyVersion}|${featureVersion}`;
  if (signature !== lastSignature) {
    lastSignature = signature;
    const visible = uiState.visibleNowIds ?? new Set();
    const zoom = page.map.getZoom();
    const features = [];
    const stamps = new Map();
    const keys = new Set();
    for (const p of picked) {
      const next = satFeature(p, { visibleNow: visible.has(p.key), tracked: tracked.has(p.key), settings });
      next.id = p.key;
      const q = next.properties;
      const look = `${q.label}|${q.visibleNow}|${q.tracked}|${q.notable}|${featureVersion}`;
      let d = drawnSats.get(p.key);
      const [lon, lat] = d ? d.feature.geometry.coordinates : [NaN, NaN];
      if (!d || d.gen !== generation || d.look !== look || movedOnScreen(lon, lat, p.lon, p.lat, zoom)) {
        d = { feature: next, stamp: ++stampSeq, look, gen: generation };
        drawnSats.set(p.key, d);
      }
      keys.add(p.key);
      features.push(d.feature);
      stamps.set(p.key, d.stamp);
    }
    for (const k of [...drawnSats.keys()]) if (!keys.has(k)) drawnSats.delete(k);
    emptySources.delete('satellites');
    const source = page.map.getSource('satellites');
    if (source) givenSources.add(source);
    queue.queueFeatures('satellites', features, stamps);
    lastSelectedPoint = sel == null ? null : picked.find((p) => p.key === sel) ?? points.find((p) => p.key === sel) ?? null;
    if (isLayerOn(uiState, 'satellites') && sel != null) {
      drawSelectedOrbit(tMs);
      drawFootprint(lastSelectedPoint);
    } else {
      clearSelectedOrbit();
      clearFootprint();
    }
  }
  const s = stats();
  s.renders += 1;
  s.lastMainMs = mainSoFar + (performance.now() - t0);
  s.mainMs += s.lastMainMs;
  s.propagated = chosen.length;
  s.viaWorker = viaWorker;
}

function entryById(id) {
  if (id == null) return null;
  return (page?.uiState.satellites ?? []).find((e) => e.id === String(id)) ?? null;
}

function drawSelectedOrbit(tMs = layerTimeMs()) {
  const e = entryById(selectedId());
  const line = e ? orbitLine(satlib, e.rec, tMs, page.settings.satOrbitMode === 'track' ? 'track' : 'ring') : null;
  setSource('sat-orbit', line ? { type: 'FeatureCollection', features: [line] } : emptyFeatureCollection());
}

function drawFootprint(point) {
  const fp = point ? footprint(point.lat, point.lon, point.altKm) : null;
  setSource('sat-footprint', fp ? { type: 'FeatureCollection', features: [fp.fill] } : emptyFeatureCollection());
  setSource('sat-footprint-outline', fp ? { type: 'FeatureCollection', features: [fp.outline] } : emptyFeatureCollection());
}

function clearSelectedOrbit() {
  if (page?.map.getSource('sat-orbit')) setSource('sat-orbit', emptyFeatureCollection());
}
function clearFootprint() {
  if (!page) return;
  for (const id of ['sat-footprint', 'sat-footprint-outline']) if (page.map.getSource(id)) setSource(id, emptyFeatureCollection());
}

function applySkyWatch() {
  if (!page) return;
  const { uiState, settings, map } = page;
  applySatellitesVisibleVisibility(map, settings, uiState);
  const cat = uiState.satellites ?? [];
  if (settings.satVisibleNow !== true) {
    clearInterval(skyTimer);
    skyTimer = null;
    if (uiState.visibleNowIds?.size) skyVersion += 1;
    uiState.visibleNowIds = new Set();
    return;
  }
  if (!skyTimer) skyTimer = setInterval(applySkyWatch, SKY_MS);
  if (!isLayerOn(uiState, 'satellites') || cat.length === 0) return;
  const obs = uiState.alertsObserver;
  const c = Number.isFinite(obs?.lat) && Number.isFinite(obs?.lng) ? { lat: obs.lat, lon: obs.lng } : mapView().centre;
  uiState.visibleNowIds = skyWatch(satlib, cat, { lat: c.lat, lon: c.lon, heightKm: 0.1 }, layerTimeMs());
  skyVersion += 1;
}

// The publish the held catalogue came from (its fetchedAt and size): the same catalogue asked
// for twice at the start (by the chip and by the boot), and again when the page is shown, is
// built and propagated once.
let heldPublish = null;

function ingest(payload) {
  if (!page) return;
  const publish = `${payload?.fetchedAt}/${payload?.tles?.length}`;
  const { uiState } = page;
  const same = publish === heldPublish && uiState.satellites?.length === payload.tles.length;
  if (same && !uiState.satellitesFreed && !uiState.playback.active) return;
  heldPublish = payload?.fetchedAt != null && Array.isArray(payload.tles) && !uiState.playback.active ? publish : null;
  // In NORAD order once, so that the pre-cap's sort of the rest finds it already sorted.
  const entries = buildEntries(satlib, payload?.tles).sort((a, b) => (Number(a.id) || 0) - (Number(b.id) || 0));
  entries.forEach((e, i) => {
    e.index = i;
  });
  page.uiState.satellites = entries;
  page.uiState.satellitesFreed = false;
  generation += 1;
  const dropped = worker.pending !== null;
  worker.pending = null;
  lastSignature = '';
  startWorker();
  sendCatalogToWorker();
  // A catalogue that comes while none of it is drawn (the first after the chip, say) is drawn now
  // instead of at the next tick, up to TICK_MS later; so is one that threw away the pass the
  // worker was computing (for the catalogue before it).
  if (rendered.size === 0 || dropped) render();
}

function fetchSnapshot(failText) {
  const { invoke, uiState } = page;
  if (!invoke) return;
  invoke('get_satellites_snapshot', {})
    .then((snap) => {
      // While a recording plays its own catalogue stays.
      if (Array.isArray(snap?.tles) && snap.tles.length > 0 && !uiState.playback.active) {
        uiState.satellitesFreed = false;
        ingest(snap);
      }
    })
    .catch((e) => console.warn(failText, e));
}

// Only https pages open from the card; the names in them are percent-encoded by the builders.
const openHttps = (url) => {
  if (!/^https:\/\//i.test(String(url))) return Promise.reject(new Error('only https links open'));
  return page.invoke ? page.invoke('open_external_url', { url }) : Promise.reject(new Error('no backend'));
};

function details(props) {
  if (!page?.ui || !props) return;
  const { uiState, settings, doc } = page;
  const request = ++detailsRequest;
  const entry = entryById(props.satId) ?? (uiState.satellites ?? []).find((e) => e.name === props.name) ?? null;
  // The card's figures are of the satellite as it is now, also while a recording plays.
  const rows = satelliteRows({ lib: satlib, props, entry, nowMs: Date.now(), centre: mapView().centre, settings });
  page.ui.details.show('Satellite', rows);
  const digits = String(props.satId ?? entry?.id ?? '').replace(/\D/g, '');
  const satName = String(props.name ?? entry?.name ?? '').trim();
  page.ui.followControl?.('satellite', digits || satName, satName || digits);
  const links = satelliteLinks(digits, props.name ?? entry?.name).filter((l) => /^https:\/\//.test(l.url));
  renderLinkSection(doc, 'sat-links', links, { openUrl: openHttps, toast: page.ui.toast });
  if (!digits || !page.invoke) return;
  page.invoke('get_satellite_info', { norad: digits })
    .then((info) => {
      if (request !== detailsRequest || !info) return;
      const body = doc.getElementById('details-body');
      if (!body) return;
      const block = doc.createElement('div');
      block.className = 'sat-satcat';
      const head = doc.createElement('div');
      head.className = 'details-section';
      head.textContent = 'Catalog (SATCAT)';
      block.appendChild(head);
      for (const [k, v] of satcatRows(info)) {
        const row = doc.createElement('div');
        row.className = 'row';
        const ks = doc.createElement('span');
        ks.className = 'k';
        ks.textContent = k;
        const vs = doc.createElement('span');
        vs.className = 'v';
        vs.textContent = v;
        row.append(ks, vs);
        block.appendChild(row);
      }
      body.insertBefore(block, body.querySelector('.sat-links'));
    })
    .catch(() => {});
}

const satellites = {
  name: 'satellites',
  start(ctx) {
    page = ctx;
    queue = createSetDataQueue({ getSource: (id) => ctx.map.getSource(id) });
    noteStyleSources();
    // A page shown again (the desktop window, first shown once the boot is done) draws the
    // satellites where they are now: the page restarts the render timers with the show, and the
    // next tick would come a whole TICK_MS later.
    if (ctx?.doc?.addEventListener && !docsHeard.has(ctx.doc)) {
      docsHeard.add(ctx.doc);
      ctx.doc.addEventListener('visibilitychange', () => {
        if (page?.doc === ctx.doc && ctx.doc.visibilityState === 'visible') render();
      });
    }
  },
  setFilter(hooks) {
    if (hooks) filter = hooks;
  },
  install() {
    lastSignature = '';
    renderedEmpty = false;
    noteStyleSources();
    render();
  },
  ingest,
  render,
  renderEveryMs: () => TICK_MS,
  settingChanged(key) {
    if (RELABEL_KEYS.has(key)) {
      featureVersion += 1;
      render();
    }
  },
  chipChanged(on) {
    if (!page) return;
    const { uiState } = page;
    applySkyWatch();
    if (!on) {
      clearSelectedOrbit();
      clearFootprint();
    } else if ((uiState.satellites?.length ?? 0) === 0 || uiState.satellitesFreed) {
      fetchSnapshot('[satellites] snapshot re-fetch failed:');
    }
    lastSignature = '';
  },
  free() {
    if (!page) return;
    const { uiState, map } = page;
    const tracked = trackedNow();
    uiState.satellites = (uiState.satellites ?? []).filter((e) => tracked.has(e.id));
    uiState.satellites.forEach((e, i) => {
      e.index = i;
    });
    uiState.satellitesFreed = true;
    generation += 1;
    sendCatalogToWorker();
    // Through the queue, so that its next diff starts from the empty collection.
    if (map.getSource('satellites')) setSource('satellites', emptyFeatureCollection());
    drawnSats.clear();
    rendered = new Set();
    lastSignature = '';
  },
  click(props) {
    satellites.details(props);
  },
  details,
  playbackStarted() {
    lastSignature = '';
  },
  playbackStopped() {
    if (!page) return;
    page.uiState.satellites = [];
    heldPublish = null;
    generation += 1;
    fetchSnapshot('[satellites] post-playback re-fetch failed:');
  },
  applySkyWatch,
  redrawSelectedOrbit() {
    if (page && selectedId() != null) drawSelectedOrbit();
  },
  clearSelectedOrbit,
  clearFootprint,
  // The selected satellite's last propagated point and the render figures, for the browser
  // tests and the benchmark.
  get lastSelectedPoint() {
    return lastSelectedPoint;
  },
};

export default satellites;
