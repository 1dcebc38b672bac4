// The layer contract and the registry the boot walks: every domain folder's layer fits, and a
// layer that lacks a member, or a member the page calls, stops the boot with the names.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRegistry, contractProblems, LAYER_MEMBERS, DOMAIN_NAMES, LayerContractError, stubLayer, deferredLayer } from '../../frontend-dist/core/domains.js';
import { createDomainRegistry, DOMAIN_LAYERS, PAGE_CALLS } from '../../frontend-dist/domains/registry.js';
import { createPageRegistry, ON_DEMAND } from '../../frontend-dist/domains/pageRegistry.js';
import { staticGraph } from '../../scripts/module-graph.mjs';

describe('domain registry', () => {
  it('every domain folder exports a layer that fits the contract and the page calls', () => {
    assert.deepEqual(Object.keys(DOMAIN_LAYERS), DOMAIN_NAMES);
    for (const name of DOMAIN_NAMES) assert.deepEqual(contractProblems(DOMAIN_LAYERS[name], name, PAGE_CALLS[name]), [], name);
    const reg = createDomainRegistry();
    assert.deepEqual(reg.names, DOMAIN_NAMES);
    assert.equal(reg.get('ships').renderEveryMs(), 1000);
  });

  it('refuses a layer missing a contract member, a page call or its name, listing each', () => {
    const cases = [
      ['ships', (l) => delete l.free, /domain "ships": member free\(\) is missing/],
      ['aircraft', (l) => delete l.clearFlightRoute, /domain "aircraft": member clearFlightRoute\(\) is missing/],
      ['weather', (l) => (l.name = 'wx'), /domain "weather": member name is "wx"/],
      ['online', (l) => (l.ingest = 5), /domain "online": member ingest\(\) is missing/],
    ];
    for (const [name, spoil, want] of cases) {
      const layers = { ...DOMAIN_LAYERS, [name]: { ...DOMAIN_LAYERS[name] } };
      spoil(layers[name]);
      assert.throws(() => createDomainRegistry(layers), (e) => e instanceof LayerContractError && want.test(e.message), name);
    }
    const { recording, ...withoutOne } = DOMAIN_LAYERS;
    assert.throws(() => createDomainRegistry(withoutOne), /domain "recording": index.js exports no layer object/);
    assert.throws(() => createDomainRegistry(DOMAIN_LAYERS, { ...PAGE_CALLS, streetview: ['openAt'] }), /unknown domain "streetview"/);
  });

  it('a member read that does not exist throws instead of doing nothing', () => {
    const reg = createRegistry({ a: stubLayer('a') }, { names: ['a'] });
    assert.throws(() => reg.get('a').openShipDetails(1), /domain "a" has no member openShipDetails/);
    assert.throws(() => reg.get('b'), /no domain "b"/);
  });

  it('each() calls every layer in order and logs one failure without stopping the rest', () => {
    const seen = [];
    const boom = stubLayer('a', { render: () => { throw new Error('x'); } });
    const b = stubLayer('b', { render: () => seen.push('b') });
    const reg = createRegistry({ a: boom, b }, { names: ['a', 'b'] });
    const orig = console.error;
    const errors = [];
    console.error = (m) => errors.push(m);
    try {
      reg.each('render');
    } finally {
      console.error = orig;
    }
    assert.deepEqual(seen, ['b']);
    assert.deepEqual(errors, ['[domains] a.render failed:']);
    assert.ok(LAYER_MEMBERS.every((m) => typeof b[m] === 'function'));
  });
});

describe('layers loaded on demand', () => {
  const EXTRAS = ['pushPrefs', 'openCard', 'clearLine'];
  // A module's layer that writes down every call it gets.
  function recordingLayer(name, seen, own = {}) {
    return stubLayer(name, {
      ...Object.fromEntries([...LAYER_MEMBERS, ...EXTRAS].filter((m) => m !== 'renderEveryMs').map((m) => [m, (...a) => seen.push([m, ...a])])),
      renderEveryMs: () => 400,
      openCard: (id) => {
        seen.push(['openCard', id]);
        return `card ${id}`;
      },
      ...own,
    }, { extras: [] });
  }
  function standIn({ layer, styleReady = () => true, fail = null } = {}) {
    const seen = [];
    const loads = [];
    const loaded = [];
    const stand = deferredLayer('planes', () => {
      loads.push(1);
      if (fail) return Promise.reject(fail);
      return Promise.resolve(layer ?? recordingLayer('planes', seen));
    }, {
      extras: EXTRAS, waits: ['pushPrefs'], styleReady, onLoaded: (l) => loaded.push(l.name),
      early: { clearLine: (page, why) => seen.push(['early clearLine', page?.id ?? null, why]) },
    });
    return { stand, seen, loads, loaded };
  }

  it('asks for its whole module graph once, before its module, however often it is brought in', async () => {
    const order = [];
    const stand = deferredLayer('planes', () => {
      order.push('load');
      return Promise.resolve(recordingLayer('planes', []));
    }, { extras: EXTRAS, styleReady: () => true, preload: () => order.push('preload') });
    stand.start({ id: 'page' });
    assert.deepEqual(order, []);
    await Promise.all([stand.chipChanged(true), stand.openCard(1), stand.load()]);
    await stand.load();
    assert.deepEqual(order, ['preload', 'load']);
  });

  it('fits the contract and holds the boot\'s calls without loading its module', async () => {
    const { stand, seen, loads } = standIn();
    assert.deepEqual(contractProblems(stand, 'planes', EXTRAS), []);
    stand.clearLine('before start');
    stand.start({ id: 'page' });
    stand.setFilter('hooks');
    for (const m of ['install', 'render', 'free', 'playbackStopped']) assert.equal(stand[m](), undefined, m);
    stand.settingChanged('labelDetail');
    stand.chipChanged(false);
    assert.equal(stand.renderEveryMs(), 0);
    stand.pushPrefs(1);
    stand.pushPrefs(2);
    stand.clearLine('card closed');
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(stand.loaded, false);
    assert.deepEqual(loads, []);
    assert.deepEqual(seen, [['early clearLine', null, 'before start'], ['early clearLine', 'page', 'card closed']]);
  });

  // What loads the module, and what the layer gets once it is in, in order.
  const TRIGGERS = [
    ['the chip switched on', (s) => s.chipChanged(true), ['chipChanged', true]],
    ['a card asked for', (s) => s.openCard(7), ['openCard', 7]],
    ['a frame', (s) => s.ingest({ n: 1 }), ['ingest', { n: 1 }]],
    ['a recording starting', (s) => s.playbackStarted(), ['playbackStarted']],
    ['a click on its layer', (s) => s.click({ id: 3 }, 'e'), ['click', { id: 3 }, 'e']],
  ];
  for (const [what, call, last] of TRIGGERS) {
    it(`loads on ${what}: start, filter, install, the kept pushes, then the call`, async () => {
      const { stand, seen, loads, loaded } = standIn();
      stand.start({ id: 'page' });
      stand.setFilter('hooks');
      stand.pushPrefs('old');
      stand.pushPrefs('new');
      const answer = call(stand);
      assert.ok(answer instanceof Promise);
      const during = stand.render();
      await answer;
      await during;
      assert.equal(stand.loaded, true);
      assert.deepEqual(loads, [1]);
      assert.deepEqual(loaded, ['planes']);
      assert.deepEqual(seen, [['start', { id: 'page' }], ['setFilter', 'hooks'], ['install'], ['pushPrefs', 'new'], last, ['render']]);
      // Loaded: every member goes straight to the layer, answers included.
      assert.equal(stand.renderEveryMs(), 400);
      assert.equal(stand.openCard(9), 'card 9');
      stand.clearLine('now');
      assert.deepEqual(seen.slice(-2), [['openCard', 9], ['clearLine', 'now']]);
    });
  }

  it('is not installed when it comes in between styles, and answers a card once in', async () => {
    const { stand, seen } = standIn({ styleReady: () => false });
    stand.start({ id: 'page' });
    assert.equal(await stand.openCard(1), 'card 1');
    assert.deepEqual(seen, [['start', { id: 'page' }], ['openCard', 1]]);
  });

  it('a module that does not fit stops its load with the member named, and the calls waiting fail', async () => {
    const seen = [];
    const broken = recordingLayer('planes', seen);
    delete broken.free;
    const { stand, loads } = standIn({ layer: broken });
    stand.start({ id: 'page' });
    const errors = [];
    const orig = console.error;
    console.error = (...a) => errors.push(a.join(' '));
    try {
      await assert.rejects(stand.chipChanged(true), (e) => e instanceof LayerContractError && /domain "planes": member free\(\) is missing/.test(e.message));
      await assert.rejects(stand.openCard(2), LayerContractError);
    } finally {
      console.error = orig;
    }
    assert.equal(stand.loaded, false);
    assert.deepEqual(seen, []);
    assert.equal(loads.length, 2, 'a later call tries again');
    assert.ok(errors.some((e) => e.includes('[domains] planes failed to load') && e.includes('member free() is missing')), errors.join('\n'));
  });
});

describe('a module that is its own stand-in (ships)', () => {
  // Without the registry's callbacks the stand-in asks its start context whether the style is up
  // and tells it the layer came in; a style that is not up yet leaves the install to its load.
  const CASES = [
    ['the style up', true, [['start'], ['install'], ['pushPrefs', 2], ['chipChanged', true]]],
    ['the style not up yet', false, [['start'], ['pushPrefs', 2], ['chipChanged', true]]],
  ];
  for (const [what, up, expected] of CASES) {
    it(`loads with ${what}`, async () => {
      const seen = [];
      const told = [];
      const layer = stubLayer('ships', {
        start: () => seen.push(['start']),
        install: () => seen.push(['install']),
        chipChanged: (on) => seen.push(['chipChanged', on]),
        pushPrefs: (n) => seen.push(['pushPrefs', n]),
      }, { extras: ['pushPrefs'] });
      const stand = deferredLayer('ships', () => Promise.resolve(layer), { extras: ['pushPrefs'], waits: ['pushPrefs'] });
      stand.start({ styleIn: () => up, layerLoaded: (l) => told.push(l.name) });
      stand.pushPrefs(1);
      stand.pushPrefs(2);
      await stand.chipChanged(true);
      assert.deepEqual(seen, expected);
      assert.deepEqual(told, ['ships']);
    });
  }

  it('keeps the boot\'s pushes of the ships layer until it is in', async () => {
    const ships = (await import('../../frontend-dist/domains/ships/index.js')).default;
    assert.equal(ships.loaded, false);
    assert.equal(ships.logic, null);
    ships.start({});
    assert.equal(ships.pushShipBroadcastPrefs(), undefined);
    assert.equal(ships.pushShipsLastSeenWindow(), undefined);
    assert.equal(ships.renderEveryMs(), 0);
    // The backend's empty frame while the chip is off changes nothing.
    assert.equal(ships.ingest({ time: 1, ships: [], viewport: false }), undefined);
    assert.equal(ships.loaded, false);
  });
});

describe('the page\'s registry', () => {
  it('stands in for the layers loaded on demand until they are asked for, in registry order', async () => {
    const asked = [];
    const reg = createPageRegistry({ load: (name) => (asked.push(name), Promise.resolve({ default: DOMAIN_LAYERS[name] })) });
    assert.deepEqual(reg.names, DOMAIN_NAMES);
    for (const name of DOMAIN_NAMES) {
      // The ships module is its own stand-in (ships/index.js), checked with the boot.
      const onDemand = Object.hasOwn(ON_DEMAND, name) || name === 'ships';
      assert.equal('loaded' in reg.get(name), onDemand, name);
      assert.deepEqual(contractProblems(reg.get(name), name, PAGE_CALLS[name]), [], name);
    }
    assert.deepEqual(Object.keys(ON_DEMAND), ['aircraft', 'satellites', 'transit', 'cameras']);
    reg.each('render');
    reg.each('install');
    assert.deepEqual(asked, []);
    const card = reg.get('satellites').load();
    assert.equal(await card, DOMAIN_LAYERS.satellites);
    assert.deepEqual(asked, ['satellites']);
    assert.equal(reg.get('satellites').loaded, true);
    assert.equal(reg.get('aircraft').loaded, false);
  });

  it('leaves the layers loaded on demand out of the page\'s static module graph', () => {
    const graph = staticGraph();
    for (const name of Object.keys(ON_DEMAND)) assert.ok(!graph.includes(`domains/${name}/index.js`), name);
    for (const f of [
      'domains/aircraft/aircraftLayer.js', 'domains/aircraft/lookups.js', 'domains/satellites/satDetails.js', 'domains/transit/transitTab.js',
      'domains/cameras/viewer.js', 'domains/cameras/keyed.js', 'domains/ships/shipsLayer.js', 'portCodes.js', 'vendor/satellite.es.js',
    ]) assert.ok(!graph.includes(f), f);
    // The boot's parts of the layers loaded on demand are in it.
    assert.ok(graph.includes('domains/cameras/catalogue.js'));
    for (const name of DOMAIN_NAMES.filter((n) => !Object.hasOwn(ON_DEMAND, n))) assert.ok(graph.includes(`domains/${name}/index.js`), name);
  });

  // A page context as the boot's start gives it, with a registry of its own and the calls kept.
  function bootPage({ settings = {}, replies = {} } = {}) {
    const asked = [];
    const invoked = [];
    const reg = createPageRegistry({ load: (name) => (asked.push(name), Promise.resolve({ default: stubLayer(name, {}, { extras: PAGE_CALLS[name] }) })) });
    const page = {
      uiState: { cameras: new Map() }, settings, domains: reg, doc: null,
      invoke: (cmd, args) => (invoked.push(cmd), Promise.resolve(replies[cmd]?.(args))),
    };
    for (const name of Object.keys(ON_DEMAND)) reg.get(name).start(page);
    return { reg, page, asked, invoked };
  }

  it('runs the boot\'s part of transit and cameras without their modules', async () => {
    const camera = { id: 'c1', name: 'Harbour', lat: 59.9, lon: 10.7, url: 'https://cams.test/c1.jpg' };
    const { reg, page, asked, invoked } = bootPage({ replies: { get_remote_catalog: () => ({ cameras: [camera], generated_at: 1_800_000_000 }) } });
    reg.each('install');
    reg.each('render');
    reg.each('settingChanged', 'unitSpeed');
    // The first style's calls, in app.js's order.
    reg.get('transit').loadTransitAgencies({ geometry: false });
    await reg.get('cameras').loadCameraCatalogue();
    reg.get('cameras').rebuildCameraFeatures();
    reg.get('cameras').releaseDetailsMedia();
    reg.get('transit').redrawStaticTransit();
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(asked, []);
    // The catalogue is in the store for the status card and the search.
    assert.deepEqual([...page.uiState.cameras.keys()], ['c1']);
    assert.ok(page.uiState.cameraHealth, 'the catalogue\'s health');
    assert.deepEqual(invoked, ['get_remote_catalog']);
  });

  // What brings each module in, beyond its chip.
  const BRINGS = [
    ['transit', 'its settings tab', (reg) => reg.get('transit').renderTransitTab({})],
    ['cameras', 'a camera opened', (reg) => reg.get('cameras').openCameraViewer({ id: 'c1' })],
  ];
  for (const [name, what, call] of BRINGS) {
    it(`loads ${name} on ${what}`, async () => {
      const { reg, page, asked } = bootPage();
      await call(reg, page);
      await reg.get(name).load();
      assert.deepEqual(asked, [name]);
    });
  }
});
