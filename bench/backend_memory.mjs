// Backend resident memory with every live layer at scale: the release app on the stand-in with
// --scale (3,000 × scale flights, of which the aggregators' circles cover about a quarter: 21 gives
// some 15,000 aircraft), --ships (the AIS stream, with a stand-in key saved) and --satellites, the
// Aircraft, Ships and Satellites chips switched on in Chromium (headless shell). Prints what `get_status` counts and VmRSS of the
// backend, sampled every few seconds until the counts settle (bounded by --seconds), and its
// high-water mark at the end (the ships are saved every 5 minutes: --seconds 330 takes one). Reported,
// never asserted; loopback only.
//
//   node bench/backend_memory.mjs [--scale 21] [--ships 300000] [--satellites 30000] [--seconds 150] [--restart 60] [--data DIR]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, routeOutside } from '../tests/e2e/harness.mjs';
import { startStandIn } from './stand_in.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const build = resolve(arg('build', join(here, '../build/release')));
const scale = Number(arg('scale', 21));
const ships = Number(arg('ships', 300000));
const satellites = Number(arg('satellites', 30000));
const seconds = Number(arg('seconds', 150));
const restart = Number(arg('restart', 0));

const statusMiB = (pid, key) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${key}:\\s+(\\d+)`))[1]) / 1024;
const rssMiB = (pid) => statusMiB(pid, 'VmRSS');
// The kernel's high-water mark: the peak between two samples too (a persist cycle lasts a second).
const hwmMiB = (pid) => statusMiB(pid, 'VmHWM');

const dir = mkdtempSync(join(tmpdir(), 'vantorix-memory-'));
const endpoints = join(dir, 'endpoints.json');
// The stand-in's TLS root (for the AIS stream's wss://), written by it and trusted by the app.
const root = join(dir, 'gateway-root.pem');
let world = null;
let app = null;
try {
  world = await startStandIn(build, ['--port', '0', '--write-endpoints', endpoints, '--scale', String(scale), '--ships', String(ships),
    '--satellites', String(satellites)], { ...process.env, VANTORIX_GATEWAY_TEST_ROOT: root });
  process.env.VANTORIX_BIN = join(build, 'vantorix');
  // --data DIR: the app's data folder, kept afterwards (a later run with --seconds 0 --restart S
  // starts on the files an earlier one saved).
  const data = arg('data', null) ? resolve(arg('data')) : join(dir, 'data');
  const runOnce = async (label, runSeconds) => {
    app = await launchApp({ env: { VANTORIX_ENDPOINTS: endpoints, VANTORIX_GATEWAY_TEST_ROOT: root, XDG_DATA_HOME: data }, beforeOpen: routeOutside, startTimeoutMs: 60000 });
    const atStart = rssMiB(app.proc.pid);
    const saved = await app.invoke('save_api_keys_store', {
      store: { activeProfileId: 'p1', keyFailover: false, profiles: [{ id: 'p1', name: 'Bench', aisStreamKey: 'stand-in-key' }] },
    });
    if (!saved.ok) console.error(`AIS key not saved: ${JSON.stringify(saved.error)}`);
    for (const chip of ['Aircraft', 'Ships', 'Satellites']) {
      const box = app.page.locator(`label[title="${chip}"]`);
      if (await box.count()) await box.first().click();
      else console.error(`no ${chip} chip`);
    }
    const samples = [];
    let peak = 0;
    let status = null;
    const started = Date.now();
    while (Date.now() - started < runSeconds * 1000) {
      await new Promise((r) => setTimeout(r, 5000));
      // The page may be busy drawing: a count that does not come within 3 s keeps the last one.
      const asked = app.invoke('get_status').then((r) => r?.value, () => null);
      status = (await Promise.race([asked, new Promise((r) => setTimeout(() => r(null), 3000))])) ?? status;
      const rss = rssMiB(app.proc.pid);
      peak = Math.max(peak, rss);
      const s = { t: Math.round((Date.now() - started) / 1000), rss: Math.round(rss), aircraft: status?.aircraft?.count, ships: status?.ships?.count, satellites: status?.satellites?.count };
      samples.push(s);
      console.error(JSON.stringify(s));
    }
    const last = samples.at(-1);
    const highWater = hwmMiB(app.proc.pid);
    console.log(`| backend resident memory, MiB${label} | ${Math.round(last.rss)} at the end, ${Math.round(peak)} at most of the samples, ` +
      `${Math.round(highWater)} high-water mark, ${Math.round(atStart)} at start | ` +
      `${last.aircraft} aircraft, ${last.ships} ships, ${last.satellites} satellites held | goal ≤ 300 MB |`);
    await app.close();
    app = null;
  };
  if (seconds > 0) await runOnce('', seconds);
  // --restart S: the app started again on the files the first run saved, for S seconds.
  if (restart > 0) await runOnce(', started again on the saved files', restart);
} finally {
  await app?.close();
  await world?.stop();
  rmSync(dir, { recursive: true, force: true });
}
