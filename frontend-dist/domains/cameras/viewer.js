// The camera viewer: fills the shared details panel for one camera (heading, rows, one player,
// hint) and tears every player down again when the panel closes or shows another camera.
// Players: a refreshing still frame (frames on the gateway through `fetch_gateway_frame`), an HLS
// video, a sandboxed embedded page, or a note when there is nothing to embed.
import {
  effectiveRoadKind, roadRowText, offlineStatusText, staleFrameText, stillPeriodMs, frameRequestUrl, stampText,
  isGatewayFrameUrl, embedSource, searchWords, youtubeSearchUrl, headingIcon, hintText, safeMediaUrl,
} from './cameraLogic.js';

const HLS_TYPE = 'application/vnd.apple.mpegurl';
// The expand and restore button's glyphs: a pair of arrows that the machines' common fonts draw
// (DejaVu has both), where the four-corners square ⛶ is missing from them and shows as a box.
const EXPAND = '⤢';
const RESTORE = '⤡';

// Stops every player the element holds (still timers, frames, videos with their HLS players).
export function releasePlayers(root) {
  if (!root) return;
  for (const img of root.querySelectorAll('img')) {
    const p = img.vxStill;
    if (p) {
      clearInterval(p.refresh);
      clearInterval(p.stamp);
      p.stopped = true;
      img.vxStill = null;
    }
    img.removeAttribute('src');
  }
  for (const f of root.querySelectorAll('iframe')) f.src = 'about:blank';
  for (const v of root.querySelectorAll('video')) {
    try {
      v.vxHls?.destroy();
    } catch {
      /* already gone */
    }
    v.vxHls = null;
    try {
      v.pause();
    } catch {
      /* not playing */
    }
    v.removeAttribute('src');
    try {
      v.load();
    } catch {
      /* nothing to release */
    }
  }
}

// deps: doc, invoke (or null), details (the shared card: showPanel, close), settings, expandCard,
// toast, confirm, openUrl, endpoints() → {vantorix_gateway, youtube}, reloadCommunity, now.
export function createCameraViewer(deps) {
  const { doc, details, settings } = deps;
  const now = deps.now ?? (() => Date.now());
  const el = (tag, cls, text) => {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  };
  const row = (k, v) => {
    const r = el('div', 'row');
    const vs = el('span', 'v');
    if (v instanceof doc.defaultView.Node) vs.append(v);
    else vs.textContent = String(v ?? '');
    r.append(el('span', 'k', k), vs);
    return r;
  };
  const gatewayHost = () => {
    try {
      return new URL(deps.endpoints?.().vantorix_gateway ?? 'https://gateway.vantorix.app').hostname;
    } catch {
      return '';
    }
  };
  const youtube = () => deps.endpoints?.().youtube ?? 'https://www.youtube.com';

  function stillPlayer(cam, box, after) {
    const img = el('img', 'roadcam-frame');
    img.alt = String(cam.name ?? '');
    img.decoding = 'async';
    const period = stillPeriodMs(cam);
    const stamp = el('div', 'roadcam-stamp', 'fetching…');
    const staleText = staleFrameText(cam, now());
    const stale = el('div', 'roadcam-stale', staleText);
    stale.hidden = true;
    const gateway = isGatewayFrameUrl(cam.stillUrl, gatewayHost());
    const state = { lastLoad: null, refresh: null, stamp: null, seq: 0, shown: 0, stopped: false };
    img.vxStill = state;
    const update = () => {
      stamp.textContent = stampText(state.lastLoad, period, now());
    };
    img.addEventListener('load', () => {
      state.lastLoad = now();
      update();
      if (staleText) stale.hidden = false;
    });
    img.addEventListener('error', () => {
      img.alt = 'camera image unavailable';
      stamp.textContent = 'Camera image unavailable — the agency feed may be down.';
    });
    const fail = () => img.dispatchEvent(new doc.defaultView.Event('error'));
    const fetchOne = () => {
      const url = frameRequestUrl(cam.stillUrl, now());
      if (!gateway) {
        const safe = safeMediaUrl(url);
        if (safe) img.src = safe;
        else fail();
        return;
      }
      if (!deps.invoke) return fail();
      const seq = ++state.seq;
      Promise.resolve(deps.invoke('fetch_gateway_frame', { url })).then((dataUrl) => {
        // An answer older than the frame shown, or one for a closed viewer, is dropped.
        if (state.stopped || !img.isConnected || seq <= state.shown) return;
        state.shown = seq;
        img.src = String(dataUrl);
      }, (e) => {
        if (state.stopped || !img.isConnected) return;
        console.warn('[roadcam] gateway frame failed:', e);
        fail();
      });
    };
    const tick = (fn) => () => {
      if (!img.isConnected) {
        clearInterval(state.refresh);
        clearInterval(state.stamp);
        return;
      }
      fn();
    };
    box.append(img);
    after.push(stamp, stale);
    return () => {
      fetchOne();
      update();
      state.stamp = setInterval(tick(update), 1000);
      state.refresh = setInterval(tick(fetchOne), period);
    };
  }

  function videoPlayer(cam, box) {
    const v = el('video', 'roadcam-video');
    v.controls = true;
    v.autoplay = true;
    v.playsInline = true;
    v.muted = false;
    const src = safeMediaUrl(cam.hlsUrl);
    const play = () => {
      try {
        Promise.resolve(v.play()).catch(() => {});
      } catch {
        /* refused */
      }
    };
    const native = () => {
      if (!src) return;
      v.addEventListener('loadedmetadata', play, { once: true });
      v.src = src;
    };
    box.append(v);
    return () => {
      if (!src) return;
      if (v.canPlayType(HLS_TYPE)) return native();
      import('hls.js').then((mod) => {
        const Hls = mod.default ?? mod.Hls;
        if (!v.isConnected) return;
        if (!Hls || !Hls.isSupported()) return native();
        const hls = new Hls({ liveDurationInfinity: true });
        v.vxHls = hls;
        hls.on(Hls.Events.MANIFEST_PARSED, play);
        hls.loadSource(src);
        hls.attachMedia(v);
      }, () => native());
    };
  }

  function embedPlayer(cam, box, src) {
    const f = el('iframe');
    f.title = String(cam.name ?? '');
    // Outside pages run scripts only inside their own sandbox: no top navigation, no pop-ups.
    f.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-presentation');
    f.allow = 'autoplay; encrypted-media; picture-in-picture; fullscreen';
    f.allowFullscreen = true;
    f.referrerPolicy = 'no-referrer-when-downgrade';
    f.src = src;
    box.append(f);
  }

  function expandButton(panel) {
    if (panel.querySelector('.cam-expand')) return;
    const b = el('button', 'cam-expand cam-expand-btn', EXPAND);
    b.type = 'button';
    b.title = 'Expand / restore (Esc to restore)';
    b.setAttribute('aria-label', 'Expand camera');
    b.addEventListener('click', () => {
      const on = panel.classList.toggle('cam-expanded');
      b.textContent = on ? RESTORE : EXPAND;
      deps.expandCard?.('details', on);
    });
    panel.append(b);
  }

  function communityRow(cam) {
    const wrap = el('span');
    wrap.append('user-submitted camera ');
    const report = el('button', 'btn', '⚑ Report');
    report.id = 'cam-report-btn';
    report.title = 'Flag for curator review';
    const remove = el('button', 'btn', '🗑 Mine — remove');
    remove.id = 'cam-remove-btn';
    remove.title = 'Remove (only works if you posted it)';
    const toast = (m) => deps.toast?.(m, { type: 'info' });
    report.addEventListener('click', () => {
      if (!deps.invoke) return;
      Promise.resolve(deps.invoke('community_report', { videoId: cam.videoId, reason: null }))
        .then(() => toast('⚑ Reported — thank you'), (e) => toast(`⛔ ${e}`));
    });
    remove.addEventListener('click', async () => {
      const yes = await deps.confirm?.('Remove this camera from the Community layer? (Only works if you posted it.)', { confirmLabel: 'Remove', danger: true });
      if (!yes || !deps.invoke) return;
      Promise.resolve(deps.invoke('community_remove', { videoId: cam.videoId })).then(() => {
        toast('Removed');
        deps.reloadCommunity?.();
      }, (e) => toast(`⛔ ${e}`));
    });
    wrap.append(report, ' ', remove);
    return wrap;
  }

  function show(cam) {
    const body = doc.getElementById('details-body');
    const panel = doc.getElementById('details');
    if (!body || !panel || !cam) return;
    releasePlayers(body);
    body.replaceChildren();
    const kind = effectiveRoadKind(cam, settings);
    body.append(el('h3', null, `${headingIcon(cam, kind)} ${cam.name ?? ''}`));
    if (cam.road === true) {
      body.append(row('Road camera', roadRowText(cam, kind)));
      if (cam.status === 'offline') body.append(row('Status', offlineStatusText(cam, now())));
    }
    if (cam.community === true) body.append(row('Community', communityRow(cam)));
    const loc = [cam.city, cam.country].filter((x) => typeof x === 'string' && x).join(', ');
    if (loc) body.append(row('Location', loc));
    const box = el('div', 'camera-embed');
    const after = [];
    let start = null;
    if (cam.road === true && kind === 'still' && cam.stillUrl) start = stillPlayer(cam, box, after);
    else if (cam.hlsUrl) start = videoPlayer(cam, box);
    else {
      const src = embedSource(cam, youtube());
      if (src) embedPlayer(cam, box, src);
      else box.append(el('div', 'camera-fallback-link', 'No embedded stream — use the YouTube link below to find a current live broadcast.'));
    }
    body.append(box, ...after);
    expandButton(panel);
    const words = searchWords(cam);
    if (words) {
      const b = el('button', 'camera-yt-search-btn', `🔗 Open live results on YouTube for "${cam.name ?? ''}"`);
      b.type = 'button';
      b.addEventListener('click', () => {
        const url = youtubeSearchUrl(words, youtube());
        const fallback = () => globalThis.open?.(url, '_blank');
        if (!deps.invoke || !deps.openUrl) return fallback();
        Promise.resolve(deps.openUrl(url)).catch(fallback);
      });
      body.append(b);
    }
    body.append(el('div', 'camera-hint', hintText(cam, kind)));
    details.showPanel();
    start?.();
  }

  return { show, release: () => releasePlayers(doc.getElementById('details-body')) };
}
