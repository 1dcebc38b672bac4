// The measure tool's geometry and readouts, view codes with hostile input, saved-view apply order,
// the CSV and GeoJSON exports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { measureModel, measureShape, mapFilterText } from '../../frontend-dist/tools/measure.js';
import { capAreaM2, polygonAreaM2, greatCirclePath, insideRing, haversineMeters } from '../../frontend-dist/core/geodesy.js';
import {
  encodeViewCode, decodeViewCode, sanitizeView, applyView, csvCell, csvText, csvTextOf, exportFeatures, CSV_HEADER, MAX_CODE_BYTES,
} from '../../frontend-dist/core/views.js';

const metric = { unitDistance: 'metric' };
const imperial = { unitDistance: 'imperial' };
// A point `m` metres north of (0, 0) on the haversine sphere.
const north = (m) => [0, (m / 6371000) * (180 / Math.PI)];

test('measure readouts: units, modes and their wording', () => {
  const cases = [
    ['ruler 304.8 m in imperial', 'ruler', [[0, 0], north(304.8)], imperial, '1000 ft', null],
    ['ruler 321.9 m in imperial', 'ruler', [[0, 0], north(321.9)], imperial, '0.2 mi', null],
    ['ruler, one point', 'ruler', [[0, 0]], metric, '0 m', 'click again to measure'],
    ['ruler, none', 'ruler', [], metric, '0 m', 'click the map to start'],
    ['ruler bearing east', 'ruler', [[0, 0], [1, 0]], metric, '111 km', 'last leg 111 km · bearing 90° E'],
    ['circle, centre only', 'circle', [[0, 0]], metric, '0 km', 'click a point on the edge'],
    ['area after one click', 'area', [[0, 0]], metric, '0 km²', '2 more points to close an area'],
    ['area after two clicks', 'area', [[0, 0], [1, 0]], metric, '0 km²', '1 more point to close an area'],
    ['area, none', 'area', [], metric, '0 km²', 'click the first corner'],
  ];
  for (const [name, mode, pts, s, total, sub] of cases) {
    const m = measureModel(mode, pts, s);
    assert.equal(m.total, total, name);
    if (sub !== null) assert.equal(m.sub, sub, name);
  }
  assert.equal(measureModel('circle', [[0, 0], [0, 0.1]], metric).points.features[0].properties.label, 'centre');
});

test('a ruler leg across the antimeridian is drawn the short way', () => {
  const line = measureModel('ruler', [[179.5, 10], [-179.5, 10]], metric).line.features[0].geometry.coordinates;
  assert.equal(line.length, 49);
  for (let i = 1; i < line.length; i++) assert.ok(Math.abs(line[i][0] - line[i - 1][0]) < 1, `step ${i} jumps`);
  assert.ok(line.at(-1)[0] > 180, 'the far end is unwrapped past 180');
  // 1° of longitude at 10° N, not 359°.
  assert.ok(Math.abs(haversineMeters(10, 179.5, 10, -179.5) - 109500) < 500);
  assert.equal(greatCirclePath([[5, 5], [5, 5]], 48).length, 2, 'identical ends give two points');
});

test('areas: the spherical cap and a polygon against known figures', () => {
  assert.ok(Math.abs(capAreaM2(1000) / (Math.PI * 1e6) - 1) < 1e-6, 'a 1 km circle is π km²');
  // 1° × 1° at the equator: 111.19 km × 111.19 km on this sphere, about 12,364 km².
  const sq = polygonAreaM2([[0, 0], [1, 0], [1, 1], [0, 1]]);
  assert.ok(Math.abs(sq / 1e6 - 12364) < 15, String(sq / 1e6));
  const m = measureModel('area', [[0, 0], [1, 0], [1, 1]], metric);
  assert.match(m.sub, /^perimeter .* · 3 points$/);
  assert.equal(m.area.features[0].geometry.coordinates[0].length, 4, 'the ring is closed');
  const c = measureModel('circle', [[0, 0], north(1000)], metric);
  assert.equal(c.total, 'r 1000 m');
  assert.equal(c.area.features[0].geometry.coordinates[0].length, 97);
});

test('geofence shapes: a zone across ±180 keeps its inside', () => {
  const ring = [[179, -1], [-179, -1], [-179, 1], [179, 1]];
  assert.equal(insideRing(179.5, 0, ring), true);
  assert.equal(insideRing(-179.5, 0, ring), true);
  assert.equal(insideRing(0, 0, ring), false, 'the far side of the world is outside');
  assert.equal(insideRing(179.5, 2, ring), false);
  assert.equal(insideRing(Number.NaN, 0, ring), false);
  assert.deepEqual(measureShape({ mode: 'circle', points: [[0, 0]] }), null);
  assert.equal(measureShape({ mode: 'area', points: ring }).shape, 'polygon');
});

test('brightness 1 and contrast 1 leave the canvas without a filter', () => {
  assert.equal(mapFilterText({ mapBrightness: 1, mapContrast: 1 }), '');
  assert.equal(mapFilterText({ mapBrightness: 0, mapContrast: 'x' }), '');
  assert.equal(mapFilterText({ mapBrightness: 1.2, mapContrast: 1 }), 'brightness(1.2) contrast(1)');
});

const utf8b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

test('view codes: blanks, no prefix, bad input and hostile values', () => {
  const view = { name: 'mine', lng: 4.4, lat: 51.9, zoom: 9, style: 'light', layers: { ships: true } };
  const code = encodeViewCode(view);
  assert.ok(code.startsWith('vtx1:'));
  for (const text of [code, `  ${code}\n`, code.slice(5), code.slice(5).replace(/=+$/, '')]) {
    const v = decodeViewCode(text);
    assert.equal(v.name, 'shared');
    assert.equal(v.style, 'light');
    assert.equal(v.layers.ships, true);
    assert.equal(v.layers.aircraft, false);
  }
  assert.equal(decodeViewCode('vtx1:   '), null, 'an empty code does nothing');
  const bad = [
    'vtx1:***',
    `vtx1:${Buffer.from([0xff, 0xfe, 0x7b]).toString('base64')}`,
    `vtx1:${utf8b64('not json')}`,
    `vtx1:${utf8b64('[1,2]')}`,
    `vtx1:${utf8b64(`{"name":"${'a'.repeat(MAX_CODE_BYTES)}"}`)}`,
  ];
  for (const text of bad) assert.throws(() => decodeViewCode(text), text.slice(0, 20));

  const hostile = decodeViewCode(`vtx1:${utf8b64(JSON.stringify({
    name: '<img src=x onerror=alert(1)>', lat: 1e9, lng: -1e9, zoom: 99, pitch: -5, bearing: 'x', style: 'javascript:alert(1)',
    scope: { airport: 'everything', seaport: 'all', satOrbit: 'ring' },
    weather: { layers: ['wind', '<b>x</b>'], opacity: { wind: 7, rain: -1, '<x>': 0.5 }, provider: '../../etc', forecastHour: 1e9 },
    filters: { airlines: new Array(2000).fill('FIN'), shipTypes: [{}, 3, 'cargo'], scope: 'evil', aircraftStatuses: ['lost'] },
  }))}`);
  assert.equal(hostile.name, '<img src=x onerror=alert(1)>', 'the name is kept as text only');
  assert.deepEqual([hostile.lat, hostile.lng, hostile.zoom, hostile.pitch, hostile.bearing], [85, -180, 22, 0, undefined]);
  assert.equal(hostile.style, undefined);
  assert.deepEqual(hostile.scope, { seaport: 'all', satOrbit: 'ring' });
  assert.deepEqual(hostile.weather, { layers: ['wind'], opacity: { wind: 1, rain: 0 }, provider: 'auto', forecastHour: 384 });
  assert.equal(hostile.filters.airlines.length, 500);
  assert.deepEqual(hostile.filters.shipTypes, ['cargo']);
  assert.equal(hostile.filters.scope, 'hide');
  assert.equal('aircraftStatuses' in hostile.filters, false, 'age-status lists are not part of a view');
  assert.equal(sanitizeView('x'), null);
});

function fakeDeps(current = 'dark') {
  const calls = [];
  const map = {
    getZoom: () => 3,
    jumpTo: (c) => calls.push(['jump', c]),
    flyTo: (c) => calls.push(['fly', c]),
  };
  const filters = { airlines: new Set(['OLD']), shippers: new Set(), satOps: new Set(), aircraftTypes: new Set(), shipTypes: new Set(), satTypes: new Set(), aircraftClasses: new Set(), aircraftMakers: new Set(), cameraCats: new Set(), aircraftStatuses: new Set(['lost']), scope: 'keep' };
  return {
    calls, filters,
    deps: {
      map, filters, uiState: {},
      setSetting: (k, v) => calls.push(['set', k, v]), saveSettings: () => calls.push(['saveSettings']), saveFilters: () => calls.push(['saveFilters']),
      reapplyFilters: () => calls.push(['filters']), setChip: (l, on) => on && calls.push(['chip', l]), refreshPorts: () => calls.push(['ports']),
      applyWeather: (w, on) => calls.push(['weather', w.layers, on]),
      basemaps: { current: () => current, known: (k) => ['dark', 'light'].includes(k), set: (k) => calls.push(['style', k]) },
      toast: (t) => calls.push(['toast', t]),
    },
  };
}

test('applying a view: its steps in order, the camera and style only when they change', () => {
  const { calls, filters, deps } = fakeDeps('dark');
  applyView({ name: 'A', filters: { airlines: ['FIN'], scope: 'dim' }, scope: { airport: 'all' }, trails: true, layers: { ships: true }, weather: { layers: [] }, style: 'light', lng: 1, lat: 2 }, {}, deps);
  assert.deepEqual(calls.map((c) => c[0]), ['saveFilters', 'filters', 'set', 'set', 'saveSettings', 'chip', 'ports', 'weather', 'style', 'fly', 'toast']);
  assert.deepEqual([...filters.airlines], ['FIN']);
  assert.deepEqual([...filters.aircraftStatuses], ['lost'], 'the age-status lists stay');
  assert.equal(filters.scope, 'dim');
  assert.deepEqual(calls.at(-2)[1], { center: [1, 2], zoom: 3, bearing: 0, pitch: 0, duration: 800 });
  assert.equal(calls.at(-1)[1], 'View "A" applied');

  const same = fakeDeps('dark');
  applyView({ name: 'B', style: 'dark' }, { quiet: true, persistFilters: false }, same.deps);
  assert.deepEqual(same.calls.map((c) => c[0]), ['ports'], 'the current basemap is not reloaded; no camera move without lng/lat; quiet');
});

test('CSV: formula-looking text gets a quote mark, numbers stay, quoting of quotes, commas, CR and LF', () => {
  const cells = [
    ['=HYPERLINK("x")', `"'=HYPERLINK(""x"")"`],
    ['+1 555', "'+1 555"],
    ['-DANGER', "'-DANGER"],
    ['@SUM(A1)', "'@SUM(A1)"],
    ['\tTAB', "'\tTAB"],
    ['\rCR', `"'\rCR"`],
    [-73.8, '-73.8'],
    ['a,b', '"a,b"'],
    ['line\nbreak', '"line\nbreak"'],
    ['plain', 'plain'],
    [null, ''],
    [undefined, ''],
    ['', ''],
    ['say "hi"', '"say ""hi"""'],
    ['-', "'-"],
    [-0, '0'],
    [Number.NaN, 'NaN'],
    [-Infinity, '-Infinity'],
    [1e21, '1e+21'],
    [true, 'true'],
    [[-179, 2], `"'-179,2"`],
    [Object('-1'), "'-1"],
    [Object(-1), "'-1"],
    ['a=b', 'a=b'],
    [' =x', ' =x'],
    ["'=x", "'=x"],
    ['1-', '1-'],
    ['x\ty', 'x\ty'],
    ['=', "'="],
    ['\n', '"\n"'],
    ['"', '""""'],
    ['\r\n', `"'\r\n"`],
    ['a\rb', '"a\rb"'],
    ['a\nb', '"a\nb"'],
    ['Zürich – 東京 🛩', 'Zürich – 東京 🛩'],
    ['\u2028\u2029\ud800', '\u2028\u2029\ud800'],
    [-1n, "'-1"],
    [Symbol('s'), 'Symbol(s)'],
    [{ toString: () => '=boxed, "q"' }, `"'=boxed, ""q"""`],
  ];
  for (const [v, want] of cells) assert.equal(csvCell(v), want, String(typeof v === 'symbol' ? v.description : v));
  const features = exportFeatures('ships', { type: 'FeatureCollection', features: [
    { type: 'Feature', id: 9, geometry: { type: 'Point', coordinates: [-73.8, 40.6] }, properties: { mmsi: 211, name: 'A "B", C', cog: 90 } },
    { type: 'Feature', properties: { name: 'no geometry' } },
  ] });
  assert.equal(features.length, 1);
  assert.equal('id' in features[0], false, "the feature's own id is not carried over");
  assert.deepEqual(Object.keys(features[0].properties)[0], 'domain');
  assert.equal(csvText(features), `${CSV_HEADER}\nships,211,"A ""B"", C",40.6,-73.8,,,90,`);
  assert.equal(exportFeatures('x', { type: 'Feature', geometry: { type: 'Point', coordinates: [0, 0] }, properties: { domain: 'own' } })[0].properties.domain, 'own');
});

test('CSV straight from the sources is the CSV of their export features, byte for byte', async () => {
  const { EXPORT_SOURCES } = await import('./fixtures/exportSources.mjs');
  class Props {
    get id() { return 'inherited getter'; }
  }
  const own = Object.create(null);
  Object.assign(own, { domain: 'bare', id: 'no prototype', alt: 5 });
  const withId = Object.assign(['x'], { id: 'array id' });
  const named = Object.assign(function named() {}, { vel: 7 });
  const at = (properties, geometry = { type: 'Point', coordinates: [1, 2] }) => ({ type: 'Feature', geometry, properties });
  const odd = { type: 'FeatureCollection', features: [
    at({ domain: undefined, id: 'a' }), at({ domain: null }), at({ domain: '=own' }), at(null), at(undefined), at('str'), at(5), at(0), at(false),
    at(withId), at(named), at(new Props()), at(Object.create({ id: 'inherited' })), at(own), at(JSON.parse('{"__proto__": {"id": 1}, "n": "p"}')),
    at({ id: 'no coordinates' }, { type: 'Point' }), at({ id: 'odd geometry' }, 5), at({ id: 'no geometry' }, null), null, 7,
  ] };
  const cases = [
    ['the fixture layers', Object.entries(EXPORT_SOURCES)],
    ['odd properties and geometries', [['ships', odd]]],
    ['a lone feature, then nothing', [['satellites', at({ name: 'lone' })], ['ground', null], ['cameras', { features: 'not a list' }]]],
  ];
  for (const [name, sources] of cases) {
    const features = sources.flatMap(([d, data]) => exportFeatures(d, data));
    assert.ok(features.length > 0, name);
    assert.equal(csvTextOf(sources), csvText(features), name);
  }
  assert.equal(csvTextOf([]), null);
  assert.equal(csvTextOf([['ground', null], ['ships', { type: 'FeatureCollection', features: [at({ id: 'x' }, null)] }]]), null);
});

test('the exports write what the layers drew, byte for byte, through the panel', async () => {
  const { installViewsPanel, NOTHING_VISIBLE } = await import('../../frontend-dist/shell/viewsPanel.js');
  const { EXPORT_DOMAINS } = await import('../../frontend-dist/core/views.js');
  const { fakeDocument } = await import('./fakeDom.mjs');
  const { readFileSync } = await import('node:fs');
  const { EXPORT_SOURCES } = await import('./fixtures/exportSources.mjs');
  const written = [];
  const toasts = [];
  const layers = Object.fromEntries(EXPORT_DOMAINS.map((d) => [d, true]));
  const uiState = { playback: { active: true, layers } };
  const panel = installViewsPanel({
    doc: fakeDocument(), storage: new Map(), uiState, toast: (t) => toasts.push(t),
    map: { getSource: (d) => ({ _data: EXPORT_SOURCES[d] }) },
    dialog: { save: async ({ defaultPath }) => `/picked/${defaultPath}` },
    invoke: async (name, args) => written.push({ name, ...args }),
  });
  await panel.exportVisible('geojson');
  await panel.exportVisible('csv');
  const fixture = (name) => readFileSync(new URL(`./fixtures/${name}`, import.meta.url));
  assert.deepEqual(written.map((w) => [w.name, w.path, w.binary]), [
    ['write_export_file', '/picked/vantorix-export.geojson', false],
    ['write_export_file', '/picked/vantorix-export.csv', false],
  ]);
  assert.ok(Buffer.from(written[0].content, 'utf8').equals(fixture('export.geojson')), written[0].content);
  assert.ok(Buffer.from(written[1].content, 'utf8').equals(fixture('export.csv')), written[1].content);
  assert.deepEqual(JSON.parse(written[0].content).features.length, 20, 'features without geometry are left out');

  for (const d of EXPORT_DOMAINS) layers[d] = d === 'ground' || d === 'cameras';
  await panel.exportVisible('csv');
  assert.equal(written.length, 2, 'nothing is written when the layers on hold nothing');
  assert.equal(toasts.at(-1), NOTHING_VISIBLE);
});

test('the welcome card is due until finished, and on every start when storage fails', async () => {
  const { onboardingDue } = await import('../../frontend-dist/shell/manual.js');
  const { MANUAL_SECTIONS } = await import('../../frontend-dist/shell/manualText.js');
  assert.equal(onboardingDue({ getItem: () => '1' }), false);
  assert.equal(onboardingDue({ getItem: () => null }), true);
  assert.equal(onboardingDue({ getItem: () => { throw new Error('denied'); } }), true);
  assert.equal(onboardingDue(null), true);
  assert.equal(MANUAL_SECTIONS.length, 26);
  assert.equal(new Set(MANUAL_SECTIONS.map((s) => s.id)).size, 26);
});
