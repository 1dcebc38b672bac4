import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  SETTINGS_SCHEMA, SCHEMA_BY_KEY, SETTINGS_STORAGE_KEY, AUTORELOAD_MIGRATED_KEY, snapRange, schemaProblems,
  loadSettingsWithNotice, saveSettings, writeSetting, resetSettings, createSettingsEffects,
} from '../../frontend-dist/core/settings.js';

const fakeStorage = (init = {}) => {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), m };
};
const quiet = { warn: () => {} };
const load = (stored, extra = {}) =>
  loadSettingsWithNotice(fakeStorage({ [SETTINGS_STORAGE_KEY]: JSON.stringify(stored), ...extra }), quiet);

describe('settings schema and snapping', () => {
  it('has 58 entries, 53 display then 5 recording, and a consistent grid', () => {
    assert.equal(SETTINGS_SCHEMA.length, 58);
    assert.deepEqual([...new Set(SETTINGS_SCHEMA.map((e) => e.tab))], ['display', 'recording']);
    assert.equal(SETTINGS_SCHEMA.filter((e) => e.tab === 'recording').length, 5);
    assert.deepEqual(SETTINGS_SCHEMA.filter((e) => e.hidden).map((e) => e.key), ['recEnabled']);
    assert.deepEqual(schemaProblems(), []);
    assert.equal(SCHEMA_BY_KEY.get('offlineShipsWindow').options.length, 10);
  });

  it('reports a range that is off its grid', () => {
    const lines = schemaProblems([{ type: 'range', key: 'x', min: 0, max: 1, step: 0.3, default: 0.5 }]);
    assert.equal(lines.length, 2);
    assert.match(lines[0], /slider will stop at 0\.9\.$/);
  });

  it('snaps to the grid with the step decimals and clamps', () => {
    const e = (k) => SCHEMA_BY_KEY.get(k);
    const cases = [
      ['maxAircraft', 1234, 1230], ['maxAircraft', 7, 10], ['maxAircraft', 999999, 50000], ['maxAircraft', 'abc', undefined],
      ['nightOpacity', 0.4300001, 0.44], ['nightOpacity', 0.9, 0.7], ['nightOpacity', 0.1, 0.1], ['nightOpacity', 0.37, 0.38],
      ['iconScale', 1.26, 1.3], ['mapBrightness', 1.07, 1.05], ['renderTickMs', 424, 400], ['maxShips', Infinity, undefined],
    ];
    for (const [k, v, want] of cases) assert.equal(snapRange(e(k), v), want, `${k} ${v}`);
    // 0.425 lies on a half step in decimal: either neighbour is right.
    assert.ok([0.42, 0.44].includes(snapRange(e('nightOpacity'), 0.425)));
  });
});

describe('settings load', () => {
  it('overlays the defaults, keeps unknown keys and survives bad storage', () => {
    const { settings } = load({ dayNight: true, futureKey: { a: 1 } });
    assert.equal(settings.dayNight, true);
    assert.deepEqual(settings.futureKey, { a: 1 });
    for (const text of ['{not json', '[1,2]', '"x"', 'null']) {
      const s = loadSettingsWithNotice(fakeStorage({ [SETTINGS_STORAGE_KEY]: text }), quiet).settings;
      assert.equal(s.nightOpacity, 0.42, text);
    }
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    assert.equal(loadSettingsWithNotice(throwing, quiet).settings.maxCameras, 1000);
  });

  it('resets the domain caps at every start and mends the old camera cap', () => {
    const cases = [
      [{ maxAircraft: 5000, maxShips: 90000, maxCameras: 250 }, { maxAircraft: 200, maxShips: 200, maxCameras: 1000 }],
      [{ maxCameras: 260 }, { maxCameras: 260 }],
    ];
    for (const [stored, want] of cases) {
      const { settings } = load(stored);
      for (const [k, v] of Object.entries(want)) assert.equal(settings[k], v, k);
    }
  });

  it('converts the legacy window keys and drops them', () => {
    const cases = [
      [{ showLostAircraft: true }, 'lostAircraftWindow', '1h'],
      [{ showLostAircraft: 'yes' }, 'lostAircraftWindow', 'off'],
      [{ showLostAircraft: true, lostAircraftWindow: '3d' }, 'lostAircraftWindow', '3d'],
      [{ showOfflineShips: false }, 'offlineShipsWindow', 'off'],
      [{ showOfflineShips: 0 }, 'offlineShipsWindow', '6h'],
      [{ lostAircraftWindow: '2h' }, 'lostAircraftWindow', 'off'],
      [{ offlineShipsWindow: 7 }, 'offlineShipsWindow', '6h'],
    ];
    for (const [stored, key, want] of cases) {
      const { settings } = load(stored);
      assert.equal(settings[key], want, JSON.stringify(stored));
      assert.ok(!('showLostAircraft' in settings) && !('showOfflineShips' in settings));
    }
  });

  it('converts and snaps stored range values; not-a-number takes the default', () => {
    const { settings } = load({ nightOpacity: '0.435', smoothingMs: 'fast', trailMaxPoints: null, renderTickMs: '', iconScale: 9 });
    assert.deepEqual(
      [settings.nightOpacity, settings.smoothingMs, settings.trailMaxPoints, settings.renderTickMs, settings.iconScale],
      [0.44, 600, 0, 100, 2.5],
    );
  });

  it('turns the old 90-minute auto-reload off once, with a notice', () => {
    const storage = fakeStorage({ [SETTINGS_STORAGE_KEY]: JSON.stringify({ autoReloadMin: 90 }) });
    const first = loadSettingsWithNotice(storage, quiet);
    assert.equal(first.settings.autoReloadMin, 0);
    assert.equal(first.autoReloadNotice, true);
    assert.equal(storage.getItem(AUTORELOAD_MIGRATED_KEY), '1');
    // The user sets 90 again: the next start keeps it.
    saveSettings({ ...first.settings, autoReloadMin: 90 }, storage);
    const second = loadSettingsWithNotice(storage, quiet);
    assert.equal(second.settings.autoReloadMin, 90);
    assert.equal(second.autoReloadNotice, false);
  });

  it('writes unknown keys back with the next save', () => {
    const storage = fakeStorage({ [SETTINGS_STORAGE_KEY]: JSON.stringify({ showLostAircraft: true, zz: 'keep' }) });
    const { settings } = loadSettingsWithNotice(storage, quiet);
    assert.equal(storage.getItem(SETTINGS_STORAGE_KEY).includes('showLostAircraft'), true);
    saveSettings(settings, storage);
    const saved = JSON.parse(storage.getItem(SETTINGS_STORAGE_KEY));
    assert.equal(saved.zz, 'keep');
    assert.equal(saved.lostAircraftWindow, '1h');
    assert.ok(!('showLostAircraft' in saved));
  });
});

describe('settings change effects', () => {
  const setup = (over = {}) => {
    const calls = [];
    const settings = { ...Object.fromEntries(SETTINGS_SCHEMA.map((e) => [e.key, e.default])), ...over };
    const rec = (name) => (...a) => {
      calls.push([name, ...a]);
    };
    const names = [
      'reapplyLayerFilters', 'applyCameraLayerVisibility', 'rebuildLegend', 'refreshAlertToolbar', 'silenceAlarm', 'applyMapFilter',
      'applySkyWatch', 'applyIconScale', 'pushShipBroadcastPrefs', 'applyColorRules', 'restartAutoReload', 'restartAircraftTimer',
      'redrawSelectedOrbit', 'evaluateWholeMapAutoRecord', 'refreshAirports', 'refreshSeaports', 'applyDayNightVisibility', 'refreshDayNight',
      'setNightOpacity', 'redrawTwilight', 'applyRadiosondes', 'refreshRecordingStatus', 'startManualSession', 'stopSession',
      'rebuildCameraFeatures', 'reloadCommunityCameras', 'loadRoadCameras', 'pushShipsLastSeenWindow', 'pushAircraftLastSeenWindow',
      'renderShips', 'renderSatellites', 'trailsChanged', 'redrawWeatherLegends', 'toast',
    ];
    const deps = Object.fromEntries(names.map((n) => [n, rec(n)]));
    deps.renderAircraft = () => {
      calls.push(['renderAircraft']);
      throw new Error('boom');
    };
    deps.invoke = (name, args) => {
      calls.push(['invoke', name, args]);
      return Promise.resolve();
    };
    deps.isSessionRunning = () => over.running === true;
    deps.visibleNowCount = () => 1;
    return { apply: createSettingsEffects(settings, deps), calls, settings };
  };
  const names = (calls) => calls.map((c) => (c[0] === 'invoke' ? `invoke:${c[1]}` : c[0]));

  it('dispatches each key to its effect', () => {
    const cases = [
      ['notableOnly', {}, ['reapplyLayerFilters']],
      ['heatmapShips', {}, ['reapplyLayerFilters', 'applyCameraLayerVisibility']],
      ['heatmapCameras', {}, ['applyCameraLayerVisibility']],
      ['alarmEnabled', { alarmEnabled: false }, ['refreshAlertToolbar', 'silenceAlarm']],
      ['alarmEnabled', { alarmEnabled: true }, ['refreshAlertToolbar']],
      ['shipColorMode', {}, ['applyColorRules', 'rebuildLegend']],
      ['dayNight', { dayNight: true }, ['applyDayNightVisibility', 'refreshDayNight']],
      ['dayNight', { dayNight: false }, ['applyDayNightVisibility']],
      ['recKeepAwake', { recKeepAwake: 'x' }, ['invoke:set_keep_awake']],
      ['recEnabled', { recEnabled: true }, ['startManualSession']],
      ['recEnabled', { recEnabled: false, running: true }, ['stopSession']],
      ['recEnabled', { recEnabled: false }, ['invoke:set_recording_enabled']],
      ['showCommunityCams', { showCommunityCams: true }, ['reloadCommunityCameras', 'rebuildCameraFeatures', 'rebuildLegend']],
      ['showRoadCamsStill', {}, ['loadRoadCameras', 'rebuildCameraFeatures', 'rebuildLegend']],
      ['lostAircraftWindow', {}, ['pushAircraftLastSeenWindow', 'renderAircraft']],
      ['maxAircraft', {}, []],
      ['smoothingMs', {}, []],
    ];
    for (const [key, over, want] of cases) {
      const { apply, calls } = setup(over);
      apply(key);
      assert.deepEqual(names(calls), want, key);
    }
  });

  it('sends the backend values and keeps repainting after a failing renderer', async () => {
    const { apply, calls } = setup({ recRetentionMin: 120, autoRecordEmergencyObjects: 'yes' });
    apply('recRetentionMin');
    apply('autoRecordEmergencyObjects');
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(calls.filter((c) => c[0] === 'invoke').map((c) => c.slice(1)), [
      ['set_recording_retention', { minutes: 120 }],
      ['set_auto_record_emergencies', { enabled: false }],
    ]);
    assert.ok(names(calls).includes('refreshRecordingStatus'));
    const errors = [];
    const orig = console.error;
    console.error = (m) => errors.push(m);
    const t = setup();
    t.apply('unitSpeed');
    console.error = orig;
    assert.deepEqual(names(t.calls), ['redrawWeatherLegends', 'renderAircraft', 'renderShips', 'renderSatellites']);
    assert.deepEqual(errors, ['[labels] aircraft repaint failed']);
  });

  it('reset restores every default, saves once and applies every key', () => {
    const { apply, calls, settings } = setup({ recEnabled: true, running: true, futureKey: 5, dayNight: true });
    let saves = 0;
    resetSettings(settings, { apply, save: () => saves++, rerender: () => calls.push(['rerender']) });
    assert.equal(settings.dayNight, false);
    assert.equal(settings.futureKey, 5);
    assert.equal(saves, 1);
    const n = names(calls);
    assert.equal(n[0], 'rerender');
    assert.ok(n.includes('stopSession') && n.includes('invoke:set_recording_retention') && n.includes('invoke:set_keep_awake'));
  });

  it('a writer snaps range values and refuses text', () => {
    const s = { maxAircraft: 200 };
    const applied = [];
    assert.equal(writeSetting(s, 'maxAircraft', 1234, { apply: (k) => applied.push(k) }), true);
    assert.equal(s.maxAircraft, 1230);
    assert.equal(writeSetting(s, 'maxAircraft', 'lots', { apply: (k) => applied.push(k) }), false);
    assert.equal(s.maxAircraft, 1230);
    assert.deepEqual(applied, ['maxAircraft']);
  });
});
