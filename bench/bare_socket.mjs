// The floor of a live frame's trip: a tiny WebSocket server in node on loopback sends the same
// text to a bare page (no map, no bridge, no worker) in the same browser, and the page says when
// each message arrived and when its JSON.parse was done. Both clocks are the wall clock (the
// page's performance.timeOrigin + now(), node's the same), so the figures are ms after the send.
//   const floor = await bareSocket(text, { frames: 5, browser: 'chromium' | 'webkit' });
//   floor -> { arrivedMs: {median, max}, parsedMs: {median, max}, bytes, frames }
// browser: 'chromium' is driven by playwright-core (as the headless shell's benchmarks are),
// 'chromium-alone' is the same browser started with no DevTools client attached; 'webkit' is the
// engine's own MiniBrowser under Xvfb (the desktop shell's engine). `deflate: true` sends the bytes
// deflated (raw, level 1) and the page inflates them with DecompressionStream; `fetched: true`
// sends a notice on the socket and the page fetches the bytes from the server (two other roads
// for the same bytes, for comparison). Only loopback: the page asks
// for nothing else and the browser's proxy is a closed loopback port.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync } from 'node:fs';
import { createServer } from 'node:http';
import { deflateRawSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, removeWhenUnused } from '../tests/e2e/harness.mjs';
import { which } from './page_runs.mjs';

const MINIBROWSER = ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', '/usr/libexec/webkit2gtk-4.1/MiniBrowser'];

// The bare page: one socket, each binary message read as text and parsed, its times sent back.
const PAGE = `<!doctype html><meta charset="utf-8"><title>bare socket</title><script>
const now = () => performance.timeOrigin + performance.now();
const socket = new WebSocket('ws://' + location.host + '/ws');
socket.binaryType = 'arraybuffer';
socket.onopen = () => socket.send(JSON.stringify({ ready: true }));
const deflated = location.search.includes('deflate');
const inflate = (bytes) => new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate-raw'))).text();
const fetched = location.search.includes('fetch');
socket.onmessage = async (e) => {
  if (fetched) {
    // A notice on the socket; the bytes come by one fetch of the page's own origin.
    const got = await fetch('/frame?' + e.data, { cache: 'no-store' }).then((a) => a.arrayBuffer());
    const arrived = now();
    const text = new TextDecoder().decode(got);
    const value = JSON.parse(text);
    socket.send(JSON.stringify({ arrived, parsed: now(), bytes: text.length, ok: typeof value === 'object' }));
    return;
  }
  const arrived = now();
  const text = typeof e.data === 'string' ? e.data : deflated ? await inflate(e.data) : new TextDecoder().decode(e.data);
  const value = JSON.parse(text);
  const parsed = now();
  socket.send(JSON.stringify({ arrived, parsed, bytes: text.length, ok: typeof value === 'object' }));
};
</script>`;

const wallNow = () => performance.timeOrigin + performance.now();

// One server frame (unmasked, FIN set) of `payload`.
function frame(payload, opcode) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n]) : n < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
  if (n >= 126) {
    head[0] = 0x80 | opcode;
    if (n < 65536) {
      head[1] = 126;
      head.writeUInt16BE(n, 2);
    } else {
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(n), 2);
    }
  }
  return [head, payload];
}

// The client's frames (masked, small, unfragmented): their texts, as they complete.
function reader(onText) {
  let held = Buffer.alloc(0);
  return (chunk) => {
    held = Buffer.concat([held, chunk]);
    for (;;) {
      if (held.length < 2) return;
      const opcode = held[0] & 0x0f;
      let len = held[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (held.length < 4) return;
        len = held.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (held.length < 10) return;
        len = Number(held.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (held[1] & 0x80) !== 0;
      const total = at + (masked ? 4 : 0) + len;
      if (held.length < total) return;
      const mask = masked ? held.subarray(at, at + 4) : null;
      const body = Buffer.from(held.subarray(total - len, total));
      if (mask) for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
      held = held.subarray(total);
      if (opcode === 0x1) onText(body.toString('utf8'));
      if (opcode === 0x8) onText(null);
    }
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.max(0, Math.ceil(0.5 * s.length) - 1)];
};
const spread = (xs) => ({ median: Math.round(median(xs) * 10) / 10, max: Math.round(Math.max(...xs) * 10) / 10 });

// Serves the page and sends `text` `frames` times, `pauseMs` apart, once the page is ready.
function serve(text, { frames, pauseMs, deflate, fetched }) {
  const plain = Buffer.from(text, 'utf8');
  const bytes = deflate ? deflateRawSync(plain, { level: 1 }) : plain;
  let finish;
  let fail;
  const done = new Promise((resolveDone, rejectDone) => {
    finish = resolveDone;
    fail = rejectDone;
  });
  const sockets = new Set();
  const server = createServer((req, res) => {
    if (req.url.startsWith('/frame?')) {
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store', 'content-length': bytes.length });
      res.end(bytes);
    } else if (req.url === '/' || req.url.startsWith('/?')) {
      res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' });
      res.end(PAGE);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    const arrived = [];
    const parsed = [];
    let sentAt = 0;
    let sent = 0;
    const send = () => {
      sentAt = wallNow();
      sent++;
      socket.cork();
      for (const part of fetched ? frame(Buffer.from(String(sent)), 0x1) : frame(bytes, 0x2)) socket.write(part);
      socket.uncork();
    };
    socket.on('data', reader((t) => {
      if (t === null) return socket.destroy();
      const m = JSON.parse(t);
      if (m.ready) return send();
      if (m.bytes !== plain.length) return fail(new Error(`the page read ${m.bytes} bytes of ${plain.length}`));
      // The first message warms the page's parser and the socket's buffers up; it is not counted.
      if (sent > 1) {
        arrived.push(m.arrived - sentAt);
        parsed.push(m.parsed - sentAt);
      }
      if (sent <= frames) setTimeout(send, pauseMs);
      else finish({ arrivedMs: spread(arrived), parsedMs: spread(parsed), bytes: plain.length, sent: bytes.length, frames });
    }));
    socket.on('error', () => {});
  });
  return new Promise((ready) => {
    server.listen(0, '127.0.0.1', () => ready({ url: `http://127.0.0.1:${server.address().port}/${deflate ? '?deflate' : fetched ? '?fetch' : ''}`, done, close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    } }));
  });
}

async function inChromium(url, done) {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    return await done;
  } finally {
    await browser.close();
  }
}

// The same browser started by hand, with no DevTools client attached (Playwright's session
// reports every WebSocket message to its client, which costs the page's receiving thread).
async function inChromiumAlone(url, done) {
  const profile = mkdtempSync(join(tmpdir(), 'vantorix-bare-chromium-'));
  const proc = spawn(process.env.CHROMIUM_BIN || '/usr/bin/chromium', [...CHROMIUM_ARGS, `--user-data-dir=${profile}`, url], { stdio: 'ignore' });
  const ended = new Promise((r) => proc.once('exit', r));
  try {
    return await Promise.race([done, new Promise((_, reject) => setTimeout(() => reject(new Error('no result from Chromium within 120 s')), 120000))]);
  } finally {
    proc.kill('SIGTERM');
    await Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]);
    await removeWhenUnused(profile);
  }
}

async function inWebKit(url, done) {
  const mini = MINIBROWSER.find((p) => existsSync(p));
  const xvfbRun = which('xvfb-run');
  if (!mini || !xvfbRun) throw new Error('no MiniBrowser or xvfb-run on this machine');
  const home = mkdtempSync(join(tmpdir(), 'vantorix-bare-'));
  const refuse = 'http://127.0.0.1:9';
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'), XDG_RUNTIME_DIR: home,
    http_proxy: refuse, https_proxy: refuse, all_proxy: refuse, no_proxy: '127.0.0.1,localhost',
  };
  const proc = spawn(xvfbRun, ['-a', '-s', '-screen 0 1600x1000x24', 'sh', '-c', 'echo "[bare] pid $$" >&2; exec "$0" "$@"', mini, url], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.setEncoding('utf8').on('data', (c) => (stderr += c));
  const ended = new Promise((r) => proc.once('exit', r));
  const timer = new Promise((_, reject) => setTimeout(() => reject(new Error(`no result from MiniBrowser within 120 s; stderr:\n${stderr}`)), 120000));
  try {
    return await Promise.race([done, timer, ended.then(() => Promise.reject(new Error(`MiniBrowser ended; stderr:\n${stderr}`)))]);
  } finally {
    const pid = Number(stderr.match(/\[bare\] pid (\d+)\n/)?.[1]);
    if (pid) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        /* already gone */
      }
    }
    await Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]);
    await removeWhenUnused(home);
  }
}

export async function bareSocket(text, { frames = 5, pauseMs = 400, browser = 'chromium', deflate = false, fetched = false } = {}) {
  const server = await serve(text, { frames, pauseMs, deflate, fetched });
  try {
    const open = { webkit: inWebKit, chromium: inChromium, 'chromium-alone': inChromiumAlone }[browser];
    return await open(server.url, server.done);
  } finally {
    await server.close();
  }
}

// By hand: node bench/bare_socket.mjs [chromium|webkit] [MB]
if (import.meta.url === `file://${process.argv[1]}`) {
  const which = process.argv[2] ?? 'chromium';
  const mb = Number(process.argv[3] ?? 0.92);
  const item = '{"id":"4007d0","callsign":"BAW2000","lat":51.5,"lon":-0.12,"alt":9000,"vel":230.5,"hdg":120.25},';
  const text = `{"type":"event","event":"aircraft-update","payload":{"time":1,"states":[${item.repeat(Math.floor((mb * 1e6) / item.length)).slice(0, -1)}]}}`;
  console.log(JSON.stringify(await bareSocket(text, { browser: which, deflate: process.argv.includes('--deflate'), fetched: process.argv.includes('--fetch') })));
}
