// The weather domain's part of the boot, before its module is in (domains/pageRegistry.js loads
// it on demand): the panel's controls, whose first use brings the module in, and what the layer's
// members do while nothing of weather is on. The module's panel wires the same controls itself
// once it is in; these listeners then let it be.

// The weather panel's controls as the module's panel wires them (panel.js `wire`).
export function wireWeatherControls(doc, weather) {
  const el = (id) => doc.getElementById(id);
  // Each answers what its call answers (a promise while the module comes in).
  const before = (fn) => (e) => (weather.loaded ? undefined : fn(e));
  el('weather-master')?.addEventListener('change', before((e) => weather.setWeatherEnabled(e.target.checked)));
  // Opening the panel brings the module in; its start draws the panel.
  el('weather-btn')?.addEventListener('click', before(() => weather.renderWeatherPanel()));
  for (const b of el('weather-tabs')?.querySelectorAll('.tab-btn') ?? []) {
    b.addEventListener('click', before(() => weather.load().then(() => b.click(), () => {})));
  }
  el('wt-scrubber')?.addEventListener('input', before((e) => weather.setForecastHour(e.target.value)));
  el('wt-play')?.addEventListener('click', before(() => weather.load().then(() => el('wt-play')?.click(), () => {})));
}

// The members that do their work without the module: weather is off until the module is in (it
// is switched on only through members that load it), so nothing of it is drawn, no legend shown
// and no overlay on. The balloons are the exception, a setting of their own: with it on, the
// module comes in at the style load (`install`) or with the setting's change (`applyRadiosondes`),
// and its install draws them.
const bring = (page) => page?.domains?.get('weather').load();
export const WEATHER_EARLY = Object.freeze({
  install(page) {
    if (page?.settings?.radiosondes === true) return bring(page);
    return undefined;
  },
  applyRadiosondes(page) {
    if (page?.settings?.radiosondes === true) return bring(page);
    return undefined;
  },
  setWeatherEnabled(page, on) {
    if (on) return bring(page)?.then((layer) => layer.setWeatherEnabled(on));
    return undefined;
  },
  disableWeatherLayer() {},
  redrawWeatherLegends() {},
});
