// The satellites catalogue's rows for bench/floors.mjs: a CelesTrak round's publish, from the
// element text to the satellites-update text (parse, key and dedupe, publish), beside parsing the
// same text, at 1,000 / 10,000 / 30,000 sets; the same publish with recording on; and the start-up
// publish from the cache file beside the strict parse of that file's text. Figures are the medians
// of the benchmark binary's repetitions (bench/satellites_bench.cpp), wall time; the repetitions
// of all cases run interleaved in random order, so that a publish and its parse meet the same
// load on a shared machine. The 30,000-set rows' notes give the growth from 1,000 sets beside the
// parse's.
//   node bench/floors.mjs --only catalogue [--build build/dev] [--runs N]
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

const SIZES = [1000, 10000, 30000];

function run(binary, filter, runs) {
  const out = execFileSync(binary, [
    `--benchmark_filter=${filter}`,
    '--benchmark_format=json',
    `--benchmark_repetitions=${Math.max(1, runs)}`,
    '--benchmark_report_aggregates_only=true',
    '--benchmark_enable_random_interleaving=true',
    '--benchmark_min_time=0.3',
  ], { encoding: 'utf8', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'ignore'] });
  const medians = new Map();
  for (const b of JSON.parse(out).benchmarks) {
    if (b.aggregate_name && b.aggregate_name !== 'median') continue;
    const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit ?? 'ns'];
    medians.set(b.run_name ?? b.name, { real: b.real_time * toMs, cpu: b.cpu_time * toMs, bytes: b.event_bytes });
  }
  return medians;
}

const sets = (n) => n.toLocaleString('en-US');

export async function rows({ build, runs }) {
  const binary = join(build, 'bench', 'vantorix_bench');
  if (!existsSync(binary)) throw new Error(`no ${binary}: cmake --build ${build} --target vantorix_bench`);
  const m = run(binary, '^BM_Catalogue(Publish|PublishRecording|Parse|CachePublish|CacheParse)/', runs);
  const get = (name) => m.get(name) ?? { real: null, cpu: null };
  const note = (value, base) =>
    value.cpu !== null && base.cpu !== null
      ? `CPU ${value.cpu.toFixed(1)} / ${base.cpu.toFixed(1)} ms${value.bytes ? `, ${(value.bytes / 1e6).toFixed(1)} MB of text` : ''}`
      : '';
  // At the largest size, how the wall time grew from the smallest beside the parse's growth.
  const growth = (name, n) => {
    if (n !== SIZES.at(-1)) return '';
    const [a, b] = [get(`${name}/${SIZES[0]}`).real, get(`${name}/${n}`).real];
    const [pa, pb] = [get(`BM_CatalogueParse/${SIZES[0]}`).real, get(`BM_CatalogueParse/${n}`).real];
    if (!a || !b || !pa || !pb) return '';
    return `; ${sets(SIZES[0])} → ${sets(n)}: ${(b / a).toFixed(1)}× (the parse ${(pb / pa).toFixed(1)}×)`;
  };
  const out = [];
  for (const n of SIZES) {
    const base = get(`BM_CatalogueParse/${n}`);
    const value = get(`BM_CataloguePublish/${n}`);
    out.push({
      path: `${sets(n)}-set catalogue: text → published event text`,
      baseline: 'parsing the same text',
      baseMs: base.real, valueMs: value.real, goal: 3, note: note(value, base) + growth('BM_CataloguePublish', n),
    });
  }
  for (const n of SIZES) {
    const base = get(`BM_CatalogueParse/${n}`);
    const value = get(`BM_CataloguePublishRecording/${n}`);
    out.push({
      path: `${sets(n)}-set catalogue, recording on: text → published event text and recorder frame`,
      baseline: 'parsing the same text',
      baseMs: base.real, valueMs: value.real, goal: 3,
      note: note(value, base) + growth('BM_CataloguePublishRecording', n),
    });
  }
  const cacheBase = get('BM_CatalogueCacheParse/30000');
  const cache = get('BM_CatalogueCachePublish/30000');
  out.push({
    path: '30,000-set catalogue at start: cache file → published event text',
    baseline: 'the strict parse of the file text',
    baseMs: cacheBase.real, valueMs: cache.real, goal: 3, note: note(cache, cacheBase),
  });
  return out;
}
