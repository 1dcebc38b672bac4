// Build step: turns the Natural Earth 1:110m countries of the world-atlas package (TopoJSON,
// public domain) into the GeoJSON the offline map draws: country areas (`kind` "land", with the
// country `name`), borders between two countries ("border") and coasts ("coast").
//
//   node world-outlines.mjs <countries-110m.json> <out.geojson>
import { readFileSync, writeFileSync } from 'node:fs';
import topojson from 'topojson-client';

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: world-outlines.mjs <countries-110m.json> <out.geojson>');
  process.exit(2);
}
const topo = JSON.parse(readFileSync(input, 'utf8'));
const countries = topo.objects.countries;
// Two decimals are about a kilometre, finer than the 1:110m lines themselves.
const round = (c) => (typeof c[0] === 'number' ? [Math.round(c[0] * 100) / 100, Math.round(c[1] * 100) / 100] : c.map(round));
// The data crosses the antimeridian as a plain jump from 180 to -180. Rings are unwrapped into
// continuous longitudes (the map draws beyond ±180 on the next world copy); lines are split at
// such a jump, and the cut along the meridian itself is no coast or border, so it goes.
function unwrapRing(ring) {
  const out = [];
  let shift = 0;
  for (const [lon, lat] of ring) {
    const prev = out.at(-1);
    if (prev) {
      const d = lon + shift - prev[0];
      if (d > 180) shift -= 360;
      else if (d < -180) shift += 360;
    }
    out.push([lon + shift, lat]);
  }
  return out;
}
const onCut = (a, b) => Math.abs(a[0]) === 180 && Math.abs(b[0]) === 180;
function splitLine(line) {
  const out = [];
  let cur = [line[0]];
  for (let i = 1; i < line.length; i++) {
    const a = line[i - 1];
    const b = line[i];
    if (Math.abs(b[0] - a[0]) > 180 || onCut(a, b)) {
      if (cur.length > 1) out.push(cur);
      cur = [b];
    } else {
      cur.push(b);
    }
  }
  if (cur.length > 1) out.push(cur);
  return out;
}
const polygons = (g) => (g.type === 'Polygon' ? [g.coordinates] : g.coordinates);
const unwrapGeometry = (g) => ({ type: 'MultiPolygon', coordinates: polygons(g).map((poly) => poly.map(unwrapRing)) });
const splitGeometry = (g) => ({ type: 'MultiLineString', coordinates: (g.type === 'LineString' ? [g.coordinates] : g.coordinates).flatMap(splitLine) });

const round_ = (g) => ({ ...g, coordinates: round(g.coordinates) });
const features = [
  ...topojson.feature(topo, countries).features.map((f) => ({
    type: 'Feature', properties: { kind: 'land', name: f.properties?.name ?? '' }, geometry: round_(unwrapGeometry(f.geometry)),
  })),
  ...[['border', (a, b) => a !== b], ['coast', (a, b) => a === b]].map(([kind, filter]) => {
    const g = topojson.mesh(topo, countries, filter);
    return { type: 'Feature', properties: { kind }, geometry: round_(splitGeometry(g)) };
  }),
];
writeFileSync(output, JSON.stringify({ type: 'FeatureCollection', features }));
