import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import {
  isCameraShown, effectiveRoadKind, cameraFeatures, staleFrameText, roadRowText, offlineStatusText, frameRequestUrl,
  stampText, isGatewayFrameUrl, embedSource, gatewayRoadEntry, tagSetFor, searchWords, stillPeriodMs, cameraHealthFromReply,
} from '../../frontend-dist/domains/cameras/cameraLogic.js';
import { CAMERA_CATEGORIES } from '../../frontend-dist/core/filters.js';
import { padViewportBox, viewCenter } from '../../frontend-dist/map/render.js';

const both = { id: 'r1', road: true, roadKind: 'still', stillUrl: 'https://a/s.jpg', hlsUrl: 'https://a/l.m3u8', lat: 1, lon: 1 };

describe('camera visibility', () => {
  it('gives a road camera with both URLs the kind its settings ask for', () => {
    const cases = [
      [{ showRoadCamsVideo: true, showRoadCamsStill: true }, 'video'],
      [{ showRoadCamsVideo: false, showRoadCamsStill: true }, 'still'],
      [{}, 'still'],
      [{ showRoadCamsVideo: true }, 'video'],
    ];
    for (const [s, want] of cases) assert.equal(effectiveRoadKind(both, s), want, JSON.stringify(s));
    assert.equal(effectiveRoadKind({ ...both, roadKind: 'video' }, {}), 'video');
    assert.equal(effectiveRoadKind({ road: true, roadKind: 'video', stillUrl: 'x' }, { showRoadCamsStill: true }), 'video');
    assert.equal(effectiveRoadKind({ id: 'c' }, { showRoadCamsVideo: true }), null);
  });

  it('shows each kind of camera by its own settings and the category filter', () => {
    const seaport = tagSetFor(new Set(['seaport']), CAMERA_CATEGORIES);
    const unknown = tagSetFor(new Set(['nosuch']), CAMERA_CATEGORIES);
    const on = { showRoadCamsVideo: true, showRoadCamsStill: true };
    const offline = { id: 'o', road: true, roadKind: 'still', status: 'offline' };
    const cases = [
      [{ id: 'c', tags: ['HARBOR'] }, seaport, {}, true],
      [{ id: 'c' }, seaport, {}, false],
      [{ id: 'c', tags: ['city'] }, seaport, {}, false],
      [{ id: 'c' }, unknown, {}, true],
      [{ id: 'c', tags: ['port'] }, null, { showYouTubeCams: false }, false],
      [{ id: 'u', community: true, tags: [] }, null, { showYouTubeCams: false }, true],
      [{ id: 'u', community: true }, null, { showCommunityCams: false }, false],
      [{ id: 'u', community: true, tags: ['port'] }, seaport, {}, true],
      [both, seaport, { showRoadCamsStill: true }, true],
      [both, null, { showRoadCamsVideo: true }, true],
      [both, null, {}, false],
      [offline, null, on, false],
      [offline, null, { ...on, showRoadCamsOffline: true }, true],
    ];
    for (const [e, tags, s, want] of cases) assert.equal(isCameraShown(e, tags, s), want, `${JSON.stringify(e)} ${JSON.stringify(s)}`);
  });
});

describe('drawn camera features', () => {
  const box = padViewportBox(-10, 10, -10, 10);
  const center = viewCenter(-10, 10, -10, 10);
  const store = new Map();
  for (let i = 0; i < 500; i++) store.set(`c${i}`, { id: `c${i}`, lat: (i % 20) - 10, lon: Math.floor(i / 20) - 12 });
  store.set('far', { id: 'far', lat: 50, lon: 100 });
  store.set('road', { ...both, id: 'road', name: 'A9 "Nord", km 12', lat: 0, lon: 0 });
  store.set('dead', { id: 'dead', road: true, roadKind: 'video', status: 'offline', lat: 0, lon: 0 });
  store.set('bad', { id: 'bad', lat: NaN, lon: 0 });

  it('caps at maxCameras around the view and always keeps the selected camera', () => {
    const got = cameraFeatures(store, { settings: {}, tagSet: null, cap: 10, box, center, selectedId: 'far' });
    assert.equal(got.length, 10);
    assert.ok(got.some((f) => f.id === 'far'));
    assert.ok(got.filter((f) => f.id !== 'far').every((f) => Math.abs(f.geometry.coordinates[0]) <= 12));
  });

  it('writes the road value, community flag, id and name of each feature', () => {
    const settings = { showRoadCamsStill: true, showRoadCamsVideo: true, showRoadCamsOffline: true };
    const got = cameraFeatures(store, { settings, tagSet: null, cap: 1000, box, center, selectedId: null });
    const by = new Map(got.map((f) => [f.id, f.properties]));
    assert.deepEqual(by.get('road'), { id: 'road', name: 'A9 "Nord", km 12', community: false, road: 'video' });
    assert.equal(by.get('c3').name, null);
    assert.equal(by.get('dead').road, 'offline');
    assert.equal(by.get('c3').road, null);
    assert.equal(by.has('bad'), false);
    assert.equal(got.length, 503);
  });
});

describe('road cameras from the gateway', () => {
  it('upgrades http to https except on loopback and sets the road fields', () => {
    const e = gatewayRoadEntry({ id: 'g', kind: 'video', stillUrl: 'HTTP://agency.example/s.jpg', hlsUrl: 'http://127.0.0.1:9/l.m3u8', place: 'Ring 3', lat: 1, lon: 2 });
    assert.equal(e.stillUrl, 'https://agency.example/s.jpg');
    assert.equal(e.hlsUrl, 'http://127.0.0.1:9/l.m3u8');
    assert.deepEqual([e.road, e.roadKind, e.city, e.country], [true, 'video', 'Ring 3', '']);
    assert.equal(gatewayRoadEntry({ id: 'h', kind: 'jpeg' }).roadKind, 'still');
  });
});

describe('viewer texts', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  it('words the stale note by the days offline', () => {
    const road = (status, offlineSince) => ({ road: true, status, offlineSince });
    const cases = [
      [road('offline', '2026-03-10T02:00:00Z'), 'Last frame appears stale — the agency still serves an old image (dated 2026-03-10 or earlier); the camera has been offline for less than a day.'],
      [road('unavailable', '2026-03-09T06:00:00Z'), 'Last frame appears stale — the agency still serves an old image (dated 2026-03-09 or earlier); the camera has been offline for 1 day.'],
      [road('offline', '2026-03-01T12:00:00Z'), 'Last frame appears stale — the agency still serves an old image (dated 2026-03-01 or earlier); the camera has been offline for 9 days.'],
      [road('offline', 'yesterday'), 'Last frame appears stale — the agency still serves an old image (unknown date); the camera failed its last health check.'],
      [road('offline', '2026-04-01T00:00:00Z'), 'Last frame appears stale — the agency still serves an old image (unknown date); the camera failed its last health check.'],
      [road('ok', '2026-03-01T12:00:00Z'), ''],
      [{ status: 'offline', offlineSince: '2026-03-01T12:00:00Z' }, ''],
    ];
    for (const [e, want] of cases) assert.equal(staleFrameText(e, now), want, JSON.stringify(e));
  });

  it('words the road and status rows', () => {
    assert.equal(roadRowText({ refreshSec: 5, attribution: 'A' }, 'still'), 'still image, refreshed every 1 min · A');
    assert.equal(roadRowText({ refreshSec: 900, source: 'S' }, 'still'), 'still image, refreshed every 15 min · S');
    assert.equal(roadRowText({ refreshSec: 90 }, 'still'), 'still image, refreshed every 2 min · ');
    assert.equal(roadRowText(both, 'video'), 'live video ·  · a still image is also published');
    assert.match(roadRowText(both, 'still'), /live video is also available \(Settings → Display → Road cameras — live video\)$/);
    assert.deepEqual([stillPeriodMs({ refreshSec: 5 }), stillPeriodMs({ refreshSec: 900 }), stillPeriodMs({})], [15000, 900000, 60000]);
    const at = (h) => offlineStatusText({ offlineSince: new Date(now - h * 3600000).toISOString() }, now);
    assert.match(at(0.5), /\(under an hour\)/);
    assert.match(at(30), /\(about 30 h\)/);
    assert.match(at(72), /\(about 3 days\)/);
    assert.equal(offlineStatusText({ offlineSince: 'soon' }, now), '⚠ Offline at last check — kept in the list and retried automatically');
  });

  it('builds frame URLs and the stamp', () => {
    assert.equal(frameRequestUrl('https://a/s.jpg', 5), 'https://a/s.jpg?t=5');
    assert.equal(frameRequestUrl('https://a/s.jpg?cam=3', 5), 'https://a/s.jpg?cam=3&t=5');
    const cases = [[null, 'fetching…'], [0, 'Frame fetched just now · next in 60s'], [-30000, 'Frame fetched 30s ago · next in 30s'],
      [-150000, 'Frame fetched 2m ago · next in 0s']];
    for (const [last, want] of cases) assert.equal(stampText(last === null ? null : 1e6 + last, 60000, 1e6), want);
  });

  it('sends only https frames on the gateway host through the backend', () => {
    const cases = [
      ['https://gw.example/v1/frames/1.jpg', true], ['https://GW.Example:8443/f.jpg', true], ['http://gw.example/f.jpg', false],
      ['https://gw.example.evil/f.jpg', false], ['https://evil-gw.example/f.jpg', false], ['not a url', false],
    ];
    for (const [url, want] of cases) assert.equal(isGatewayFrameUrl(url, 'gw.example'), want, url);
  });

  it('embeds video ids, channels and https pages only', () => {
    const yt = 'https://www.youtube.com';
    assert.equal(embedSource({ videoId: 'a b', channelId: 'c' }, yt), 'https://www.youtube.com/embed/a%20b?autoplay=1&mute=0&playsinline=1&rel=0');
    assert.equal(embedSource({ channelId: 'UC1' }, yt), 'https://www.youtube.com/embed/live_stream?channel=UC1&autoplay=1&mute=0&playsinline=1');
    assert.equal(embedSource({ type: 'iframe', url: 'https://cams.example/p' }, yt), 'https://cams.example/p');
    for (const url of ['http://cams.example/p', 'javascript:alert(1)', 'data:text/html,x']) assert.equal(embedSource({ type: 'iframe', url }, yt), null, url);
    assert.equal(embedSource({ type: 'iframe', url: 'http://127.0.0.1:8/p' }, yt), 'http://127.0.0.1:8/p');
    assert.equal(embedSource({}, yt), null);
    assert.deepEqual([searchWords({ youtubeSearch: 'harbour cam', name: 'N' }), searchWords({ youtubeSearch: true, name: 'N' }), searchWords({ name: 'N' })], ['harbour cam', 'N', null]);
  });

  it('records a cached catalogue with its age', () => {
    assert.deepEqual(cameraHealthFromReply({ cached: true, cachedAtUnix: 100, cacheAgeHours: 30 }, 4, 9), { source: 'cache', count: 4, at: 9, error: null, cachedAtUnix: 100, ageHours: 30 });
    assert.equal(cameraHealthFromReply({ cameras: [] }, 4, 9).source, 'gateway');
  });
});

describe('keyed road-camera sources', async () => {
  const src = await import('../../frontend-dist/roadcam-sources.js');

  it('reads Trafikverket cameras and counts the skipped ones by reason', () => {
    const cam = (o) => ({ Id: 'C1', Name: 'E4 Norrviken', Geometry: { WGS84: 'POINT (17.9 59.4)' }, PhotoUrl: 'https://p/1.jpg', ...o });
    const reply = { RESPONSE: { RESULT: [{ Camera: [
      cam({}),
      cam({ Id: 7, HasFullSizePhoto: 'true', PhotoUrl: ' https://p/2.jpg?a=1#top ', Name: '', Description: 'D' }),
      cam({ Deleted: 'true' }), cam({ Active: false }), cam({ Geometry: { WGS84: 'LINESTRING (1 2)' } }),
      cam({ Geometry: { WGS84: 'point( 5 40 )' } }), cam({ PhotoUrl: '  ' }), cam({ Id: '  ' }), cam({ Id: { x: 1 } }),
      cam({ Id: 'H', PhotoUrl: 'HTTP://p/3.jpg', Location: 'Kista' }), cam({ Id: 'L', PhotoUrl: 'http://127.0.0.1:8080/p/4.jpg' }),
    ] }] } };
    const got = src.parseTrafikverket(reply);
    assert.deepEqual(got.records.map((r) => [r.id, r.name, r.lat, r.lon, r.stillUrl]), [
      ['se-C1', 'E4 Norrviken', 59.4, 17.9, 'https://p/1.jpg'],
      ['se-7', 'D', 59.4, 17.9, 'https://p/2.jpg?a=1&type=fullsize#top'],
      ['se-H', 'E4 Norrviken', 59.4, 17.9, 'https://p/3.jpg'],
      ['se-L', 'E4 Norrviken', 59.4, 17.9, 'http://127.0.0.1:8080/p/4.jpg'],
    ]);
    assert.deepEqual(got.records.map((r) => [r.place, r.region, r.kind, r.refreshSec, r.attribution])[2], ['Kista', 'SE', 'still', 300, 'Trafikverket (CC0)']);
    assert.deepEqual(got.rejected, { inactive: 2, noGeometry: 1, outsideBbox: 1, noPhoto: 1, noId: 2 });
    assert.equal(got.rows, 11);
    assert.deepEqual(src.parseTrafikverket({}).records, []);
  });

  it('turns the backend sources\' records into keyed road cameras inside each agency\'s box', () => {
    const parse = (key, reply) => src.keyedSourceByKey(key).parse(reply);
    const vg = { id: 'V1', lat: 59.9, lon: 10.7, name: '', road: 'E18', orientation: null, area: 'Oslo', imageUrl: 'https://i/1.jpg', hlsUrl: null, refreshSec: 0 };
    assert.deepEqual(parse('vegvesen', [vg, { ...vg, id: 'V2', hlsUrl: 'https://k/2.m3u8', refreshSec: 120, orientation: 'nord' },
      { ...vg, id: 'south', lat: 57.4 }, { ...vg, id: 'edge', lat: 71.5, lon: 31.5 }, { ...vg, id: 'noimg', imageUrl: '' }]).map((r) =>
      [r.id, r.name, r.place, r.kind, r.stillUrl, r.hlsUrl, r.refreshSec, r.region]), [
      ['vegvesen:V1', 'V1', 'E18 · Oslo', 'still', 'https://i/1.jpg', null, 60, 'NO'],
      ['vegvesen:V2', 'V2', 'E18 · nord · Oslo', 'video', 'https://i/1.jpg', 'https://k/2.m3u8', 120, 'NO'],
      ['vegvesen:edge', 'edge', 'E18 · Oslo', 'still', 'https://i/1.jpg', null, 60, 'NO'],
    ]);
    const ut = { id: 'L1', lat: 37.5, lon: 127, name: 'Gate', center: 'Seoul', hlsUrl: 'https://s/1/a' };
    assert.deepEqual(parse('utic', [ut, { ...ut, id: 'L2', name: '', center: '' }, { ...ut, id: 'far', lon: 132.01 },
      { ...ut, id: 'nohls', hlsUrl: '' }, { ...ut, id: 'str', lat: '37.5' }]).map((r) => [r.id, r.name, r.place, r.kind, r.hlsUrl, r.stillUrl, r.region]), [
      ['utic:L1', 'Gate', 'Seoul', 'video', 'https://s/1/a', null, 'KR'],
      ['utic:L2', 'L2', '', 'video', 'https://s/1/a', null, 'KR'],
    ]);
    assert.deepEqual(parse('utic', { error: 'x' }), []);
  });

  it('puts the Trafikverket key into the request as escaped text', () => {
    assert.match(src.trafikverketBody('a"/><x a="&'), /<LOGIN authenticationkey="a&quot;\/&gt;&lt;x a=&quot;&amp;"\/>/);
  });

  it('signs every credential so that no two sets share a signature', () => {
    const a = src.keyedCredentialsSignatureOf('p1', { vegvesenUser: 'ab', vegvesenPass: 'c' });
    const b = src.keyedCredentialsSignatureOf('p1', { vegvesenUser: 'a', vegvesenPass: 'bc' });
    assert.notEqual(a, b);
    assert.equal(src.keyedCredentialsSignatureOf('p1', { vegvesenUser: ' ab ', vegvesenPass: 'c' }), a);
    assert.notEqual(src.keyedCredentialsSignatureOf('p2', { vegvesenUser: 'ab', vegvesenPass: 'c' }), a);
  });

  it('notes a partial load and classifies failures by their free-standing status', () => {
    assert.equal(src.partialLoadNote(500, 1526, { outsideBbox: 100, noPhoto: 3, noId: 0 }, 600),
      '500 of ~1526 — partial load, 600 records received (dropped — outsideBbox: 100, noPhoto: 3)');
    assert.equal(src.partialLoadNote(1200, 1526, {}, 1200), null);
    assert.equal(src.partialLoadNote(0, 378, {}, 1), '0 of ~378 — partial load, 1 record received');
    assert.equal(src.partialLoadNote(5, 0, {}, 5), null);
    const cases = [
      ['HTTP 401 — credentials rejected', 'rejected'], ['vegvesen: credentials rejected: ask the admin', 'rejected'],
      ['HTTP 403 — refused (a firewall or proxy is as likely as a bad key)', 'refused'], ['fetch: connect to host:0443 failed', 'failed'],
      ['netraveldata HTTP 500', 'failed'], ['timeout after 1234 ms', 'failed'], ['code 4031', 'failed'],
    ];
    for (const [t, want] of cases) assert.equal(src.classifyFailure(t), want, t);
    assert.equal(src.rejectionDetail('HTTP 401 — credentials rejected: netraveldata uses your site login'), 'netraveldata uses your site login');
    assert.equal(src.rejectionDetail('HTTP 401 — credentials rejected'), null);
  });
});
