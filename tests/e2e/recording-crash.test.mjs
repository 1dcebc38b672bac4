// Crash safety of recording, short form (the full run of 100 and more trials is
// bench/crash_trials.mjs): the app records from the loopback stand-in and is killed with SIGKILL
// at random moments; after each restart every session is listed, every container and working
// file opens, and at most the last 5 s before the kill are lost.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { haveReccheck, runCrashTrials } from './recording-support.mjs';

const skip = (!process.env.VANTORIX_FAKEWORLD_BIN && 'no fakeworld binary') || (!haveReccheck() && 'no reccheck binary');

describe('recording survives kill -9', { skip }, () => {
  it('three random kills lose no session, no file and at most 5 s', async () => {
    const seed = Number(process.env.VANTORIX_CRASH_SEED) || (Date.now() & 0xffff);
    const { figures, problems } = await runCrashTrials({ trials: 3, seed, log: (l) => console.log(l) });
    console.log(`crash trials: ${JSON.stringify(figures)}`);
    assert.deepEqual(problems, [], `seed ${seed}`);
    assert.equal(figures.trials, 3);
    assert.ok(figures.fileChecks > 0, 'the trials recorded files');
  });
});
