// The page's own outside services for the search box and the street-level and 3D cards:
// - a Photon-shaped geocoder (/api/?q=&limit=) over a small deterministic gazetteer of cities,
//   streets and house numbers (with `osm_key`/`osm_value`), whose answers a switch makes slow, a
//   500, not JSON, thousands of features, or names with markup and bidi controls;
// - Street View coverage tiles (a blue line on every tile) for the four tile-server aliases;
// - the keyless Street View embed page (it names the point it was asked for, as text);
// - terrarium elevation tiles (a gentle slope, valid 256 × 256 PNGs);
// - a Maps JavaScript API loader (/maps/api/js?key=&callback=) giving a small `google.maps`:
//   panoramas within 5 km of a few cities (a click on one steps it 20 m north and turns it 30°),
//   and the photoreal `Map3DElement` (a click moves its centre). The key "rejected-key" is
//   refused through `gm_authFailure`; with "no-3d-key" the maps3d library has no element.
//   /control/places also counts the loader's requests (`mapsLoads`) and names the last key.
// /control/places?mode=normal|slow|500|notjson|many|markup sets the geocoder's answers.
#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "service.hpp"

namespace fakeworld {
namespace {

// One gazetteer entry. An empty string means that the place has no such part, and feature() then
// leaves the property out. The pointers must not be null, because feature() reads their first
// character.
struct Place {
    const char* name;
    const char* street;
    const char* housenumber;
    const char* city;
    const char* state;
    const char* country;
    const char* osm_key;
    const char* osm_value;
    double lat, lon;
};

// Around the aggregators' hubs, so a place found is where the demo's traffic is.
constexpr std::array kPlaces{
    Place{"London", "", "", "", "England", "United Kingdom", "place", "city", 51.5072, -0.1276},
    Place{"Heathrow Airport", "", "", "London", "England", "United Kingdom", "aeroway", "aerodrome", 51.4700, -0.4543},
    Place{"", "Baker Street", "221", "London", "England", "United Kingdom", "building", "house", 51.5238, -0.1586},
    Place{"Hamburg", "", "", "", "Hamburg", "Germany", "place", "city", 53.5511, 9.9937},
    Place{"Port of Hamburg", "", "", "Hamburg", "Hamburg", "Germany", "landuse", "port", 53.5395, 9.9660},
    Place{"New York", "", "", "", "New York", "United States", "place", "city", 40.7128, -74.0060},
    Place{"", "Broadway", "1", "New York", "New York", "United States", "highway", "primary", 40.7047, -74.0134},
    Place{"Singapore", "", "", "", "", "Singapore", "place", "country", 1.3521, 103.8198},
    Place{"Rotterdam", "", "", "", "South Holland", "Netherlands", "place", "city", 51.9244, 4.4777},
    Place{"Bavaria", "", "", "", "", "Germany", "place", "state", 48.7904, 11.4979},
    Place{"Montmartre", "", "", "Paris", "Île-de-France", "France", "place", "suburb", 48.8867, 2.3431},
    Place{"Honfleur", "", "", "", "Normandy", "France", "place", "town", 49.4189, 0.2331},
    Place{"Giethoorn", "", "", "", "Overijssel", "Netherlands", "place", "village", 52.7397, 6.0772},
    Place{"Kent", "", "", "", "England", "United Kingdom", "place", "county", 51.2787, 0.5217},
};

// The number is also the position of the mode's name in kModes in mount_places, so the two orders
// must stay the same.
std::atomic<int> g_mode{0};  // 0 normal, 1 slow, 2 500, 3 not JSON, 4 many, 5 markup
// Counts geocoder requests in all modes, also those answered with an error.
std::atomic<long> g_geocoder_requests{0};

// The cast to unsigned char is needed because tolower is undefined for negative values, which the
// bytes of "Î" can be where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Builds one GeoJSON feature. A non-empty `name_override` replaces the entry's own name, while the
// other properties and the position stay those of the entry.
boost::json::object feature(const Place& p, const std::string& name_override = {}) {
    boost::json::object props{{"osm_key", p.osm_key}, {"osm_value", p.osm_value}, {"country", p.country}};
    const std::string name = name_override.empty() ? p.name : name_override;
    // Address entries have no name: the Baker Street one gets `street` and `housenumber` but no
    // `name` property, so a client must build its label from the parts.
    if (!name.empty()) props["name"] = name;
    if (*p.street) props["street"] = p.street;
    if (*p.housenumber) props["housenumber"] = p.housenumber;
    if (*p.city) props["city"] = p.city;
    if (*p.state) props["state"] = p.state;
    // GeoJSON puts longitude first, the reverse of the order in Place: London becomes [-0.1276,
    // 51.5072].
    return {{"type", "Feature"}, {"geometry", {{"type", "Point"}, {"coordinates", {p.lon, p.lat}}}}, {"properties", props}};
}

// Lets a page from another origin read the answer. Error answers go through here too; without the
// header the browser would show the page a network error in place of the status.
Response with_cors(Response r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return r;
}

Response geocode(const Request& r) {
    ++g_geocoder_requests;
    // Read once, so a request keeps its mode even if the control route switches it during the
    // sleep below.
    const int mode = g_mode.load();
    // Only delays: mode 1 matches none of the later tests, so the normal search follows after 3 s.
    if (mode == 1) std::this_thread::sleep_for(std::chrono::seconds(3));
    if (mode == 2) return with_cors(Response::text(500, "geocoder failed"));
    // Status and content type both claim success, so a client notices the failure only when it
    // parses the body.
    if (mode == 3) return with_cors(Response{200, "application/json", "<html>not json</html>", {}});
    const std::string q = lower(r.param("q"));
    boost::json::array features;
    if (mode == 4) {
        // The index wraps around the 14 entries: feature 14 has London's position again but the
        // name "Bulk place 14". The query plays no part here.
        for (int i = 0; i < 5000; ++i) features.push_back(feature(kPlaces[static_cast<std::size_t>(i) % kPlaces.size()], "Bulk place " + std::to_string(i)));
    } else if (mode == 5) {
        // JSON text leaves the tag in the name as it is. A page that inserts the name as HTML
        // would run the handler; one that sets it as text shows the tag.
        features.push_back(feature(kPlaces[0], "<img src=x onerror=alert(1)>London"));
        // U+202E makes the text after it run from right to left, so the stored letters "grubmaH"
        // are displayed as "Hamburg"; U+202C ends the effect.
        features.push_back(feature(kPlaces[3], "\u202EgrubmaH\u202C"));
    } else {
        for (const auto& p : kPlaces) {
            // The parts are joined in a fixed order, and the query must appear in them as one
            // unbroken piece: "baker street london" finds the house, "london baker street" does
            // not.
            const std::string hay = lower(std::string(p.name) + " " + p.street + " " + p.city + " " + p.state + " " + p.country);
            // find() reports an empty string as found at position 0, so without the first test an
            // empty query would return the whole gazetteer.
            if (!q.empty() && hay.find(q) != std::string::npos) features.push_back(feature(p));
        }
    }
    // A search without a hit still gives a 200 answer with an empty `features` array.
    boost::json::object body{{"type", "FeatureCollection"}, {"features", std::move(features)}};
    return with_cors(Response::json(vx::json::to_text(body)));
}

// ---- PNG tiles ----------------------------------------------------------------------------------

void chunk(std::string& out, const char* type, const std::string& data) {
    // PNG counts only the data here, not the four type bytes or the checksum.
    const auto n = static_cast<std::uint32_t>(data.size());
    // Most significant byte first, as PNG requires: a length of 256 is written as 00 00 01 00.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    // The checksum covers the type and the data together, so they are joined first. `type` must
    // have four characters, since exactly four are read.
    std::string td = std::string(type, 4) + data;
    out += td;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size())));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((crc >> s) & 0xff));
}

// A 256 × 256 RGBA PNG whose pixel (x, y) is `pixel(x, y)`.
template <typename F>
std::string png(F pixel) {
    constexpr int N = 256;
    std::string raw;
    // Each row takes 256 × 4 bytes plus one filter byte, so 256 × 1025 = 262,400 bytes in all.
    raw.reserve(static_cast<std::size_t>(N * (N * 4 + 1)));
    for (int y = 0; y < N; ++y) {
        // PNG expects a filter type before each row; 0 means that the pixels follow unfiltered.
        raw.push_back('\0');
        for (int x = 0; x < N; ++x) {
            const std::array<unsigned char, 4> p = pixel(x, y);
            raw.append(reinterpret_cast<const char*>(p.data()), 4);
        }
    }
    // `len` goes in as the size of the buffer and comes back from compress2 as the number of bytes
    // written. compressBound gives the worst case, so the buffer is large enough.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::string z(len, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    // Cuts off the unused end of the buffer, which would otherwise go into the IDAT chunk as zero
    // bytes after the compressed stream.
    z.resize(len);
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    // Width, then height, four bytes each. Both must equal N, or the header would not fit the rows
    // written above.
    for (std::uint32_t v : {256u, 256u}) for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xff));
    // Bit depth 8, colour type 6 (RGBA), then the compression, filter and interlace methods, all
    // 0. The length 5 is given because the string would otherwise end at the first zero byte.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    // The order is fixed by PNG: IHDR first, then the image data, and IEND last, with no data.
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

// The tile is drawn and compressed on the first call and kept. Initialisation of a local static is
// thread-safe, so simultaneous first requests build it once.
const std::string& coverage_tile() {
    static const std::string t = png([](int x, int y) -> std::array<unsigned char, 4> {
        // A diagonal from the top left to the bottom right corner, up to five pixels wide in a row
        // (x - y from -2 to 2). The other pixels have alpha 0, so the map below shows through.
        return (std::abs(x - y) < 3) ? std::array<unsigned char, 4>{40, 120, 255, 230} : std::array<unsigned char, 4>{0, 0, 0, 0};
    });
    return t;
}

// Terrarium: height = R × 256 + G + B / 256 − 32768; a slope from 0 to about 255 m across a tile.
const std::string& terrain_tile() {
    static const std::string t = png([](int x, int) -> std::array<unsigned char, 4> {
        // R = 128 gives 128 × 256 = 32768, which cancels the offset, so the height in metres
        // equals x: column 100 is 100 m high. The row is not used, so the slope runs from west to
        // east, and each tile starts at 0 again.
        return {128, static_cast<unsigned char>(x), 0, 255};
    });
    return t;
}

Response image(const std::string& bytes) {
    return with_cors(Response{200, "image/png", bytes, {}});
}

// Works in one pass over the input, so the & of an entity it has just written is not escaped
// again. Single quotes stay as they are, so the result suits element text and double-quoted
// attributes, not single-quoted ones.
std::string escape_html(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::atomic<int> g_maps_loads{0};
std::string g_maps_last_key;  // guarded by g_maps_key_mutex
// The counter above can be atomic, but a string cannot be read while another thread assigns it, so
// both maps_api and the control route lock this around the key.
std::mutex g_maps_key_mutex;

// The stand-in's `google.maps`: just what the street-level and 3D cards call.
constexpr const char* kMapsApi = R"JS(
(function () {
  const KEY = __KEY__;
  const CALLBACK = __CALLBACK__;
  const PANOS = [
    { pano: 'pano-london', lat: 51.5074, lng: -0.1278 },
    { pano: 'pano-paris', lat: 48.8566, lng: 2.3522 },
    { pano: 'pano-newyork', lat: 40.7128, lng: -74.006 },
    { pano: 'pano-helsinki', lat: 60.1699, lng: 24.9384 },
    { pano: 'pano-tokyo', lat: 35.6762, lng: 139.6503 },
  ];
  const rad = (d) => (d * Math.PI) / 180;
  const metres = (a, b) => {
    const x = rad(b.lng - a.lng) * Math.cos(rad((a.lat + b.lat) / 2));
    const y = rad(b.lat - a.lat);
    return Math.hypot(x, y) * 6371008.8;
  };
  class LatLng {
    constructor(lat, lng) { this._lat = lat; this._lng = lng; }
    lat() { return this._lat; }
    lng() { return this._lng; }
  }
  class StreetViewService {
    getPanorama(req) {
      const at = req.location;
      const hit = PANOS.find((p) => metres(p, at) <= req.radius);
      return hit ? Promise.resolve({ data: { location: { pano: hit.pano, latLng: new LatLng(hit.lat, hit.lng) } } })
                 : Promise.reject(new Error('ZERO_RESULTS'));
    }
  }
  class StreetViewPanorama {
    constructor(el, opts) {
      const p = PANOS.find((x) => x.pano === opts.pano);
      this.pos = new LatLng(p.lat, p.lng);
      this.pov = { heading: opts.pov.heading, pitch: opts.pov.pitch };
      this.handlers = {};
      this.el = el;
      el.className = 'stand-in-panorama';
      el.style.cssText = 'display:flex;align-items:center;justify-content:center;background:#345;color:#fff;cursor:pointer';
      el.addEventListener('click', () => {
        this.pos = new LatLng(this.pos.lat() + 0.00018, this.pos.lng());
        this.pov = { heading: (this.pov.heading + 30) % 360, pitch: 0 };
        this.draw();
        this.fire('position_changed');
        this.fire('pov_changed');
      });
      this.draw();
      setTimeout(() => { this.fire('position_changed'); this.fire('pov_changed'); }, 0);
    }
    draw() { this.el.textContent = 'Panorama stand-in ' + this.pano() + ' heading ' + this.pov.heading; }
    pano() { return PANOS.find((p) => metres(p, { lat: this.pos.lat(), lng: this.pos.lng() }) < 5000).pano; }
    addListener(name, fn) { (this.handlers[name] = this.handlers[name] || []).push(fn); return { remove() {} }; }
    fire(name) { for (const fn of this.handlers[name] || []) fn(); }
    getPosition() { return this.pos; }
    getPov() { return this.pov; }
  }
  class Map3DElement extends HTMLElement {
    constructor(opts) {
      super();
      Object.assign(this, opts || {});
      this.style.cssText = 'display:flex;align-items:center;justify-content:center;background:#263;color:#fff;cursor:pointer';
      this.addEventListener('click', () => {
        this.center = { lat: this.center.lat + 0.01, lng: this.center.lng, altitude: this.center.altitude };
        this.dispatchEvent(new Event('gmp-centerchange'));
      });
    }
    connectedCallback() { this.textContent = 'Photoreal stand-in at ' + this.center.lat.toFixed(5) + ', ' + this.center.lng.toFixed(5) + ' range ' + Math.round(this.range); }
  }
  if (KEY !== 'no-3d-key') customElements.define('gmp-map-3d', Map3DElement);
  window.google = { maps: {
    LatLng, StreetViewService, StreetViewPanorama,
    StreetViewSource: { OUTDOOR: 'outdoor', DEFAULT: 'default' },
    importLibrary: (name) => Promise.resolve(name === 'maps3d' && KEY !== 'no-3d-key'
      ? { Map3DElement, MapMode: { HYBRID: 'HYBRID' }, GestureHandling: { GREEDY: 'GREEDY' } } : {}),
  } };
  setTimeout(() => { if (typeof window[CALLBACK] === 'function') window[CALLBACK](); }, 0);
  // As the real API does, a refused key is reported after the load, once the API has asked.
  if (KEY === 'rejected-key') setTimeout(() => window.gm_authFailure && window.gm_authFailure(), 50);
})();
)JS";

std::string js_string(const std::string& s) {
    std::string out = "\"";
    // Read as unsigned, so that isalnum gets a value it accepts and %04x prints a byte such as e9
    // as 00e9 without sign extension.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') out.push_back(static_cast<char>(c));
        else {
            // An escape has six characters and a closing zero, so eight bytes are enough.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    return out + "\"";
}

// Serves the loader script with the request's key and callback name filled in. The key is not
// judged here: the script compares it in the browser and behaves accordingly.
Response maps_api(const Request& r) {
    if (r.path != "/maps/api/js") return Response::text(404, "no such script");
    // After the path check, so `mapsLoads` counts only requests for the script itself.
    ++g_maps_loads;
    const std::string key = r.param("key");
    {
        std::lock_guard lock(g_maps_key_mutex);
        g_maps_last_key = key;
    }
    // A copy for this request; the template keeps its slots for the next one.
    std::string js = kMapsApi;
    auto put = [&js](const std::string& slot, const std::string& value) {
        for (auto at = js.find(slot); at != std::string::npos; at = js.find(slot)) js.replace(at, slot.size(), value);
    };
    // The slots in the template have no quotes of their own, because js_string brings them: a key
    // abc gives const KEY = "abc";.
    put("__KEY__", js_string(key));
    put("__CALLBACK__", js_string(r.param("callback")));
    // A plain script tag can load this from another origin without the CORS header that the tiles
    // and the geocoder send.
    return Response{200, "application/javascript; charset=utf-8", std::move(js), {}};
}

}  // namespace

// The handlers share their state through the globals above and capture nothing, so no object has
// to be kept alive for them.
void mount_places(Server& server, Endpoints& endpoints) {
    server.route("/geocoder", geocode);
    server.route("/control/places", [](const Request& r) {
        // geocode tests the mode by number, so a new name belongs at the end, with a branch there
        // for its index.
        static const std::array<const char*, 6> kModes{"normal", "slow", "500", "notjson", "many", "markup"};
        const std::string m = r.param("mode");
        for (std::size_t i = 0; i < kModes.size(); ++i) {
            // A missing or unknown name matches nothing and leaves the mode alone, so a call
            // without `mode` simply reads the counters.
            if (m == kModes[i]) g_mode = static_cast<int>(i);
        }
        std::string last_key;
        {
            // Held only for the copy, so building the JSON does not block script loads.
            std::lock_guard lock(g_maps_key_mutex);
            last_key = g_maps_last_key;
        }
        // The index stays within kModes because g_mode starts at 0 and is assigned only from the
        // loop above.
        return Response::json(vx::json::to_text(boost::json::object{{"mode", kModes[static_cast<std::size_t>(g_mode.load())]},
                                                                   {"requests", g_geocoder_requests.load()},
                                                                   {"mapsLoads", g_maps_loads.load()},
                                                                   {"mapsLastKey", last_key}}));
    });
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "/google-sv-" + std::to_string(i);
        // The path is ignored: whatever tile is asked for under the four prefixes, the answer is
        // the same picture.
        server.route(prefix, [](const Request&) { return image(coverage_tile()); });
        endpoints["google_streetview_tiles_" + std::to_string(i)] = prefix;
    }
    server.route("/google-web", [](const Request& r) {
        if (r.path == "/maps") {
            // The value comes from the query and is placed in the page's HTML below, so it is
            // escaped first and appears as plain text.
            const std::string at = escape_html(r.param("cbll"));
            return Response{200, "text/html; charset=utf-8",
                            "<!doctype html><html><body style=\"margin:0;background:#233;color:#cde;font:14px sans-serif\">"
                            "<p style=\"padding:12px\">Street View stand-in at " + at + "</p></body></html>",
                            {}};
        }
        return Response::text(404, "no such page");
    });
    server.route("/elevation", [](const Request& r) {
        // rfind with start 0 tests only the beginning of the path. The part between prefix and
        // ending is not parsed, so /terrarium/3/4/2.png and any other tile get the same slope.
        if (r.path.rfind("/terrarium/", 0) == 0 && r.path.ends_with(".png")) return image(terrain_tile());
        return with_cors(Response::text(404, "no such tile"));
    });
    server.route("/google-maps", maps_api);
    // The registered values are mount prefixes; a client adds the path that the handler checks,
    // here /maps/api/js.
    endpoints["google_maps_api"] = "/google-maps";
    endpoints["photon_geocoder"] = "/geocoder";
    endpoints["google_web"] = "/google-web";
    endpoints["elevation_tiles"] = "/elevation";
}

}  // namespace fakeworld
