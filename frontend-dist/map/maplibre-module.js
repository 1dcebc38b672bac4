// The map library ships as a classic script that sets globalThis.maplibregl; this module hands
// that global to the import map's "maplibre-gl" specifier.
const maplibregl = globalThis.maplibregl;
if (!maplibregl) throw new Error('the map library did not load (/vendor/maplibre-gl.js)');
export default maplibregl;
