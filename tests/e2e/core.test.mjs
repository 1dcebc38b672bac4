// The application core through the headless shell: a first start with a fresh data folder, and a
// start that migrates a predecessor installation's folder (LOCALAPPDATA names the fixture).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp, removeWhenUnused, routeOutside } from './harness.mjs';

const DATA = (app) => join(app.home, 'data', 'com.vantorix.app');

describe('core commands with a fresh data folder', () => {
  let app;
  before(async () => {
    app = await launchApp({ env: { VANTORIX_TEST_HOOKS: '1' }, beforeOpen: routeOutside });
    // The page's boot confirms each of its four layer chips to the backend; switches made before
    // that would be undone by it.
    for (let i = 0; i < 200; i++) {
      const calls = await app.invoke('plugin:test|calls');
      if (calls.value.filter((n) => n === 'set_domain_enabled').length >= 4) break;
      await new Promise((r) => setTimeout(r, 100));
    }
  });
  after(async () => {
    await app?.close();
  });

  it('reports status and switches domains with their windows', async () => {
    const status = await app.invoke('get_status');
    assert.equal(status.ok, true, JSON.stringify(status));
    assert.deepEqual(Object.keys(status.value), ['aircraft', 'ships', 'satellites', 'ground']);
    assert.deepEqual((await app.invoke('set_domain_enabled', { domain: 'ships', enabled: true })).value, null);
    const flags = await app.invoke('get_domain_enabled');
    assert.equal(flags.value.ships, true, JSON.stringify(flags));
    assert.deepEqual(await app.invoke('set_domain_enabled', { domain: 'boats', enabled: true }), {
      ok: false,
      error: 'unknown domain: boats',
    });
    assert.deepEqual(await app.invoke('set_lastseen_window', { domain: 'ships', seconds: 1.5 }), {
      ok: false,
      error:
        'invalid args `seconds` for command `set_lastseen_window`: invalid type: floating point `1.5`, expected i64',
    });
    assert.deepEqual((await app.invoke('migration_notice')).value, null);
  });

  it('keeps API keys in a file only the user can read', async () => {
    const store = {
      activeProfileId: 'p1',
      profiles: [{ id: 'p1', name: 'Home', aisStreamKey: 'secret-ais' }],
      keyFailover: false,
    };
    assert.deepEqual(await app.invoke('save_api_keys_store', { store }), { ok: true, value: null });
    const file = join(DATA(app), 'api-keys.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(saved.profiles[0].aisStreamKey, 'secret-ais');
    const back = await app.invoke('get_api_keys_store');
    assert.equal(back.value.profiles[0].name, 'Home');
    assert.equal(Object.keys(back.value.profiles[0]).length, 21);
    assert.ok(!app.stderr().includes('secret-ais'), 'a key reached the log');
    const bad = await app.invoke('save_api_keys_store', { store: { profiles: [{ name: 'x' }] } });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /^invalid args `store` for command `save_api_keys_store`: missing field `id`/);
  });
});

describe('first start after the predecessor application', () => {
  let app;
  let old;
  before(async () => {
    old = mkdtempSync(join(tmpdir(), 'vantorix-predecessor-'));
    const root = join(old, 'com.qorlan.brelkin');
    mkdirSync(join(root, 'recordings'), { recursive: true });
    writeFileSync(join(root, 'user-prefs.json'), '{"transitDataTtlDays": 7}');
    writeFileSync(join(root, 'recordings', 'a.kvex'), 'kvex');
    app = await launchApp({ env: { LOCALAPPDATA: old }, beforeOpen: routeOutside });
  });
  after(async () => {
    await app?.close();
    await removeWhenUnused(old);
  });

  it('copies the old data folder and tells the page once', async () => {
    const notice = await app.invoke('migration_notice');
    assert.equal(notice.ok, true);
    assert.equal(notice.value.migrated, true);
    assert.equal(notice.value.settingsCarriedOver, true);
    assert.ok(existsSync(join(DATA(app), 'user-prefs.json')));
    assert.ok(existsSync(join(DATA(app), 'migrated-from-brelkin.txt')));
    assert.match(app.stderr(), /\[migrate\]/);
  });
});
