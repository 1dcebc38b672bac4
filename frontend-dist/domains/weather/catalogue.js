// The weather overlays the panel offers, in display order, and the installers by kind. An
// installer takes a catalogue row, adds its sources and layers to the map at once, starts its own
// data loading and returns the overlay's handle: { disable(), setOpacity(v), setHour(h),
// refresh() }, each optional. The forecast grids and wind register here themselves
// (gridOverlays.js); imagery ("raster-tile", "world-clouds-animated") and the hazard feeds
// ("geojson") register theirs with registerLayerInstaller from their own modules.

const HOURLY = 'Hourly forecast';

export const WEATHER_LAYERS = Object.freeze([
  { id: 'radar', tab: 'overlays', kind: 'raster-tile', icon: '🌧', label: 'Radar — live precipitation (animated)', source: 'rainviewer', opacity: 0.7, cadence: 'Live · ~10 min' },
  { id: 'satellite', tab: 'overlays', kind: 'raster-tile', icon: '🛰', label: 'Satellite (true colour)', source: 'gibs-viirs-truecolor', opacity: 1, cadence: 'Daily mosaic (yesterday)' },
  { id: 'satellite-ir', tab: 'overlays', kind: 'world-clouds-animated', icon: '🌫', label: 'Clouds (infrared, animated, global)', wmsLayers: ['mumi:worldcloudmap_ir108'], frames: 8, opacity: 0.7, cadence: 'Every 3 h · 24 h loop' },
  { id: 'clouds-geocolor', tab: 'overlays', kind: 'world-clouds-animated', icon: '🌎', label: 'Clouds (GeoColor: colour day / IR night, animated)', wmsLayers: ['mumi:worldcloudmap_ir108', 'mumi:wideareacoverage_rgb_natural'], frames: 8, opacity: 1, cadence: 'Every 3 h · 24 h loop' },
  { id: 'temp', tab: 'overlays', kind: 'meteo-grid', icon: '🌡', label: 'Temperature (2 m)', variable: 'temperature_2m', opacity: 0.6, cadence: HOURLY },
  { id: 'feels', tab: 'overlays', kind: 'meteo-grid', icon: '🥵', label: 'Feels like', variable: 'apparent_temperature', opacity: 0.6, cadence: HOURLY },
  { id: 'wind', tab: 'overlays', kind: 'wind-combined', icon: '💨', label: 'Wind speed (10 m, animated)', variable: 'wind_speed_10m', opacity: 0.6, cadence: HOURLY },
  { id: 'gusts', tab: 'overlays', kind: 'wind-combined', icon: '🌬', label: 'Wind gusts (10 m, animated)', variable: 'wind_gusts_10m', opacity: 0.6, cadence: HOURLY },
  { id: 'precip', tab: 'overlays', kind: 'meteo-grid', icon: '☔️', label: 'Precipitation forecast (model, +0-72 h)', variable: 'precipitation', opacity: 0.7, cadence: HOURLY },
  { id: 'clouds', tab: 'overlays', kind: 'meteo-grid', icon: '☁️', label: 'Cloud cover', variable: 'cloud_cover', opacity: 0.5, cadence: HOURLY },
  { id: 'pressure', tab: 'overlays', kind: 'meteo-grid', icon: '📊', label: 'Sea-level pressure', variable: 'pressure_msl', opacity: 0.5, cadence: HOURLY },
  { id: 'humidity', tab: 'overlays', kind: 'meteo-grid', icon: '💧', label: 'Relative humidity', variable: 'relative_humidity_2m', opacity: 0.5, cadence: HOURLY },
  { id: 'dewpoint', tab: 'overlays', kind: 'meteo-grid', icon: '🫧', label: 'Dew point', variable: 'dew_point_2m', opacity: 0.5, cadence: HOURLY },
  { id: 'uv', tab: 'overlays', kind: 'meteo-grid', icon: '☀️', label: 'UV index', variable: 'uv_index', opacity: 0.6, cadence: HOURLY },
  { id: 'cape', tab: 'overlays', kind: 'meteo-grid', icon: '⚡️', label: 'CAPE (thunderstorm risk)', variable: 'cape', opacity: 0.6, cadence: HOURLY },
  { id: 'storms', tab: 'severe', kind: 'geojson', icon: '🌪️', label: 'Tropical storms (NHC)', source: 'nhc', opacity: 1, cadence: 'Updated ~6 h' },
  { id: 'fires', tab: 'severe', kind: 'geojson', icon: '🔥', label: 'Active fires (FIRMS)', source: 'firms', secret: 'firmsMapKey', opacity: 1, cadence: 'Updated several × / day' },
  { id: 'quakes', tab: 'severe', kind: 'geojson', icon: '〰️', label: 'Earthquakes (USGS)', source: 'usgs', opacity: 1, cadence: 'Live · every minute · past 24 h' },
  { id: 'disasters', tab: 'severe', kind: 'geojson', icon: '🚨', label: 'Disaster alerts (GDACS)', source: 'gdacs', opacity: 1, cadence: 'Event-driven · https://www.gdacs.org (CC BY)' },
  { id: 'aurora', tab: 'overlays', kind: 'geojson', icon: '🌌', label: 'Aurora forecast (SWPC)', source: 'aurora', opacity: 0.8, cadence: '30-min forecast · updates ~5 min' },
]);

export const layerRow = (id) => WEATHER_LAYERS.find((r) => r.id === id) ?? null;

// kind → installer(row, ctx) → handle. ctx is the weather context (map, state, status, grid
// loading); see docs/weather.md.
export const LAYER_INSTALLERS = {};

export function registerLayerInstaller(kind, installer) {
  LAYER_INSTALLERS[kind] = installer;
}

export const GRID_KINDS = new Set(['meteo-grid', 'wind-combined']);
