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

// The members a layer loaded on demand takes before its module is in without loading it: what
// they would act on the layer does not hold yet (nothing is drawn, kept or filtered), and its
// start reads the settings, the state and the style as they are then.
const QUIET_BEFORE_LOAD = new Set(['install', 'render', 'settingChanged', 'free', 'playbackStopped']);

// The stand-in, in the contract's shape, of a layer whose module is loaded on demand: `load()`
// resolves the module's layer object. Until it is asked to load, the stand-in keeps the page
// context (start) and the filter hooks (setFilter), answers renderEveryMs() with 0, lets the
// members above and chipChanged(false) pass, and keeps the calls named in `waits` (the domain's
// part of the boot, run once it is in). Any other call loads it: the chip switched on, a card,
// a click, a feed's or a recording's frame, a page call beyond those kept. Once the module is in
// and fits the contract, the layer is started with the kept context and hooks, installed when
// `styleReady()` says a style is in place, the kept calls run in the order they came, then
// `onLoaded(layer)`, then every call made while it loaded, in order. A call that loads, or comes
// while loading, answers a promise of its result. Of a kept member only its last call is run
// (they are pushes of the state as it is then). `early` gives members that do their work without
// the module before it is in: (page, ...args) → what the layer's member answers. Without
// `styleReady` and `onLoaded` the stand-in asks the start context: `page.styleIn()` and
// `page.layerLoaded(stand)`.
export function deferredLayer(name, load, { extras = [], waits = [], early = {}, styleReady = null, onLoaded = null, preload = null } = {}) {
  // Without its own, a stand-in asks the page context it was started with.
  const styleIn = () => (styleReady ? styleReady() : !!page?.styleIn?.());
  const loadedIn = (layer) => (onLoaded ? onLoaded(layer) : page?.layerLoaded?.(layer));
  const waiting = new Set(waits);
  let real = null;
  let loading = null;
  let page = null;
  let hooks;
  let hasHooks = false;
  const kept = new Map(); // member -> its last arguments, in the order of first calls
  const pending = [];
  const bring = () => {
    // The whole module graph is asked for at once, before the first module is in.
    if (!loading && preload) {
      try {
        preload();
      } catch (e) {
        console.warn(`[domains] ${name}: preload failed:`, e);
      }
    }
    loading ??= Promise.resolve()
      .then(load)
      .then((layer) => {
        const problems = contractProblems(layer, name, extras);
        if (problems.length) throw new LayerContractError(`[domains] layer contract not met:\n  ${problems.join('\n  ')}`);
        layer.start(page);
        if (hasHooks) layer.setFilter(hooks);
        if (styleIn()) layer.install();
        for (const [m, args] of kept) layer[m](...args);
        kept.clear();
        real = layer;
        console.info(`[domains] ${name} loaded on demand`);
        try {
          loadedIn(stand);
        } catch (e) {
          console.error(`[domains] ${name}: what follows its load failed:`, e);
        }
        for (const p of pending.splice(0)) p();
        return layer;
      })
      .catch((e) => {
        console.error(`[domains] ${name} failed to load:`, e?.message ?? e);
        loading = null;
        for (const p of pending.splice(0)) p(e);
        throw e;
      });
    loading.catch(() => {});
    return loading;
  };
  // A call that waits for the module: run in order once it is in.
  const later = (m, args) =>
    new Promise((resolve, reject) => {
      pending.push((failed) => {
        if (failed) return reject(failed);
        try {
          resolve(real[m](...args));
        } catch (e) {
          reject(e);
        }
      });
      bring();
    });
  const stand = {
    name,
    get loaded() {
      return real !== null;
    },
    // Loads the module (once); resolves the layer object.
    load: () => (real ? Promise.resolve(real) : bring()),
  };
  for (const m of [...LAYER_MEMBERS, ...extras]) {
    if (m === 'name') continue;
    stand[m] = (...args) => {
      if (real) return real[m](...args);
      if (!loading) {
        if (m === 'start') {
          page = args[0];
          return undefined;
        }
        if (m === 'setFilter') {
          hooks = args[0];
          hasHooks = true;
          return undefined;
        }
        if (m === 'renderEveryMs') return 0;
        if (QUIET_BEFORE_LOAD.has(m) || (m === 'chipChanged' && !args[0])) return undefined;
        if (Object.hasOwn(early, m)) return early[m](page, ...args);
        if (waiting.has(m)) {
          kept.set(m, args);
          return undefined;
        }
      } else if (m === 'renderEveryMs') return 0;
      return later(m, args);
    };
  }
  return stand;
}
