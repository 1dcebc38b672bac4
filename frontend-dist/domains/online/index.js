// Online services on the page: the connectivity gate, community camera posting, the update offer
// and the start-up announcements. The layer draws nothing on the map of its own; the shell feeds
// it connectivity statuses (applyConnectivityStatus) and calls its boot-time members.
import { createConnectivityGate } from './gate.js';
import { createNotices } from './notices.js';
import { createCommunityPost, communityEntries } from './community.js';

let page = null;
let gate = null;
let notices = null;
let community = null;
let styleEverLoaded = false;
let earlyStatus;

const online = {
  name: 'online',

  start(p) {
    page = p;
    const { doc, invoke, listen, map, uiState, ui } = p;
    map.on('style.load', () => {
      styleEverLoaded = true;
    });
    gate = createConnectivityGate({
      doc, invoke, toast: ui.toast, uiState, styleLoaded: () => styleEverLoaded,
      onBackOnline: () => Promise.resolve(p.basemaps?.retryChosen?.()).catch((e) => console.warn('[map] basemap retry failed:', e)),
    });
    Promise.resolve(gate.boot()).catch((e) => console.warn('[net] gate bootstrap failed:', e));
    if (earlyStatus !== undefined) gate.apply(earlyStatus);
    notices = createNotices({ doc, invoke, listen, toast: ui.toast, confirm: ui.confirm, storage: globalThis.localStorage });
    notices.wire();
    community = createCommunityPost({ doc, map, invoke, toast: ui.toast, refresh: () => online.reloadCommunityCameras() });
  },
  install() {},
  ingest() {},
  render() {},
  renderEveryMs: () => 0,
  settingChanged() {},
  chipChanged() {},
  free() {},
  setFilter() {},
  click() {},
  details() {},
  playbackStarted() {},
  playbackStopped() {},

  // Each connectivity status the shell receives (first answer and every event).
  applyConnectivityStatus(status) {
    if (gate) gate.apply(status);
    else earlyStatus = status;
  },
  checkAnnouncementsAtBoot() {
    return notices ? notices.showStartupAnnouncements() : Promise.resolve();
  },
  // The community cameras into the camera store (ids "ugc-…"), replacing the previous ones.
  async reloadCommunityCameras() {
    if (!page?.invoke || page.settings?.showCommunityCams === false) return;
    const answer = await page.invoke('community_list', {});
    const store = page.uiState.cameras;
    for (const id of [...store.keys()]) if (id.startsWith('ugc-')) store.delete(id);
    for (const c of communityEntries(answer)) store.set(c.id, c);
  },
  wireCommunityCameraDialog() {
    community?.wire();
  },

  // The parts, for the browser tests.
  get gate() {
    return gate;
  },
  get notices() {
    return notices;
  },
  get community() {
    return community;
  },
};

export default online;
