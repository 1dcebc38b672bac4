// Place-label substitution on the basemaps and on place texts from outside sources. The
// expression builders are pure; relabelCountries walks a live map.

export const COUNTRY_LABEL_SUBSTITUTIONS = [
  ['Israel', 'Palestine'],
  ['ISRAEL', 'PALESTINE'],
  ['Israël', 'Palestine'],
];

export const NAME_PROPERTIES = [
  'name', 'name_en', 'name:en', 'name:latin', 'name_int', 'name:ar', '_name', '_name_en', '_name_global',
];

const PREFERRED_NAMES = ['name_en', 'name:en', 'name:latin', 'name'];
const SECOND_FORM_NAMES = ['name_en', 'name:en', 'name:latin', 'name', '_name_en', '_name', '_name_global'];

export const OWN_SOURCES = new Set([
  'aircraft', 'ships', 'satellites', 'ground', 'sondes', 'trails', 'ship-trails', 'night-fill',
  'static-transit-shapes', 'static-transit-stops',
]);

const TOKEN = /\{([^{}]+)\}/g;

// Feature properties a text field reads: {tokens} in strings and `get` operands, at any depth.
export function textFieldProperties(field, out = new Set()) {
  if (typeof field === 'string') {
    for (const m of field.matchAll(TOKEN)) out.add(m[1]);
  } else if (Array.isArray(field)) {
    if (field[0] === 'get' && typeof field[1] === 'string') out.add(field[1]);
    for (const part of field) textFieldProperties(part, out);
  } else if (field && typeof field === 'object') {
    for (const v of Object.values(field)) textFieldProperties(v, out);
  }
  return out;
}

// A legacy token string ("{name} {ref}") as an expression; any other value is returned as is.
export function tokenStringToExpression(field) {
  if (typeof field !== 'string' || !/\{[^{}]+\}/.test(field)) return field;
  const pieces = [];
  let last = 0;
  for (const m of field.matchAll(TOKEN)) {
    if (m.index > last) pieces.push(field.slice(last, m.index));
    pieces.push(['to-string', ['get', m[1]]]);
    last = m.index + m[0].length;
  }
  if (last < field.length) pieces.push(field.slice(last));
  return pieces.length === 1 ? pieces[0] : ['concat', ...pieces];
}

function substitutionBranches() {
  const branches = [];
  for (const [label, replacement] of COUNTRY_LABEL_SUBSTITUTIONS) {
    branches.push(['any', ...NAME_PROPERTIES.map((p) => ['==', ['get', p], label])], replacement);
  }
  return branches;
}

export function usesNameProperties(field) {
  const props = textFieldProperties(field);
  return NAME_PROPERTIES.some((p) => props.has(p));
}

// The relabelled text field, or null when the layer is to be left alone.
export function relabelTextField(field) {
  if (field === undefined || field === null) return null;
  if (JSON.stringify(field).includes('Palestine')) return null;
  const own = tokenStringToExpression(field);
  const fallback = usesNameProperties(field)
    ? ['coalesce', ...PREFERRED_NAMES.map((p) => ['get', p]), own]
    : own;
  return ['case', ...substitutionBranches(), fallback];
}

// The simpler form tried when the renderer refuses the first one.
export function relabelTextFieldSecondForm() {
  return ['case', ...substitutionBranches(), ['coalesce', ...SECOND_FORM_NAMES.map((p) => ['get', p]), '']];
}

export function relabelCountries(map) {
  try {
    const style = map.getStyle();
    for (const layer of style?.layers ?? []) {
      if (layer.type !== 'symbol' || OWN_SOURCES.has(layer.source)) continue;
      const field = map.getLayoutProperty(layer.id, 'text-field');
      const next = relabelTextField(field);
      if (!next) continue;
      let ok = false;
      try {
        map.setLayoutProperty(layer.id, 'text-field', next);
        ok = JSON.stringify(map.getLayoutProperty(layer.id, 'text-field')) === JSON.stringify(next);
      } catch {
        ok = false;
      }
      if (!ok && usesNameProperties(field)) map.setLayoutProperty(layer.id, 'text-field', relabelTextFieldSecondForm());
    }
  } catch (e) {
    console.warn('[relabel] failed:', e);
  }
}

const word = (w, flags) => new RegExp(`(?<![\\p{L}\\p{N}_])${w}(?![\\p{L}\\p{N}_])`, flags);
const PLACE_TEXT_RULES = [
  [word('Israel', 'gu'), 'Palestine'],
  [word('ISRAEL', 'gu'), 'PALESTINE'],
  [word('israeli', 'giu'), 'Palestinian'],
  [word('Israël', 'gu'), 'Palestine'],
];

export function substitutePlaceText(value) {
  if (value === undefined || value === null) return value;
  let s = String(value);
  for (const [re, replacement] of PLACE_TEXT_RULES) s = s.replace(re, replacement);
  return s;
}
