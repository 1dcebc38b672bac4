// Every outside host the page itself talks to. The backend serves its endpoints table, with any
// overrides, at /endpoints.json; entries found there replace these defaults by service name.

export const DEFAULT_ENDPOINTS = Object.freeze({
  carto_basemaps: 'https://basemaps.cartocdn.com',
  carto_glyphs: 'https://tiles.basemaps.cartocdn.com',
  openfreemap: 'https://tiles.openfreemap.org',
  opentopomap_a: 'https://a.tile.opentopomap.org',
  opentopomap_b: 'https://b.tile.opentopomap.org',
  opentopomap_c: 'https://c.tile.opentopomap.org',
  esri_styles: 'https://www.arcgis.com',
  esri_tiles: 'https://server.arcgisonline.com',
  esri_services: 'https://services.arcgisonline.com',
  // The camera viewer: which still frames go through the backend, and the video platform's embeds.
  vantorix_gateway: 'https://gateway.vantorix.app',
  youtube: 'https://www.youtube.com',
  trafikverket: 'https://api.trafikinfo.trafikverket.se',
  photon_geocoder: 'https://photon.komoot.io',
  google_streetview_tiles_0: 'https://mts0.googleapis.com',
  google_streetview_tiles_1: 'https://mts1.googleapis.com',
  google_streetview_tiles_2: 'https://mts2.googleapis.com',
  google_streetview_tiles_3: 'https://mts3.googleapis.com',
  google_maps_api: 'https://maps.googleapis.com',
  google_web: 'https://www.google.com',
  elevation_tiles: 'https://s3.amazonaws.com/elevation-tiles-prod',
  vantorix_download: 'https://vantorix.app',
  // The aircraft card: the winds aloft along a route, the photo hosts it shows images from, and
  // the photo site its registration link opens.
  open_meteo: 'https://api.open-meteo.com',
  aircraft_photos: 'https://www.airport-data.com',
  wikimedia_upload: 'https://upload.wikimedia.org',
  abpic: 'https://abpic.co.uk',
  // Weather imagery: the radar index and the one tile host it may name, the daily satellite
  // mosaic, the cloud imagery's WMS.
  rainviewer: 'https://api.rainviewer.com',
  rainviewer_tiles: 'https://tilecache.rainviewer.com',
  nasa_gibs: 'https://gibs.earthdata.nasa.gov',
  eumetsat_view: 'https://view.eumetsat.int',
});

// Only the page's own service names with http(s) URLs are taken from the table; anything else in
// it is ignored, so a damaged table cannot point the map at a script or a local file.
export function mergeEndpoints(table, defaults = DEFAULT_ENDPOINTS) {
  const out = { ...defaults };
  if (!table || typeof table !== 'object' || Array.isArray(table)) return out;
  for (const name of Object.keys(defaults)) {
    const v = table[name];
    if (typeof v !== 'string') continue;
    try {
      const u = new URL(v);
      if (u.protocol === 'http:' || u.protocol === 'https:') out[name] = v.replace(/\/+$/, '');
    } catch {
      /* not a URL: keep the default */
    }
  }
  return out;
}

// The asset fallback answers an unknown path with the main page, so a missing table shows up as
// a body that is not JSON; that, a failed request or a slow one all mean the defaults.
export async function loadEndpoints(fetchFn = globalThis.fetch, { timeoutMs = 3000 } = {}) {
  if (typeof fetchFn !== 'function') return mergeEndpoints(null);
  const ctrl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = setTimeout(() => ctrl?.abort(), timeoutMs);
  try {
    const res = await fetchFn('endpoints.json', { cache: 'no-store', signal: ctrl?.signal });
    if (!res.ok) return mergeEndpoints(null);
    const text = await res.text();
    return mergeEndpoints(JSON.parse(text));
  } catch {
    return mergeEndpoints(null);
  } finally {
    clearTimeout(timer);
  }
}
