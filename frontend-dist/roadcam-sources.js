// The keyed road-camera sources: the agencies whose cameras need the user's own credentials,
// how each is asked, and how its answer becomes camera records; and the pure rules of the keyed
// loader (credential signature, partial-load note, status classification). No DOM: node's test
// runner imports it; the loader itself lives in the cameras layer.

const finite = (x) => typeof x === 'number' && Number.isFinite(x);
const num = (x) => (typeof x === 'number' ? x : typeof x === 'string' && x.trim() !== '' ? Number(x) : NaN);
const inBox = (lat, lon, [s, n, w, e]) => finite(lat) && finite(lon) && lat >= s && lat <= n && lon >= w && lon <= e;
const text = (x) => (typeof x === 'string' ? x : '');
const truthy = (x) => x === true || x === 'true';

export function xmlEscape(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]);
}

export function trafikverketBody(key) {
  return `<REQUEST><LOGIN authenticationkey="${xmlEscape(key)}"/><QUERY objecttype="Camera" schemaversion="1.0"><FILTER><EQ name="Deleted" value="false"/></FILTER></QUERY></REQUEST>`;
}

// A loopback stand-in keeps its plain http (tests and the demo); everything else goes https.
const onLoopback = (url) => /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?\//i.test(url);

const POINT = /POINT\s*\(\s*([0-9.-]+)\s+([0-9.-]+)\s*\)/i;

function fullSize(url) {
  const hash = url.indexOf('#');
  const base = hash >= 0 ? url.slice(0, hash) : url;
  const frag = hash >= 0 ? url.slice(hash) : '';
  return `${base}${base.includes('?') ? '&' : '?'}type=fullsize${frag}`;
}

// Trafikverket's JSON reply to records, counting the skipped ones by reason.
export function parseTrafikverket(reply) {
  const list = reply?.RESPONSE?.RESULT?.[0]?.Camera;
  const cams = Array.isArray(list) ? list : [];
  const out = [];
  const rejected = {};
  const skip = (why) => {
    rejected[why] = (rejected[why] ?? 0) + 1;
  };
  for (const c of cams) {
    if (!c || typeof c !== 'object') continue;
    if (truthy(c.Deleted) || ('Active' in c && !truthy(c.Active))) {
      skip('inactive');
      continue;
    }
    const m = POINT.exec(text(c.Geometry?.WGS84));
    const lon = m ? Number(m[1]) : NaN;
    const lat = m ? Number(m[2]) : NaN;
    if (!finite(lon) || !finite(lat)) {
      skip('noGeometry');
      continue;
    }
    if (!inBox(lat, lon, [54.5, 69.5, 10, 25.5])) {
      skip('outsideBbox');
      continue;
    }
    const photo = text(c.PhotoUrl).trim();
    if (!photo) {
      skip('noPhoto');
      continue;
    }
    const idText = typeof c.Id === 'string' ? c.Id.trim() : finite(c.Id) || typeof c.Id === 'bigint' ? String(c.Id) : '';
    if (!idText) {
      skip('noId');
      continue;
    }
    const full = truthy(c.HasFullSizePhoto) ? fullSize(photo) : photo;
    const still = onLoopback(full) ? full : full.replace(/^http:\/\//i, 'https://');
    out.push({
      id: `se-${idText}`, name: text(c.Name) || text(c.Description) || idText, place: text(c.Location), region: 'SE', lat, lon,
      kind: 'still', stillUrl: still, hlsUrl: null, refreshSec: 300,
      source: 'trafikverket', attribution: 'Trafikverket (CC0)',
    });
  }
  return { records: out, rejected, rows: cams.length };
}

const listOf = (reply) => (Array.isArray(reply) ? reply : []);
const refresh = (x, fallback) => (finite(num(x)) && num(x) !== 0 ? num(x) : fallback);

export const KEYED_ROADCAM_SOURCES = [
  {
    key: 'trafikverket', label: 'Trafikverket — Swedish Transport Administration', approxCams: 1526, attribution: 'Trafikverket',
    method: 'POST', endpoint: 'trafikverket', path: '/v2/data.json', contentType: 'text/xml',
    body: (v) => trafikverketBody(v[0]),
    parse: parseTrafikverket,
  },
  {
    key: 'vegvesen', label: 'Statens vegvesen — Norwegian Public Roads Administration', fields: ['vegvesenUser', 'vegvesenPass'],
    fieldLabels: ['username', 'password'], approxCams: 897, attribution: 'Statens vegvesen (NLOD)',
    command: 'fetch_vegvesen_cctv', args: (v) => ({ user: v[0], pass: v[1] }),
    parse: (reply) => listOf(reply).filter((r) => inBox(num(r?.lat), num(r?.lon), [57.5, 71.5, 4, 31.5]) && text(r.imageUrl)).map((r) => ({
      id: `vegvesen:${r.id}`, name: text(r.name) || String(r.id), place: [r.road, r.orientation, r.area].filter((x) => typeof x === 'string' && x).join(' · '),
      region: 'NO', lat: num(r.lat), lon: num(r.lon), kind: r.hlsUrl ? 'video' : 'still', stillUrl: r.imageUrl, hlsUrl: r.hlsUrl || null,
      refreshSec: refresh(r.refreshSec, 60), source: 'vegvesen', attribution: 'Statens vegvesen (NLOD)',
    })),
  },
  {
    key: 'utic', label: 'UTIC — Korean National Police Agency traffic CCTV', approxCams: 11198, attribution: '경찰청 도시교통정보센터 (UTIC)',
    command: 'fetch_utic_cctv', args: (v) => ({ key: v[0] }),
    parse: (reply) => listOf(reply).filter((r) => inBox(r?.lat, r?.lon, [33, 38.7, 124.5, 132]) && text(r.hlsUrl)).map((r) => ({
      id: `utic:${r.id}`, name: text(r.name) || String(r.id), place: text(r.center), region: 'KR', lat: r.lat, lon: r.lon,
      kind: 'video', stillUrl: null, hlsUrl: r.hlsUrl, refreshSec: 60, source: 'utic', attribution: '경찰청 도시교통정보센터 (UTIC)',
    })),
  },
  {
    key: 'netraveldata', label: 'North East England (Newcastle) — netraveldata UTMC Open Data Service',
    fields: ['netraveldataUser', 'netraveldataPass'], fieldLabels: ['username', 'password'], approxCams: 378,
    attribution: 'Newcastle City Council / North East Travel Data (OGL v3.0)',
    aboutNotice: 'Contains public sector information licensed under the Open Government Licence v3.0 — © Newcastle City Council',
    command: 'fetch_netraveldata_cctv', args: (v) => ({ user: v[0], pass: v[1] }),
    parse: (reply) => listOf(reply).filter((r) => inBox(r?.lat, r?.lon, [54.4, 55.9, -2.9, -1.1]) && text(r.imageUrl)).map((r) => ({
      id: `netraveldata:${r.id}`, name: text(r.name) || String(r.id), place: text(r.description), region: 'GB', lat: r.lat, lon: r.lon,
      kind: 'still', stillUrl: r.imageUrl, hlsUrl: null, refreshSec: refresh(r.refreshSec, 120), source: 'netraveldata',
      attribution: 'Newcastle City Council / North East Travel Data (OGL v3.0)',
    })),
  },
  {
    key: 'asfinag', label: 'ASFINAG — Austrian motorway operator', approxCams: 1267, attribution: 'ASFINAG (CC BY 4.0)',
    unverified: 'no webcam endpoint located — key is stored but nothing is fetched yet',
    parse: () => [],
  },
];

export function keyedSourceFields(source) {
  return Array.isArray(source?.fields) && source.fields.length > 0 ? source.fields : [`${source?.key}Key`];
}

export function keyedSourceByKey(key) {
  return KEYED_ROADCAM_SOURCES.find((s) => s.key === key) ?? null;
}

export const shortName = (source) => source.label.split(' —')[0];

export function activeProfile(store) {
  const list = Array.isArray(store?.profiles) ? store.profiles : [];
  return list.find((p) => p?.id === store?.activeProfileId) ?? list[0] ?? null;
}

// A JSON array of the profile id and every credential value in table order: two different sets
// of credentials never give the same signature.
export function keyedCredentialsSignatureOf(profileId, profile) {
  const parts = [String(profileId ?? '')];
  for (const s of KEYED_ROADCAM_SOURCES) for (const f of keyedSourceFields(s)) parts.push(String(profile?.[f] ?? '').trim());
  return JSON.stringify(parts);
}

export function partialLoadNote(count, approxCams, rejected, rows) {
  if (!(finite(approxCams) && approxCams > 0) || !finite(count) || count < 0 || count >= 0.75 * approxCams) return null;
  let note = `${count} of ~${approxCams} — partial load`;
  if (finite(rows) && rows > 0) note += `, ${rows} ${rows === 1 ? 'record' : 'records'} received`;
  const reasons = Object.entries(rejected ?? {}).filter(([, n]) => finite(n) && n > 0).sort((a, b) => b[1] - a[1]);
  if (reasons.length) note += ` (dropped — ${reasons.map(([r, n]) => `${r}: ${n}`).join(', ')})`;
  return note;
}

// The first free-standing three-digit number from 100 to 599 in an error text, or null.
export function statusOf(errorText) {
  for (const m of String(errorText).matchAll(/(?<!\d)(\d{3})(?!\d)/g)) {
    const n = Number(m[1]);
    if (n >= 100 && n <= 599) return n;
  }
  return null;
}

// "rejected", "refused" or "failed".
export function classifyFailure(errorText) {
  const s = statusOf(errorText);
  if (s === 401 || /credentials rejected/i.test(String(errorText))) return 'rejected';
  if (s === 403) return 'refused';
  return 'failed';
}

// The detail of a "credentials rejected: …" text (after an optional "HTTP 401 —"), or null.
export function rejectionDetail(errorText) {
  const m = /^(?:HTTP\s*\d{3}\s*[—–-]\s*)?credentials rejected:(.*)$/is.exec(String(errorText));
  return m && m[1].trim() ? m[1].trim() : null;
}
