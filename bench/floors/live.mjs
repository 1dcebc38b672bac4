// The live frame's trip to the page, beside its floors (a row module of bench/floors.mjs):
// a frame of 10,000 aircraft as the live tick writes it for the page's default budget
// (vantorix_transport_app's bench_emit_aircraft, the Aircraft chip on), emit → the page's
// handler, with the map still and while a drag pans it, in the headless shell (Chromium) and the
// desktop shell (WebKitGTK under Xvfb). Each beside two floors of the same run:
// - JSON.parse of the same text on that page;
// - a bare loopback WebSocket: a tiny node server sending the same bytes (the event message as the
//   headless shell writes it) to a bare page in the same browser (bench/bare_socket.mjs), the send
//   to the page's parse done. In Chromium also without a DevTools client attached (a note: the
//   benchmark drives Chromium through one, which copies every WebSocket message to its client).
// The note of each row holds the bridge's marks (ms after the emit), the slowest frame, the long
// tasks and the still map's redraws a second after the frames (goal 0).
//   node bench/floors.mjs --only live [--build build/dev] [--runs 5]
import { join } from 'node:path';
import { bareSocket } from '../bare_socket.mjs';
import { desktop, headless } from '../page_runs.mjs';

const COUNT = 10000;
const SHELLS = [
  ['headless', 'headless shell, Chromium', 'chromium'],
  ['desktop', 'desktop shell, WebKitGTK', 'webkit'],
];

const ms = (x) => (typeof x === 'number' ? Math.round(x) : '-');
const marksText = (m) => (m ? ['loop', 'written', 'received', 'posted', 'taken', 'settled', 'handled'].map((k) => `${k} ${ms(m[k])}`).join(', ') : 'no marks');

async function attempt(what, run, errors) {
  try {
    return await run();
  } catch (e) {
    errors.push(`${what}: ${e.message.split('\n')[0]}`);
    return null;
  }
}

export async function rows({ build, runs, busy }) {
  const app = join(build, 'bench/vantorix_transport_app');
  const options = { scale: true, deliveryOnly: true, count: COUNT, frames: runs };
  const errors = [];
  const page = {
    headless: await attempt('headless', () => headless(app, { ...options, keepText: true }), errors),
    desktop: await attempt('desktop', () => desktop(app, options), errors),
  };
  // The same bytes the headless shell wrote for the page: its event message around the frame.
  const text = page.headless?.frameText ?? null;
  const message = text ? `{"type":"event","event":"aircraft-update","payload":${text}}` : null;
  const bare = {};
  if (message) {
    for (const browser of ['chromium', 'webkit', 'chromium-alone']) {
      bare[browser] = await attempt(`bare socket in ${browser}`, () => bareSocket(message, { frames: runs, browser }), errors);
    }
  }

  const out = [];
  for (const [shell, label, engine] of SHELLS) {
    const r = page[shell];
    for (const mode of ['still', 'panning']) {
      const m = r?.[mode];
      const goal = `≤ ${(mode === 'still' ? 50 : 100) * (busy ? 2 : 1)} ms`;
      const sent = r ? `${r.states} sent, ${(r.bytes / 1e6).toFixed(2)} MB` : 'not run';
      const path = `tick → page handler, ${COUNT.toLocaleString('en')} aircraft (${sent}), map ${mode}, ${label}`;
      const lt = m?.longTaskMs ? `; long task ${ms(m.longTaskMs.max)} (${m.longTaskMs.over} of ${m.longTaskMs.frames} over 50)` : '';
      const redraws = mode === 'still' && r ? `; still map ${r.stillRedrawsPerSecond} redraws/s` : '';
      const note = m ? `max ${ms(m.emitToHandlerMs.max)}; ${marksText(m.marks)}${lt}${redraws}` : errors.join('; ');
      out.push({ path, baseline: 'JSON.parse of the same text on the page', baseMs: m?.jsonParseMs.median ?? null, valueMs: m?.emitToHandlerMs.median ?? null, goal, note });
      const floor = bare[engine];
      const alone = engine === 'chromium' ? bare['chromium-alone'] : null;
      const floorNote = floor
        ? `bare page: arrived ${ms(floor.arrivedMs.median)} (max ${ms(floor.arrivedMs.max)}), parsed ${ms(floor.parsedMs.median)} (max ${ms(floor.parsedMs.max)})` +
          (alone ? `; Chromium with no DevTools client: arrived ${ms(alone.arrivedMs.median)}, parsed ${ms(alone.parsedMs.median)}` : '')
        : errors.join('; ');
      out.push({ path: `… the same, ${label}`, baseline: 'bare loopback WebSocket of the same bytes to a bare page, same browser', baseMs: floor?.parsedMs.median ?? null, valueMs: m?.emitToHandlerMs.median ?? null, goal, note: floorNote });
    }
  }
  return out;
}
