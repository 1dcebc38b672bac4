// The one contract between the shell and a domain's layer, and the registry the boot walks.
// Every domain folder's index.js exports one layer object; the boot checks each against the
// contract before anything runs, so a missing member fails at start with a clear error instead
// of a call that silently does nothing. docs/frontend.md describes every member.

// Members every layer has, with what they are (all functions except `name`).
export const LAYER_MEMBERS = Object.freeze([
  'start', // (page) once, before the map exists: keep the page context
  'install', // () on every style load, after the fixed layers are in place
  'ingest', // (payload) a backend update for the domain, outside playback
  'render', // () one render pass
  'renderEveryMs', // () → the render timer's period in ms, 0 for no timer
  'settingChanged', // (key) after a setting was written, its effect run and saved
  'chipChanged', // (on) after the domain's chip changed and the backend was told
  'free', // () drop what the switched-off layer holds (tracked objects stay)
  'setFilter', // (hooks) the filter panel's predicates for the domain
  'click', // (props, event) a click on one of the domain's map layers
  'details', // (props) open the details card for one object
  'playbackStarted', // () a recording starts playing
  'playbackStopped', // () playback ended: the live feed comes back
]);

export const DOMAIN_NAMES = Object.freeze([
  'aircraft', 'ships', 'satellites', 'transit', 'cameras', 'weather', 'online', 'recording', 'playback',
]);

export class LayerContractError extends Error {}

// The problems of one layer object against the contract and the extra members the page calls
// on it; an empty list when it fits.
export function contractProblems(layer, expectedName, extras = []) {
  if (!layer || typeof layer !== 'object') return [`domain "${expectedName}": index.js exports no layer object`];
  const out = [];
  if (layer.name !== expectedName) out.push(`domain "${expectedName}": member name is ${JSON.stringify(layer.name)}`);
  for (const m of [...LAYER_MEMBERS, ...extras]) {
    if (typeof layer[m] !== 'function') out.push(`domain "${expectedName}": member ${m}() is missing`);
  }
  return out;
}

// A layer whose members are read through a guard: reading a member that does not exist throws
// (naming it), where a plain object would hand back undefined and the call would fail later.
function guarded(layer) {
  return new Proxy(layer, {
    get(target, prop, receiver) {
      if (typeof prop === 'string' && !(prop in target) && prop !== 'then' && prop !== 'toJSON') {
        throw new LayerContractError(`domain "${target.name}" has no member ${prop}`);
      }
      return Reflect.get(target, prop, receiver);
    },
  });
}

// `layers` maps each domain name to its layer object; `extras` maps a domain name to the
// members the page calls beyond the contract. Throws, listing every problem, when any layer
// does not fit; otherwise returns the registry.
export function createRegistry(layers, { extras = {}, names = DOMAIN_NAMES } = {}) {
  const problems = [];
  for (const n of names) problems.push(...contractProblems(layers[n], n, extras[n] ?? []));
  for (const n of Object.keys(extras)) if (!names.includes(n)) problems.push(`the page calls an unknown domain "${n}"`);
  if (problems.length) throw new LayerContractError(`[domains] layer contract not met:\n  ${problems.join('\n  ')}`);
  const byName = new Map(names.map((n) => [n, guarded(layers[n])]));
  const all = [...byName.values()];
  return {
    names,
    get(name) {
      const l = byName.get(name);
      if (!l) throw new LayerContractError(`no domain "${name}"`);
      return l;
    },
    // Calls `member` on every layer in registry order; one layer's failure is logged and the
    // others still run.
    each(member, ...args) {
      for (const l of all) {
        try {
          l[member](...args);
        } catch (e) {
          console.error(`[domains] ${l.name}.${member} failed:`, e);
        }
      }
    },
  };
}

// The layer object a domain not built yet exports: every member does nothing (the async ones
// resolve), so the page runs the same with or without it. `own` adds or replaces members.
export function stubLayer(name, own = {}, { asyncExtras = [], extras = [] } = {}) {
  const noop = () => {};
  const resolved = () => Promise.resolve();
  const layer = { name };
  for (const m of LAYER_MEMBERS) layer[m] = noop;
  layer.renderEveryMs = () => 0;
  for (const m of extras) layer[m] = noop;
  for (const m of asyncExtras) layer[m] = resolved;
  return Object.assign(layer, own);
}
