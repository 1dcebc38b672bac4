// Weather balloons: while the setting "radiosondes" is on, get_radiosondes is polled once a minute
// into the fixed `sondes` source (map/layers.js draws it as `sondes-layer`); a click on a balloon
// fills the details card with its telemetry. At most one poll is outstanding.

const POLL_MS = 60_000;
const EMPTY = () => ({ type: 'FeatureCollection', features: [] });
const PROPS = ['serial', 'alt', 'phase', 'vel_v', 'vel_h', 'heading', 'temp', 'humidity', 'pressure', 'sonde_type',
  'manufacturer', 'frequency', 'sats', 'datetime', 'uploader'];

export function radiosondesToGeoJson(sondes) {
  const list = Array.isArray(sondes) ? sondes : [];
  return {
    type: 'FeatureCollection',
    features: list.map((s) => {
      const properties = {};
      for (const k of PROPS) properties[k] = s?.[k];
      return { type: 'Feature', geometry: { type: 'Point', coordinates: [s?.lon, s?.lat] }, properties };
    }),
  };
}

const numberOf = (v) => {
  if (v === null || v === undefined || v === '') return null;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : null;
};
const textOf = (v) => (v === null || v === undefined ? '' : String(v));

// "45s ago", "2 min ago"; a time in the future is "0s ago"; '' when it does not parse.
export function lastFrameText(datetime, nowMs = Date.now()) {
  const t = Date.parse(textOf(datetime));
  if (!Number.isFinite(t)) return '';
  const u = Math.max(0, Math.round((nowMs - t) / 1000));
  return u < 90 ? `${u}s ago` : `${Math.round(u / 60)} min ago`;
}

// The card's rows for a balloon's properties, each [label, value]; rows without a value are left out.
export function radiosondeRows(p, nowMs = Date.now()) {
  p = p ?? {};
  const rows = [];
  const add = (k, v) => {
    if (v !== null && v !== undefined && v !== '') rows.push([k, v]);
  };
  const withNum = (v, fn) => {
    const n = numberOf(v);
    return n === null ? null : fn(n);
  };
  add('Status', p.phase === 'ascending' ? 'Ascending ↑' : p.phase === 'descending' ? 'Descending ↓' : 'Drifting');
  add('Altitude', withNum(p.alt, (n) => `${Math.round(n).toLocaleString()} m (${Math.round(n * 3.28084).toLocaleString()} ft)`));
  add('Vertical speed', withNum(p.vel_v, (n) => `${n.toFixed(1)} m/s`));
  add('Ground speed', withNum(p.vel_h, (n) => `${n.toFixed(1)} m/s`));
  add('Heading', withNum(p.heading, (n) => `${Math.round(n)}°`));
  add('Air temperature', withNum(p.temp, (n) => `${n.toFixed(1)} °C`));
  add('Humidity', withNum(p.humidity, (n) => `${Math.round(n)}%`));
  add('Pressure', withNum(p.pressure, (n) => `${n.toFixed(1)} hPa`));
  add('Sonde type', [textOf(p.manufacturer), textOf(p.sonde_type)].filter((t) => t !== '').join(' '));
  add('Frequency', withNum(p.frequency, (n) => `${n.toFixed(3)} MHz`));
  add('GPS satellites', withNum(p.sats, (n) => String(n)));
  add('Last frame', lastFrameText(p.datetime, nowMs));
  add('Received by', textOf(p.uploader));
  return rows;
}

export const SONDE_HINT = 'Weather balloons are released about twice a day and climb to roughly 30 km before bursting. Positions come from a volunteer receiver network, so coverage is dense in Europe and North America and sparse elsewhere — an empty region means no receiver nearby, not no launch.';

// ctx: { map, doc, settings, uiState, invoke, details }
export function createRadiosondes(ctx) {
  let timer = null;
  let inFlight = false;
  const enabled = () => ctx.settings?.radiosondes === true;

  async function refreshRadiosondes() {
    if (!enabled() || !ctx.invoke || inFlight) return;
    inFlight = true;
    try {
      const reply = await ctx.invoke('get_radiosondes', {});
      // The setting may have gone off while the poll was out: an empty map stays empty.
      if (enabled()) ctx.map.getSource('sondes')?.setData(radiosondesToGeoJson(reply?.sondes));
      if (ctx.uiState) {
        ctx.uiState.radiosondeCount = reply?.count ?? 0;
        ctx.uiState.radiosondeAttribution = reply?.attribution ?? '';
      }
      console.log(`[radiosondes] ${reply?.count ?? 0} balloons aloft`);
    } catch (e) {
      const message = String(e?.message ?? e);
      console.warn('[radiosondes] unavailable:', message);
      console.log(`[radiosondes] unavailable: ${message}`);
    } finally {
      inFlight = false;
    }
  }

  function applyRadiosondes() {
    const on = enabled();
    if (ctx.map.getLayer('sondes-layer')) ctx.map.setLayoutProperty('sondes-layer', 'visibility', on ? 'visible' : 'none');
    clearInterval(timer);
    timer = null;
    if (on) {
      refreshRadiosondes();
      timer = setInterval(refreshRadiosondes, POLL_MS);
    } else {
      ctx.map.getSource('sondes')?.setData(EMPTY());
    }
  }

  function showRadiosondeDetails(props) {
    const body = ctx.doc.getElementById('details-body');
    if (!body) return;
    const serial = textOf(props?.serial).trim();
    ctx.details.show(`🎈 Radiosonde ${serial}`.trim(), radiosondeRows(props));
    const hint = ctx.doc.createElement('div');
    hint.className = 'camera-hint';
    hint.textContent = SONDE_HINT;
    body.append(hint);
    ctx.details.showPanel();
  }

  return { applyRadiosondes, refreshRadiosondes, showRadiosondeDetails, enabled, busy: () => inFlight };
}
