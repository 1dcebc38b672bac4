// The packaging watch against a scripted sessions list, a fake clock and fake timers: which
// toasts a quick, a slow, a failed and a resumed save give.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createPackagingWatch, packagingOutcome, savedSizeText } from '../../frontend-dist/domains/recording/packagingWatch.js';

// `listing(nowMs)` gives the rows the backend answers at that moment (or throws).
function rig(listing) {
  let now = 1_000_000;
  const timers = [];
  const toasts = [];
  const done = [];
  const failed = [];
  const watch = createPackagingWatch({
    invoke: () => async (name) => {
      assert.equal(name, 'list_recording_sessions');
      return listing(now);
    },
    toast: (text, o) => toasts.push([o.type, text, o.duration]),
    onDone: (id) => done.push(id),
    onFailed: (id) => failed.push(id),
    nowMs: () => now,
    setTimer: (fn, ms) => (timers.push({ fn, ms }), timers.length),
    clearTimer: () => {},
  });
  // Runs the next poll timer after its delay and lets the poll's promise settle.
  const tick = async () => {
    const t = timers.shift();
    assert.ok(t, 'a poll is scheduled');
    now += t.ms;
    t.fn();
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { watch, timers, toasts, done, failed, tick, advance: (ms) => (now += ms), now: () => now };
}

const row = (over = {}) => ({ id: 'ses-1', name: 'Trip', sizeBytes: 0, packaging: false, ...over });

describe('packaging watch', () => {
  it('a save done before the first poll says nothing; a slow one announces, then reports the size', async () => {
    const quick = rig(() => [row({ file: '/r/sessions/ses-1.kvex', sizeBytes: 5 * 1024 * 1024 })]);
    quick.watch.watchPackaging('ses-1', 'Trip');
    await quick.tick();
    assert.deepEqual(quick.toasts, []);
    assert.deepEqual(quick.done, ['ses-1']);
    assert.equal(quick.watch.current(), null);

    const startedAt = 1_000_000;
    const slow = rig((now) => (now - startedAt < 120_000 ? [row({ packaging: true })] : [row({ file: 'x', sizeBytes: 3 * 1024 ** 3 })]));
    slow.watch.watchPackaging('ses-1', 'Trip');
    await slow.tick();
    assert.equal(slow.toasts.length, 1, 'the saving toast at the first poll');
    assert.deepEqual(slow.toasts[0].slice(0, 1), ['info']);
    assert.match(slow.toasts[0][1], /^Saving "Trip" — a long recording/);
    while (slow.timers.length) await slow.tick();
    assert.deepEqual(slow.toasts.at(-1), ['success', '"Trip" is saved successfully · 3.00 GB.', 9000]);
    assert.equal(slow.toasts.length, 2);
  });

  it('a stopped session that never gets a container fails after the grace period, and a gone row ends quietly', async () => {
    const r = rig(() => [row()]);
    r.watch.watchPackaging('ses-1', '');
    for (let i = 0; i < 17; i++) await r.tick();
    assert.equal(r.failed.length, 0, 'still inside 90 s after 85 s');
    await r.tick();
    assert.deepEqual(r.failed, ['ses-1']);
    assert.equal(r.toasts[0][0], 'info');
    assert.match(r.toasts[0][1], /^Saving "ses-1"/, 'the id stands in for a missing name');
    assert.equal(r.toasts[1][0], 'error');
    assert.match(r.toasts[1][1], /^"ses-1" could not be saved\. The recording is not lost/);

    const gone = rig(() => []);
    gone.watch.watchPackaging('ses-1', 'Trip');
    await gone.tick();
    assert.deepEqual([gone.toasts, gone.timers.length, gone.watch.current()], [[], 0, null]);
  });

  it('failed polls retry until the limit; a long packing gives the still-saving toast at 45 min', async () => {
    const r = rig(() => {
      throw new Error('backend away');
    });
    r.watch.watchPackaging('ses-1', 'Trip');
    r.advance(45 * 60 * 1000);
    await r.tick();
    assert.equal(r.watch.current(), null);
    assert.deepEqual(r.toasts, []);

    const p = rig(() => [row({ packaging: true })]);
    p.watch.watchPackaging('ses-1', 'Trip');
    await p.tick();
    p.advance(45 * 60 * 1000);
    await p.tick();
    assert.deepEqual(p.toasts.map((t) => t[0]), ['info', 'info']);
    assert.match(p.toasts[1][1], /^"Trip" is still saving\./);
    assert.equal(p.watch.current(), null);
  });

  it('resumes after a restart with the saving toast at once; a second watch of the same id is ignored', async () => {
    const r = rig(() => [row({ id: 'trk-1', packaging: true, trackedKind: 'tracked_ships' }), row({ id: 'ses-2', name: 'Night', packaging: true })]);
    await r.watch.resumePackagingWatch();
    assert.deepEqual(r.watch.current(), { id: 'ses-2', name: 'Night', announced: 'said' });
    assert.equal(r.toasts.length, 1);
    r.watch.watchPackaging('ses-2', 'Night');
    assert.equal(r.timers.length, 1, 'no second watch');
    r.watch.watchPackaging('ses-3', 'Other');
    assert.equal(r.watch.current().id, 'ses-3', 'a new id replaces the watch');
  });

  it('classifies a listing and formats sizes', () => {
    const cases = [
      [[], 5000, 'gone'],
      [[row({ file: 'f' })], 0, 'done'],
      [[row({ packaging: true })], 10 ** 7, 'packing'],
      [[row()], 89_999, 'packing'],
      [[row()], 90_000, 'failed'],
      [null, 0, 'gone'],
    ];
    for (const [rows, ms, want] of cases) assert.equal(packagingOutcome(rows, 'ses-1', ms), want, JSON.stringify([rows, ms]));
    assert.equal(savedSizeText(0), '0.0 MB');
    assert.equal(savedSizeText(1536 * 1024), '1.5 MB');
    assert.equal(savedSizeText(1024 ** 3), '1.00 GB');
  });
});
