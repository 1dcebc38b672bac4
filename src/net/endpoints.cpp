/*
 * Maps service names to base URLs: a built-in list, which a JSON file named by an environment
 * variable can change entry by entry. The table behind endpoints() is built on first use and then
 * stays fixed, so later changes to the environment or the file do not reach it. Overrides can
 * replace the URL of a listed service but cannot add one, and a refused file or entry leaves the
 * table as it was. endpoint and endpoint_host answer an unknown name with an empty string and one
 * log line per name. page_endpoints selects the entries meant for the page.
 */
#include "net/endpoints.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "net/http_client.hpp"

namespace vx::net {
namespace {

using S = EndpointSide;

// The hosts are the real public services; the vendor's own gateway and download site are the
// build's fixed hosts.
const std::vector<EndpointInfo> kBuiltin = {
    // Aircraft live feeds
    {"adsb_lol", "https://api.adsb.lol", S::Backend, "community ADS-B aggregator (hub circles, military, squawk lists)"},
    {"adsb_fi", "https://opendata.adsb.fi", S::Backend, "community ADS-B aggregator (hub circles, military)"},
    {"airplanes_live", "https://api.airplanes.live", S::Backend, "community ADS-B aggregator (point queries)"},
    {"opensky_api", "https://opensky-network.org", S::Both, "OpenSky Network state vectors; its sign-up page"},
    {"opensky_auth", "https://auth.opensky-network.org", S::Backend, "OpenSky Network OAuth token endpoint"},
    {"ogn_aprs", "tcp://aprs.glidernet.org:14580", S::Backend, "Open Glider Network APRS-IS stream"},
    {"ogn_ddb", "https://ddb.glidernet.org", S::Backend, "Open Glider Network device database"},
    // Ships
    {"aisstream", "wss://stream.aisstream.io", S::Backend, "AISStream WebSocket stream"},
    {"aisstream_site", "https://aisstream.io", S::Page, "AISStream key sign-up"},
    {"digitraffic_marine", "https://meri.digitraffic.fi", S::Backend, "Finnish AIS API (Digitraffic)"},
    {"kystverket_ais", "tcp://153.44.253.27:5631", S::Backend, "Norwegian open AIS TCP stream (Kystverket)"},
    {"wikimedia_commons", "https://commons.wikimedia.org", S::Backend, "vessel photos: Commons API and file paths"},
    {"wikipedia_en", "https://en.wikipedia.org", S::Backend, "English Wikipedia API (vessel and aircraft photos)"},
    {"wikidata", "https://www.wikidata.org", S::Backend, "Wikidata API"},
    {"wikidata_sparql", "https://query.wikidata.org", S::Backend, "Wikidata SPARQL endpoint"},
    {"openverse", "https://api.openverse.org", S::Backend, "Openverse image search API"},
    // Satellites
    {"celestrak", "https://celestrak.org", S::Backend, "CelesTrak GP elements and SATCAT"},
    {"space_track", "https://www.space-track.org", S::Both, "Space-Track login and GP query; its sign-up page"},
    {"tle_mirror", "https://tle.ivanstanojevic.me", S::Backend, "community TLE mirror JSON API"},
    // Weather and hazards
    {"met_norway", "https://api.met.no", S::Backend, "MET Norway locationforecast"},
    {"open_meteo", "https://api.open-meteo.com", S::Both, "Open-Meteo forecast API (the page asks it for the winds aloft along a route)"},
    {"noaa_nomads", "https://nomads.ncep.noaa.gov", S::Backend, "NOAA NOMADS GFS GRIB2 files"},
    {"nasa_firms", "https://firms.modaps.eosdis.nasa.gov", S::Both, "NASA FIRMS area API; its key sign-up page"},
    {"usgs_earthquakes", "https://earthquake.usgs.gov", S::Backend, "USGS earthquake summary feed"},
    {"nhc", "https://www.nhc.noaa.gov", S::Backend, "NHC current storms"},
    {"gdacs", "https://www.gdacs.org", S::Backend, "GDACS event list"},
    {"noaa_swpc", "https://services.swpc.noaa.gov", S::Backend, "NOAA SWPC aurora grid"},
    {"sondehub", "https://api.v2.sondehub.org", S::Backend, "SondeHub radiosonde telemetry"},
    {"rainviewer", "https://api.rainviewer.com", S::Page, "RainViewer radar index"},
    {"rainviewer_tiles", "https://tilecache.rainviewer.com", S::Page, "RainViewer radar tiles (the only tile host a radar index may name)"},
    {"nasa_gibs", "https://gibs.earthdata.nasa.gov", S::Page, "NASA GIBS satellite imagery tiles"},
    {"eumetsat_view", "https://view.eumetsat.int", S::Page, "EUMETSAT view service WMS"},
    // Online services (the vendor's own)
    {"vantorix_gateway", "https://gateway.vantorix.app", S::Both, "vendor gateway (base of /v1)"},
    {"vantorix_download", "https://vantorix.app", S::Both, "vendor download site (version, announcements, installer)"},
    {"probe_aggregator", "https://api.adsb.lol", S::Backend, "connectivity probe 1: a community ADS-B aggregator's API"},
    {"probe_basemap", "https://basemaps.cartocdn.com", S::Backend, "connectivity probe 2: the basemap service (HEAD only)"},
    // Cameras
    {"netraveldata", "https://www.netraveldata.co.uk", S::Both, "North East England UTMC open data"},
    {"utic", "https://www.utic.go.kr", S::Both, "Korean UTIC CCTV open data"},
    {"utic_stream", "https://cctvsec.ktict.co.kr", S::Backend, "Korean UTIC CCTV stream host"},
    {"vegvesen_datex", "https://datex-server-get-v3-1.atlas.vegvesen.no", S::Backend, "Norwegian DATEX II server"},
    {"vegvesen_images", "https://webkamera.atlas.vegvesen.no", S::Backend, "Norwegian road camera still images"},
    {"vegvesen_video", "https://kamera.atlas.vegvesen.no", S::Backend, "Norwegian road camera video"},
    {"vegvesen_site", "https://www.vegvesen.no", S::Page, "Statens vegvesen open-data sign-up"},
    {"trafikverket", "https://api.trafikinfo.trafikverket.se", S::Page, "Trafikverket open-data API (called by the page)"},
    {"trafikverket_site", "https://data.trafikverket.se", S::Page, "Trafikverket API key sign-up"},
    {"asfinag_portal", "https://contentportal.asfinag.at", S::Page, "ASFINAG content portal sign-up"},
    // Transit agencies
    {"transit_mta_static", "http://web.mta.info", S::Backend, "MTA developer data (GTFS static)"},
    {"transit_mta_realtime", "https://api-endpoint.mta.info", S::Backend, "MTA subway GTFS-realtime"},
    {"transit_mta_bus", "https://gtfsrt.prod.obanyc.com", S::Backend, "MTA bus GTFS-realtime"},
    {"transit_bay_area_511", "https://api.511.org", S::Backend, "Bay Area 511 open-data API"},
    {"transit_bay_area_511_site", "https://511.org", S::Backend, "Bay Area 511 token page"},
    {"transit_cta", "https://www.transitchicago.com", S::Backend, "CTA GTFS static"},
    {"transit_mbta", "https://cdn.mbta.com", S::Backend, "MBTA GTFS static and realtime"},
    {"transit_trimet_static", "http://developer.trimet.org", S::Backend, "TriMet GTFS static"},
    {"transit_trimet", "https://developer.trimet.org", S::Backend, "TriMet realtime and AppID registration"},
    {"transit_marta", "https://www.itsmarta.com", S::Backend, "MARTA GTFS static"},
    {"transit_marta_realtime", "https://gtfs-rt.itsmarta.com", S::Backend, "MARTA GTFS-realtime"},
    {"transit_rtd", "https://www.rtd-denver.com", S::Backend, "RTD Denver GTFS static"},
    {"transit_rtd_open_data", "https://open-data.rtd-denver.com", S::Backend, "RTD Denver GTFS-realtime"},
    {"transit_toronto_open_data", "https://ckan0.cf.opendata.inter.prod-toronto.ca", S::Backend, "City of Toronto open data (TTC static)"},
    {"transit_ttc_realtime", "https://bustime.ttc.ca/gtfsrt", S::Backend, "TTC GTFS-realtime"},
    {"transit_calgary_open_data", "https://data.calgary.ca", S::Backend, "City of Calgary open data"},
    {"transit_translink_van", "https://gtfs-static.translink.ca", S::Backend, "TransLink Vancouver GTFS static"},
    {"transit_hsl_dev", "http://dev.hsl.fi", S::Backend, "HSL GTFS static"},
    {"transit_hsl_realtime", "https://realtime.hsl.fi", S::Backend, "HSL GTFS-realtime"},
    {"transit_puget_sound_gtfs", "https://gtfs.sound.obaweb.org", S::Backend, "Puget Sound OneBusAway GTFS"},
    {"transit_kcm_realtime", "https://s3.amazonaws.com", S::Backend, "King County Metro GTFS-realtime bucket"},
    {"transit_sound_transit", "https://www.soundtransit.org", S::Backend, "Sound Transit GTFS static"},
    {"transit_metro_transit", "https://svc.metrotransit.org", S::Backend, "Metro Transit GTFS static and realtime"},
    {"transit_dart", "https://www.dart.org", S::Backend, "DART GTFS static"},
    {"transit_halifax_static", "http://gtfs.halifax.ca", S::Backend, "Halifax Transit GTFS static"},
    {"transit_halifax_realtime", "https://gtfs.halifax.ca", S::Backend, "Halifax Transit GTFS-realtime"},
    {"transit_septa", "https://www3.septa.org", S::Backend, "SEPTA GTFS static and realtime"},
    {"transit_texas_open_data", "https://data.texas.gov", S::Backend, "Texas open data (Capital Metro)"},
    {"transit_via", "https://www.viainfo.net", S::Backend, "VIA San Antonio GTFS static"},
    {"transit_translink_seq", "https://gtfsrt.api.translink.com.au", S::Backend, "TransLink SEQ GTFS static and realtime"},
    {"transit_entur_storage", "https://storage.googleapis.com", S::Backend, "Entur published GTFS archives"},
    {"transit_entur_api", "https://api.entur.io", S::Backend, "Entur GTFS-realtime"},
    {"transit_bkk", "https://go.bkk.hu", S::Backend, "BKK GTFS static and realtime"},
    {"transit_bkk_opendata", "https://opendata.bkk.hu", S::Backend, "BKK open-data key page"},
    {"transit_mobility_database", "https://files.mobilitydatabase.org", S::Backend, "Mobility Database file host"},
    {"transit_nta_api", "https://api.nationaltransport.ie", S::Backend, "NTA GTFS-realtime"},
    {"transit_nta_developer", "https://developer.nationaltransport.ie", S::Backend, "NTA developer portal"},
    {"transit_pid_data", "https://data.pid.cz", S::Backend, "Prague PID GTFS static"},
    {"transit_golemio", "https://api.golemio.cz", S::Backend, "Prague Golemio GTFS-realtime"},
    {"transit_tfnsw_open_data", "https://opendata.transport.nsw.gov.au", S::Backend, "Transport for NSW open-data portal"},
    {"transit_tfnsw_api", "https://api.transport.nsw.gov.au", S::Backend, "Transport for NSW GTFS-realtime"},
    // Aircraft lookups and premium providers
    {"flightaware_aeroapi", "https://aeroapi.flightaware.com", S::Backend, "FlightAware AeroAPI"},
    {"flightaware_site", "https://www.flightaware.com", S::Page, "FlightAware AeroAPI sign-up"},
    {"radarbox_api", "https://api.radarbox.com", S::Backend, "AirNav RadarBox API"},
    {"radarbox_site", "https://www.radarbox.com", S::Page, "AirNav RadarBox API sign-up"},
    {"adsbexchange_rapidapi", "https://adsbexchange-com1.p.rapidapi.com", S::Backend, "ADS-B Exchange on RapidAPI"},
    {"adsbdb", "https://api.adsbdb.com", S::Backend, "adsbdb registry and routes"},
    {"hexdb", "https://hexdb.io", S::Backend, "hexdb registry"},
    {"aircraft_photos", "https://www.airport-data.com", S::Both, "airframe photos that adsbdb records name"},
    {"wikimedia_upload", "https://upload.wikimedia.org", S::Both, "Wikipedia's image files (representative aircraft photos)"},
    {"abpic", "https://abpic.co.uk", S::Page, "airframe photo pages by registration"},
    // Page: basemaps, tiles, geocoder, street-level and 3D views, outside links
    {"carto_basemaps", "https://basemaps.cartocdn.com", S::Both, "vector basemap styles (dark, light, voyager)"},
    {"carto_glyphs", "https://tiles.basemaps.cartocdn.com", S::Page, "glyphs of the vector basemaps"},
    {"openfreemap", "https://tiles.openfreemap.org", S::Page, "OpenStreetMap vector style"},
    {"opentopomap_a", "https://a.tile.opentopomap.org", S::Page, "topographic tiles, mirror a"},
    {"opentopomap_b", "https://b.tile.opentopomap.org", S::Page, "topographic tiles, mirror b"},
    {"opentopomap_c", "https://c.tile.opentopomap.org", S::Page, "topographic tiles, mirror c"},
    {"esri_styles", "https://www.arcgis.com", S::Page, "Esri published style documents"},
    {"esri_tiles", "https://server.arcgisonline.com", S::Page, "Esri imagery tiles"},
    {"esri_services", "https://services.arcgisonline.com", S::Page, "Esri hillshade tiles"},
    {"photon_geocoder", "https://photon.komoot.io", S::Page, "place search geocoder"},
    {"google_maps_api", "https://maps.googleapis.com", S::Page, "Google Maps API script loader"},
    {"google_streetview_tiles_0", "https://mts0.googleapis.com", S::Page, "Street View coverage tiles, alias 0"},
    {"google_streetview_tiles_1", "https://mts1.googleapis.com", S::Page, "Street View coverage tiles, alias 1"},
    {"google_streetview_tiles_2", "https://mts2.googleapis.com", S::Page, "Street View coverage tiles, alias 2"},
    {"google_streetview_tiles_3", "https://mts3.googleapis.com", S::Page, "Street View coverage tiles, alias 3"},
    {"google_web", "https://www.google.com", S::Page, "keyless Street View embed, public map URLs, image search"},
    {"google_cloud_console", "https://console.cloud.google.com", S::Page, "Google Maps key sign-up"},
    {"elevation_tiles", "https://s3.amazonaws.com/elevation-tiles-prod", S::Page, "terrarium elevation tiles"},
    {"n2yo", "https://www.n2yo.com", S::Page, "satellite tracking pages"},
    {"heavens_above", "https://www.heavens-above.com", S::Page, "satellite orbit pages"},
    {"vesselfinder", "https://www.vesselfinder.com", S::Page, "vessel particulars pages"},
    {"myshiptracking", "https://www.myshiptracking.com", S::Page, "vessel track pages"},
    {"shipspotting", "https://www.shipspotting.com", S::Page, "vessel photo galleries"},
    {"youtube", "https://www.youtube.com", S::Page, "live camera search results"},
};

bool acceptable_url(std::string_view v) {
    for (std::string_view scheme : {"http://", "https://", "ws://", "wss://", "tcp://"}) {
        if (v.size() > scheme.size() && v.substr(0, scheme.size()) == scheme) return true;
    }
    return false;
}

// Gives overrides the form of the built-in URLs, none of which ends in a slash, so that a path
// beginning with "/" can be put behind either without doubling it: "host/base//" becomes
// "host/base". An empty string comes back empty.
std::string trim_trailing_slashes(std::string v) {
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

}  // namespace

// Hands out the list itself, in its written order and without overrides; url() gives the address
// in force. The list is filled during static initialisation, so another source file's static
// initialisers must not count on it.
const std::vector<EndpointInfo>& builtin_endpoints() { return kBuiltin; }

// Copies the list, so overrides change the copy and kBuiltin stays as written. From here on the
// set of keys is complete: apply_overrides assigns to existing entries and adds none.
EndpointTable EndpointTable::defaults() {
    EndpointTable t;
    // emplace keeps the first of two entries with the same service name, so a repeated name would
    // be dropped without a message. Two services may share a URL, as adsb_lol and probe_aggregator
    // do, and can still be overridden separately.
    for (const auto& e : kBuiltin) t.urls_.emplace(std::string(e.service), std::string(e.url));
    return t;
}

// The defaults come first because the override file is a set of changes and need not be complete;
// a service it leaves out keeps its built-in URL.
EndpointTable EndpointTable::from_environment() {
    EndpointTable t = defaults();
    const char* path = std::getenv(kEndpointsEnv);
    if (path != nullptr && *path != '\0') t.apply_overrides_file(path);
    return t;
}

// A file that cannot be read is logged and otherwise ignored. The caller gets no error, and the
// table stays as it was before the call.
void EndpointTable::apply_overrides_file(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) {
        log::info("net", "endpoints file {} could not be read ({}); using the built-in endpoints",
                  path.string(), text.error());
        return;
    }
    apply_overrides(*text, path.string());
}

// Changes the table entry by entry. Text that is not a JSON object changes nothing; inside an
// object, a refused entry is logged and skipped while the others still take effect. A second call
// adds its changes to those of the first, and for a service in both the later URL wins.
void EndpointTable::apply_overrides(std::string_view json_text, std::string_view origin) {
    auto parsed = json::parse(json_text);
    // Two failures share this branch: text that does not parse, which has an error to print, and
    // valid JSON of another kind such as an array, which has none. The message may therefore read
    // parsed.error() in the first case alone.
    if (!parsed || !parsed->is_object()) {
        log::info("net", "endpoints file {} is not a JSON object ({}); using the built-in endpoints",
                  origin, parsed ? std::string("found another JSON value") : parsed.error());
        return;
    }
    for (const auto& [key, value] : parsed->as_object()) {
        std::string_view service(key.data(), key.size());
        auto it = urls_.find(service);
        // A name that is not in the table is skipped, not added, so a misspelt service shows up in
        // the log. The name is tested before the value: {"nhcc": 5} is reported as an unknown
        // service, {"nhc": 5} as a bad URL, and in both cases nhc keeps its address.
        if (it == urls_.end()) {
            log::info("net", "endpoints file {}: unknown service \"{}\" ignored", origin, service);
            continue;
        }
        if (!value.is_string() || !acceptable_url(std::string_view(value.as_string()))) {
            log::info("net", "endpoints file {}: \"{}\" is not an http(s), ws(s) or tcp URL; ignored",
                      origin, service);
            continue;
        }
        it->second = trim_trailing_slashes(std::string(value.as_string()));
        // Marked even if the new URL equals the built-in one: overridden() says that an override
        // was accepted, not that the address differs. Refused entries have left the pass before
        // this point.
        overridden_[it->first] = true;
    }
}

bool EndpointTable::contains(std::string_view service) const { return urls_.count(service) > 0; }

// The empty string can stand for an unknown service because no listed one has it: the built-in
// URLs are all filled in, and acceptable_url refuses an empty override.
std::string EndpointTable::url(std::string_view service) const {
    auto it = urls_.find(service);
    return it == urls_.end() ? std::string() : it->second;
}

// Works on the URL in force, so an accepted override changes the host as well. Empty means an
// unknown service or a URL in which url_host finds no host.
std::string EndpointTable::host(std::string_view service) const {
    auto u = url(service);
    if (u.empty()) return {};
    // url_host knows the schemes curl parses; map the stream schemes onto one it knows.
    for (std::string_view scheme : {"ws://", "wss://", "tcp://"}) {
        if (u.compare(0, scheme.size(), scheme) == 0) {
            u = "http://" + u.substr(scheme.size());
            break;
        }
    }
    return url_host(u).value_or(std::string());
}

bool EndpointTable::overridden(std::string_view service) const {
    return overridden_.count(service) > 0;
}

// Walks kBuiltin, which has the side of each service, but takes the addresses from the table, so
// the page sees overrides too. opensky_api, marked Both, is included; adsb_lol, marked Backend, is
// not.
boost::json::object EndpointTable::page_endpoints() const {
    // Collecting in a std::map first orders the members by name, so the result does not depend on
    // the order of the list.
    std::map<std::string, boost::json::value> members;
    for (const auto& e : kBuiltin) {
        // Skips Backend instead of asking for Page, because Both has to reach the page as well. A
        // service that the page starts to call needs its side changed in the list, or it will be
        // absent here.
        if (e.side == S::Backend) continue;
        members.emplace(std::string(e.service), boost::json::string(url(e.service)));
    }
    return json::sorted_object(members);
}

// The first call builds the table, which may include reading and logging the file, while other
// threads that call it wait. Afterwards the table is const and can be read from several threads
// without a lock.
const EndpointTable& endpoints() {
    static const EndpointTable table = EndpointTable::from_environment();
    return table;
}

namespace {
// Logs a missing service on its first request and stays silent on later ones, so a lookup repeated
// in a loop does not fill the log. The names are kept for the life of the process.
void report_unknown(std::string_view service) {
    // Lookups can come from several threads and share the set, so both the insertion and the
    // message happen under the lock.
    static std::mutex mu;
    static std::set<std::string, std::less<>> reported;
    std::lock_guard lock(mu);
    if (reported.insert(std::string(service)).second) {
        log::info("net", "no endpoint is known for the service \"{}\"", service);
    }
}
}  // namespace

// An unknown service is reported, not thrown, so the caller has to deal with the empty string.
// contains() answers the question beforehand without a log line.
std::string endpoint(std::string_view service) {
    auto u = endpoints().url(service);
    if (u.empty()) report_unknown(service);
    return u;
}

// Shares the set of reported names with endpoint, so a service that both fail to find is logged
// once in total. The report is also made for a listed service whose URL yields no host.
std::string endpoint_host(std::string_view service) {
    auto h = endpoints().host(service);
    if (h.empty()) report_unknown(service);
    return h;
}

}  // namespace vx::net
