// The loopback stand-in for the benches: fakeworld started with the given arguments, resolved once
// it listens; stop() ends it and waits for its exit.
import { spawn } from 'node:child_process';
import { join } from 'node:path';

export async function startStandIn(build, args, env = process.env) {
  const proc = spawn(join(build, 'fakeworld'), args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  const exited = new Promise((r) => proc.once('exit', r));
  await new Promise((ok, fail) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error('fakeworld did not start')), 60000);
    proc.once('error', (e) => {
      clearTimeout(timer);
      fail(e);
    });
    proc.stderr.setEncoding('utf8').on('data', (c) => {
      text += c;
      if (/listening on/.test(text)) {
        clearTimeout(timer);
        ok();
      }
    });
  });
  return {
    proc,
    async stop() {
      proc.kill('SIGTERM');
      await exited;
    },
  };
}
