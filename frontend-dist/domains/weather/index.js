// Weather overlays and hazards: the layer object the shell calls (contract in core/domains.js).
// The panel (panel.js) switches overlays on and off through the installer registry
// (catalogue.js); the forecast grids and wind particles are gridOverlays.js. Hazard feeds, imagery,
// radiosondes and the point forecast card plug in here as their own modules land.
import { stubLayer } from '../../core/domains.js';
import { fmtForecastField } from '../../core/units.js';
import { setStatus } from '../../shell/chrome.js';
import { createFetchStatus, createWeatherPanel } from './panel.js';
import { createGridOverlays } from './gridOverlays.js';
import { registerImageryInstallers } from './imagery.js';

let ctx = null;
let grids = null;
let panel = null;

const weather = stubLayer('weather', {
  start(page) {
    const { map, doc, uiState, settings, invoke, dayNight } = page;
    const status = createFetchStatus();
    let endpoints = null;
    Promise.resolve(page.endpoints).then((eps) => {
      if (eps) endpoints = eps;
    }, () => {});
    ctx = {
      map, doc, uiState, settings, invoke, status,
      storage: globalThis.localStorage,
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
    ctx.imagery = registerImageryInstallers(ctx);
    panel = createWeatherPanel(ctx);
    ctx.panel = panel;
    panel.wire();
  },
  install() {
    // A new style dropped every source and layer: the active overlays go on again in order.
    panel?.reinstallAll();
    weather.applyRadiosondes();
  },
  chipChanged(on) {
    panel?.setWeatherEnabled(on);
  },
  // The radiosonde layer is the weather domain's only clickable one.
  click(props) {
    weather.openRadiosondeDetails(props);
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
    return { grids, panel, ctx };
  },
}, {
  extras: ['applyRadiosondes', 'openRadiosondeDetails', 'openPointWeather'],
});

export default weather;
