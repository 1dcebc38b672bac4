// The layer contract and the registry the boot walks: every domain folder's layer fits, and a
// layer that lacks a member, or a member the page calls, stops the boot with the names.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRegistry, contractProblems, LAYER_MEMBERS, DOMAIN_NAMES, LayerContractError, stubLayer } from '../../frontend-dist/core/domains.js';
import { createDomainRegistry, DOMAIN_LAYERS, PAGE_CALLS } from '../../frontend-dist/domains/registry.js';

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
