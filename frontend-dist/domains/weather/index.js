// Weather overlays and hazards: the layer object the shell calls (contract in core/domains.js).
// The panel (panel.js) switches overlays on and off through the installer registry
// (catalogue.js); the forecast grids and wind particles are gridOverlays.js, the hazard feeds
// hazards.js, the balloons radiosondes.js and the point forecast card pointWeather.js.
import { stubLayer } from '../../core/domains.js';
import { fmtForecastField } from '../../core/units.js';
import { setStatus } from '../../shell/chrome.js';
import { createFetchStatus, createWeatherPanel } from './panel.js';
import { createGridOverlays } from './gridOverlays.js';
import { showHazardCard } from './hazards.js';
import { createPointWeather } from './pointWeather.js';
import { createRadiosondes } from './radiosondes.js';
import { createWeatherSecrets } from './secrets.js';
import { createFirmsKeyBox } from './firmsKey.js';
import { addIcon } from '../../map/icons.js';
import { registerImageryInstallers } from './imagery.js';

let ctx = null;
let grids = null;
let panel = null;
let point = null;
let sondes = null;
let endpoints = {};

const weather = stubLayer('weather', {
  start(page) {
    const { map, doc, uiState, settings, invoke, dayNight } = page;
    const status = createFetchStatus();
    const details = page.ui?.details;
    const openUrl = page.ui?.openUrl ?? (invoke ? (url) => invoke('open_external_url', { url }) : null);
    Promise.resolve(page.endpoints).then((eps) => {
      if (eps) endpoints = eps;
    }, () => {});
    const secrets = createWeatherSecrets({ invoke, storage: globalThis.localStorage, onError: (text) => status.setError(text) });
    ctx = {
      map, doc, uiState, settings, invoke, status, details, openUrl, secrets,
      storage: globalThis.localStorage,
      installStormIcon: () => addIcon(map, 'storm-icon').catch((e) => console.warn('[weather] storm icon failed:', e)),
      formatWeatherValue: (variable, value) => fmtForecastField(variable, value, settings),
      setStatus: (text, kind) => setStatus(doc, text, kind),
      refreshDayNight: () => {
        if (settings.dayNight === true) dayNight?.refreshDayNight?.();
      },
      handles: () => panel.handles,
      endpoints: () => endpoints,
      toast: (text, opts) => page.ui?.toast?.(text, opts),
    };
    grids = createGridOverlays(ctx);
    ctx.grids = grids;
    ctx.firmsKeyBox = createFirmsKeyBox({
      doc, secrets, openUrl, endpoints: () => endpoints,
      render: () => panel.renderWeatherPanel(),
      refreshFires: () => Promise.resolve(panel.handles.get('fires')?.refresh?.()).catch(() => {}),
    });
    ctx.imagery = registerImageryInstallers(ctx);
    panel = createWeatherPanel(ctx);
    ctx.panel = panel;
    panel.wire();
    point = createPointWeather(ctx);
    sondes = createRadiosondes(ctx);
    // The fires row stays dimmed until the key store answered.
    secrets.load().then(() => panel.renderWeatherPanel());
  },
  install() {
    // A new style dropped every source and layer: the active overlays go on again in order.
    panel?.reinstallAll();
    weather.applyRadiosondes();
  },
  chipChanged(on) {
    panel?.setWeatherEnabled(on);
  },
  // The radiosonde layer is the weather domain's clickable fixed layer (the hazard layers wire
  // their own clicks).
  click(props) {
    weather.openRadiosondeDetails(props);
  },
  settingChanged() {},
  applyRadiosondes() {
    sondes?.applyRadiosondes();
  },
  openRadiosondeDetails(props) {
    sondes?.showRadiosondeDetails(props);
  },
  openPointWeather(lngLat) {
    if (!point || !lngLat) return;
    point.showPointWeather(Number(lngLat.lat), Number(lngLat.lng));
  },
  showHazardCard(id, props) {
    if (ctx) showHazardCard(id, props, ctx);
  },
  setWeatherEnabled(on) {
    panel?.setWeatherEnabled(on);
  },
  enableWeatherLayer(id) {
    panel?.enableWeatherLayer(id);
  },
  disableWeatherLayer(id) {
    panel?.disableWeatherLayer(id);
  },
  setForecastHour(h) {
    panel?.setForecastHour(h);
  },
  renderWeatherPanel() {
    panel?.renderWeatherPanel();
  },
  reportWeatherError(text) {
    panel?.reportWeatherError(text);
  },
  redrawWeatherLegends() {
    grids?.rerenderLegend();
  },
  wireWeatherHover() {
    grids?.wireHover();
  },
  wireWeatherLegend() {
    grids?.wireLegend();
  },
  // The parts, for the browser tests.
  parts() {
    return { grids, panel, ctx, point, sondes };
  },
}, {
  extras: ['applyRadiosondes', 'openRadiosondeDetails', 'openPointWeather'],
});

export default weather;
