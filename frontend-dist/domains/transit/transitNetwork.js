// The transit network overlay: the agency catalogue, the one shown network's geometry (which the
// live layer also moves trains along), the visibility sets kept in local storage, and the two
// network sources with their drawing budgets.

export const NETWORK_COLOUR = 'hsl(280, 65%, 60%)';
export const BUDGET = Object.freeze({ lines: 7000, points: 220000, stops: 12000 });
export const SIMPLIFIED_TEXT = 'Transit network simplified to keep the app responsive — this feed is very large (national-scale).';

export function readSet(storage, key) {
  try {
    const v = JSON.parse(storage?.getItem(key) ?? 'null');
    return Array.isArray(v) ? new Set(v.map(String)) : new Set();
  } catch {
    return new Set();
  }
}
export function writeSet(storage, key, set) {
  try {
    storage?.setItem(key, JSON.stringify([...set]));
  } catch {
    /* a failed write is ignored */
  }
}

export function createTransitNetwork({ storage, invoke }) {
  const state = {
    agencyCountry: new Map(),
    agencyInfo: new Map(),
    agencyGeometry: new Map(),
    shapePoints: new Map(),
    routeShape: new Map(),
    geometryLoaded: false,
    simplifiedShown: false,
  };
  const listeners = [];

  const shownNetworks = () => readSet(storage, 'transitStaticOverlay');
  const hiddenCountries = () => readSet(storage, 'transitCountriesHidden');
  const hiddenVehicleAgencies = () => readSet(storage, 'transitVehiclesHidden');

  function rebuildCatalogue(list) {
    state.agencyCountry.clear();
    state.agencyInfo.clear();
    for (const a of list) {
      const country = a.country || 'Other';
      state.agencyCountry.set(a.id, country);
      state.agencyInfo.set(a.id, { name: a.name || a.id, region: a.region || '', country, downloaded: !!a.downloaded });
    }
  }

  function dropGeometry() {
    state.agencyGeometry.clear();
    state.shapePoints.clear();
    state.routeShape.clear();
    state.geometryLoaded = false;
  }

  async function loadAgencyGeometry(id) {
    if (state.agencyGeometry.has(id) || !invoke) return;
    let g;
    try {
      g = await invoke('read_transit_geometry', { agencyId: id });
    } catch {
      return;
    }
    const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
    const geo = { shapes: obj(g?.shapes), stops: obj(g?.stops), routeShapes: obj(g?.routeShapes), routeTypes: obj(g?.routeTypes) };
    state.agencyGeometry.set(id, geo);
    for (const [sid, pts] of Object.entries(geo.shapes)) if (Array.isArray(pts) && pts.length >= 2) state.shapePoints.set(sid, pts);
    for (const [rid, sid] of Object.entries(geo.routeShapes)) if (sid) state.routeShape.set(rid, String(sid));
  }

  function unloadAgencyGeometry(id) {
    const geo = state.agencyGeometry.get(id);
    if (!geo) return;
    for (const sid of Object.keys(geo.shapes)) state.shapePoints.delete(sid);
    for (const rid of Object.keys(geo.routeShapes)) state.routeShape.delete(rid);
    state.agencyGeometry.delete(id);
  }

  // The two collections for the shown networks, within the budgets.
  function networkCollections() {
    const lines = [];
    const stops = [];
    let pointsLeft = BUDGET.points;
    let simplified = false;
    const hidden = hiddenCountries();
    outer: for (const id of shownNetworks()) {
      if (hidden.has(state.agencyCountry.get(id) ?? 'Other')) continue;
      const geo = state.agencyGeometry.get(id);
      if (!geo) continue;
      for (const [sid, pts] of Object.entries(geo.shapes)) {
        if (lines.length >= BUDGET.lines || pointsLeft <= 0) {
          simplified = true;
          break outer;
        }
        if (!Array.isArray(pts) || pts.length < 2) continue;
        const coords = [];
        for (const p of pts) if (Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1])) coords.push([p[1], p[0]]);
        if (coords.length < 2) continue;
        lines.push({ type: 'Feature', geometry: { type: 'LineString', coordinates: coords }, properties: { agencyId: id, shapeId: sid, color: NETWORK_COLOUR } });
        pointsLeft -= pts.length;
      }
      let n = 0;
      for (const [stopId, s] of Object.entries(geo.stops)) {
        if (n >= BUDGET.stops) {
          simplified = true;
          break;
        }
        if (!s || !Number.isFinite(s.lat) || !Number.isFinite(s.lon)) continue;
        stops.push({ type: 'Feature', geometry: { type: 'Point', coordinates: [s.lon, s.lat] }, properties: { agencyId: id, stopId, name: s.name ?? '', color: NETWORK_COLOUR } });
        n++;
      }
    }
    return { lines, stops, simplified };
  }

  function setNetworkShown(id, shown) {
    const set = shownNetworks();
    if (shown) {
      for (const other of set) if (other !== id) unloadAgencyGeometry(other);
      writeSet(storage, 'transitStaticOverlay', new Set([id]));
    } else {
      set.delete(id);
      unloadAgencyGeometry(id);
      writeSet(storage, 'transitStaticOverlay', set);
    }
  }

  function setCountryHidden(country, hidden) {
    const set = hiddenCountries();
    if (hidden) set.add(country);
    else set.delete(country);
    writeSet(storage, 'transitCountriesHidden', set);
  }

  function setAgencyVehiclesHidden(id, hidden) {
    const set = hiddenVehicleAgencies();
    if (hidden) set.add(id);
    else set.delete(id);
    writeSet(storage, 'transitVehiclesHidden', set);
  }

  function setAllTransitHidden(hide, countries) {
    const master = storage?.getItem('transitMasterHidden') === '1';
    try {
      if (hide) {
        if (!master) writeSet(storage, 'transitMasterPrevCountries', hiddenCountries());
        writeSet(storage, 'transitCountriesHidden', new Set(countries));
        storage?.setItem('transitMasterHidden', '1');
      } else if (master) {
        writeSet(storage, 'transitCountriesHidden', readSet(storage, 'transitMasterPrevCountries'));
        storage?.setItem('transitMasterHidden', '0');
      } else {
        writeSet(storage, 'transitCountriesHidden', new Set());
      }
    } catch {
      /* storage refused */
    }
  }

  function agencyStopsCentre(id) {
    const geo = state.agencyGeometry.get(id);
    if (!geo) return null;
    let lat = 0, lon = 0, n = 0;
    for (const s of Object.values(geo.stops)) {
      if (!Number.isFinite(s?.lat) || !Number.isFinite(s?.lon)) continue;
      lat += s.lat;
      lon += s.lon;
      n++;
    }
    return n ? { lat: lat / n, lon: lon / n } : null;
  }

  return {
    state, listeners, shownNetworks, hiddenCountries, hiddenVehicleAgencies, rebuildCatalogue, dropGeometry,
    loadAgencyGeometry, unloadAgencyGeometry, networkCollections, setNetworkShown, setCountryHidden,
    setAgencyVehiclesHidden, setAllTransitHidden, agencyStopsCentre,
  };
}
