// Weather overlays and hazards: the layer object the shell calls (contract in core/domains.js).
// Every member does nothing until the layer's own work fills it.
import { stubLayer } from '../../core/domains.js';

const weather = stubLayer('weather', {
  install() {
    weather.applyRadiosondes();
  },
  // The radiosonde layer is the weather domain's only clickable one.
  click(props) {
    weather.openRadiosondeDetails(props);
  },
}, {
  extras: ['applyRadiosondes', 'openRadiosondeDetails', 'setWeatherEnabled', 'openPointWeather', 'redrawWeatherLegends', 'wireWeatherHover', 'wireWeatherLegend'],
});

export default weather;
