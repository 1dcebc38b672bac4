// Shared by the playback browser tests: the stand-in's AIS key in a data folder, the log of what
// the page's stores held after each live frame, and the frames that may be in force at a time.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// The user's saved AIS key, as the API Keys settings write it, so the stand-in's ships stream.
export function writeStandInKeys(data) {
  mkdirSync(join(data, 'com.vantorix.app'), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(data, 'com.vantorix.app', 'api-keys.json'),
    JSON.stringify({ activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Test', aisStreamKey: 'stand-in-key' }] }),
    { mode: 0o600 },
  );
}

// In the page: after every live aircraft and ships frame, what the globe's stores hold (id →
// reported position), with the arrival time. The layers' own listeners ran first.
export function logLiveFrames() {
  window.__liveLog = [];
  const bridge = window.__VANTORIX__;
  const take = (kind) => () =>
    setTimeout(() => {
      const p = window.__vantorixPage.uiState;
      if (p.playback.active) return;
      const store = kind === 'aircraft' ? p.aircraft : p.ships;
      const items = {};
      for (const [id, r] of store) items[String(id)] = [r.lon, r.lat];
      window.__liveLog.push({ kind, at: Date.now() / 1000, items });
    }, 0);
  return Promise.all([bridge.event.listen('aircraft-update', take('aircraft')), bridge.event.listen('ships-update', take('ships'))]);
}

// Whole seconds at which the frame in force is unambiguous as far as the page can tell: no frame of
// either kind arrived in the second before nor in the two after, and one of each arrived before
// (after `from`).
export function quietTimes(log, from, to) {
  const arrivals = log.map((e) => e.at);
  const out = [];
  for (let ts = Math.ceil(from) + 1; ts < to; ts++) {
    if (arrivals.some((a) => a > ts - 1 && a < ts + 2)) continue;
    const before = (kind) => log.filter((e) => e.kind === kind && e.at >= from && e.at <= ts - 1).at(-1);
    const ac = before('aircraft');
    if (ac && before('ships')) out.push({ ts, aircraft: candidates(log, 'aircraft', ts), ships: candidates(log, 'ships', ts), acAt: ac.at });
  }
  return out;
}

// The recorder stamps a frame with its own clock when it takes it off its channel, and the page
// gets the same frame over the bridge; on a loaded machine either can run seconds behind the
// other. So the frame in force at `ts` is the last one that reached the page before it, or the one
// just before that (the recorder was late), or the next one (the page was late). Closest first.
export function candidates(log, kind, ts) {
  const frames = log.filter((e) => e.kind === kind);
  const i = frames.findLastIndex((e) => e.at <= ts - 1);
  return [frames[i], frames[i - 1], frames[i + 1]].filter(Boolean).map((e) => e.items);
}

// Three of them on different aircraft frames where the stand-in allows, spread over the session.
export function pickThree(times) {
  const byFrame = new Map();
  for (const t of times) if (!byFrame.has(t.acAt)) byFrame.set(t.acAt, t);
  const distinct = [...byFrame.values()];
  const pool = distinct.length >= 3 ? distinct : times;
  return [pool[0], pool[Math.floor(pool.length / 2)], pool.at(-1)];
}

// Which of the candidate frames (closest first) a held sample of a store matches, id → [lon, lat]
// to 1e-6° (the recorded and the live frame are written by different serialisers); -1 for none.
export function heldCandidate(sample, frames) {
  const ids = Object.keys(sample ?? {});
  if (ids.length === 0) return -1;
  const close = (a, b) => Math.abs(a[0] - b[0]) < 1e-6 && Math.abs(a[1] - b[1]) < 1e-6;
  return frames.findIndex((exp) => ids.every((id) => exp[id] && close(sample[id], exp[id])));
}
