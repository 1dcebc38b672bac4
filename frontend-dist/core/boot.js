// Boot steps that talk to the backend: the splash hand-over, the pushed recording preferences,
// the migration notice, the event subscriptions with the playback gate and the layer restore.
// Everything comes in as arguments, so node's test runner drives them with a fake bridge.

import { makeOnce } from './state.js';

export const LIVE_CHIPS = [
  ['t-aircraft', 'aircraft'],
  ['t-ships', 'ships'],
  ['t-satellites', 'satellites'],
  ['t-ground', 'ground'],
];

export function takeBridge(win) {
  const b = win?.__VANTORIX__;
  return {
    invoke: typeof b?.core?.invoke === 'function' ? b.core.invoke : null,
    listen: typeof b?.event?.listen === 'function' ? b.event.listen : null,
    dialog: b?.dialog ?? null,
  };
}

export function makeSplashCloser(invoke) {
  return makeOnce(() => (invoke ? invoke('close_splashscreen', {}) : undefined));
}

export function pushRecordingPrefs(invoke, settings) {
  if (!invoke) return;
  const minutes = Number(settings.recRetentionMin) || 60;
  invoke('set_recording_retention', { minutes }).catch(() => {});
  invoke('set_keep_awake', { enabled: settings.recKeepAwake !== false }).catch(() => {});
  invoke('set_auto_record_emergencies', { enabled: settings.autoRecordEmergencyObjects === true }).catch(() => {});
}

export async function startMigrationNotice(invoke, toast) {
  if (!invoke) return;
  let r;
  try {
    r = await invoke('migration_notice', {});
  } catch (e) {
    console.warn('[migrate] notice unavailable:', e);
    return;
  }
  if (!r || r.migrated !== true) return;
  console.info('[migrate]', r);
  if (Array.isArray(r.errors) && r.errors.length > 0) console.warn('[migrate] errors:', r.errors);
  if (r.settingsCarriedOver === false) {
    toast('Your settings could not be carried over from the previous version — you may need to set them up again.', 'warn', 15000);
  }
}

// Live events reach the stores only outside playback; satellites and transit also only while
// their layer (or, for transit, a tracked vehicle) needs them.
export function eventHandlers(uiState, ingest) {
  const live = () => !uiState.playback.active;
  return [
    ['aircraft-update', (p) => live() && ingest.aircraft(p)],
    ['ships-update', (p) => live() && ingest.ships(p)],
    ['satellites-update', (p) => live() && uiState.showSatellites && ingest.satellites(p)],
    [
      'ground-update',
      (p) => live() && (uiState.showGround || uiState.trackedIds.ground.size > 0) && ingest.ground(p),
    ],
    ['aircraft-status', () => {}],
  ];
}

export async function subscribeBackendEvents({ listen, invoke, uiState, ingest, setStatus, pushShipBroadcastPrefs }) {
  if (!listen) {
    setStatus('Map only — no backend: open this page from the Vantorix app', 'warn');
    console.error('[boot] the shell interface is missing: this page must run inside the Vantorix application');
    return;
  }
  for (const [name, handle] of eventHandlers(uiState, ingest)) {
    await listen(name, (e) => {
      try {
        handle(e?.payload);
      } catch (err) {
        console.error(`[events] ${name} handler failed:`, err);
      }
    });
  }
  await Promise.resolve(pushShipBroadcastPrefs()).catch((e) => console.warn('[ships] broadcast prefs push failed:', e));
  if (invoke && uiState.showSatellites) {
    try {
      const snap = await invoke('get_satellites_snapshot', {});
      // A recording opened meanwhile (the file the app was started with) keeps its own catalogue.
      if (Array.isArray(snap?.tles) && snap.tles.length > 0 && !uiState.playback.active) ingest.satellites(snap);
    } catch (e) {
      console.warn('[init] get_satellites_snapshot failed:', e);
    }
  }
}

export function setDomainEnabled(invoke, domain, enabled) {
  if (!invoke) return Promise.resolve();
  return invoke('set_domain_enabled', { domain, enabled }).catch((e) =>
    console.warn(`set_domain_enabled(${domain}, ${enabled}) failed:`, e),
  );
}

// Chips are switched on through their own change handling, which confirms the domain to the
// backend; a chip left off is confirmed off only where the backend does not already hold it off,
// since switching a domain off clears its table (the ships the start-up restored from disk,
// distress beacons among them, would be dropped).
export async function restoreLayers({ invoke, chipFor, makeChangeEvent }) {
  let flags = {};
  try {
    flags = (await invoke('get_domain_enabled', {})) ?? {};
  } catch (e) {
    console.warn('[boot] backend domain set unavailable:', e);
    flags = {};
  }
  const on = [];
  for (const [chipId, domain] of LIVE_CHIPS) {
    const chip = chipFor(chipId);
    if (!chip) continue;
    if (flags[domain] === true) {
      chip.checked = true;
      chip.dispatchEvent(makeChangeEvent());
    }
    if (chip.checked) on.push(domain);
    else if (flags[domain] !== false) await setDomainEnabled(invoke, domain, false);
  }
  if (on.length > 0) console.info('[boot] restored live layers from the backend:', on.join(', '));
  return on;
}

// The three splash moments the boot arms itself (the fourth is an offline connectivity state).
export function armSplashMoments({ closeSplashOnce, setTimer = setTimeout }) {
  setTimer(closeSplashOnce, 10000);
  return {
    firstStyleLoaded(map) {
      setTimer(closeSplashOnce, 7000);
      map.once('idle', closeSplashOnce);
    },
  };
}

// Asks for the connectivity state once and follows its event; offline shows the gate at once.
export async function startConnectivityGate({ invoke, listen, closeSplashOnce, onStatus = () => {} }) {
  if (!invoke || !listen) return;
  const take = (s) => {
    onStatus(s);
    if (s?.state === 'offline') closeSplashOnce();
  };
  try {
    await listen('connectivity-status', (e) => take(e?.payload));
    take(await invoke('connectivity_status', {}));
  } catch (e) {
    console.warn('[net] gate bootstrap failed:', e);
  }
}
