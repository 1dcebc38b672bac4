/*
 * Turns a built-in list of agencies into full URLs, and decides which saved key an agency uses,
 * where it goes on a request and how it is hidden again in text. build_table joins service names
 * from the endpoints table with fixed paths; the result is kept for the life of the process, so
 * lookups can hand out pointers into it. For a request, agency_key_for picks the key and
 * place_agency_key puts it into a header or into the {KEY} marks of the URL. The table itself
 * keeps those marks, so a real key enters only the copy made for one request.
 */
#include "transit/agency_table.hpp"

#include "net/endpoints.hpp"
#include "net/http_client.hpp"

namespace vx::transit {

namespace {

// One feed as written in the rows below, before its host is known. The rows fill it by position
// and all five fields have the same type, so changing their order would swap values without a
// compile error.
struct FeedRow {
    const char* tag;
    const char* agency;
    // The rows use just two values, and other kinds of transport get one of them: Sydney Ferries
    // is "bus" and Caltrain is "subway".
    const char* mode;
    // A name to look up with net::endpoint, not a host.
    const char* service;
    // Starts with a slash and is appended as it stands, so it must already be percent-encoded
    // where needed, as in nyct%2Fgtfs.
    const char* path;
};

// The order changes here: VehicleFeed is filled by position as url, agency, agencyId, mode, tag,
// while FeedRow starts with its tag.
VehicleFeed feed(const std::string& agency_id, const FeedRow& r) {
    return VehicleFeed{net::endpoint(r.service) + r.path, r.agency, agency_id, r.mode, r.tag};
}

// One agency as written in the table. Rows without a sign-up page stop after the keyed list, and
// the defaults of the last three fields fill the rest.
struct Row {
    const char* id;
    const char* name;
    const char* region;
    const char* country;
    // One agency can have several archives, nine for mta_nyc, and an archive can need the key as
    // well: all four of sf_bay_area hold {KEY}.
    std::vector<std::pair<const char*, const char*>> statics;  // service, path
    std::vector<FeedRow> open;
    // Feeds that need the user's key. The Dublin and Sydney paths hold no {KEY} because their key
    // travels in a header, so the mark alone does not tell whether a feed is keyed.
    std::vector<FeedRow> keyed;
    // Null means that there is no sign-up page; signup_path is then ignored.
    const char* signup_service = nullptr;
    const char* signup_path = "";
    const char* key_help = "";
};

// Expands each row into a TransitAgency, keeping the row order. trimet_portland, for example,
// yields one static URL, no open feed, and one keyed feed whose URL is the transit_trimet endpoint
// followed by /ws/gtfs/VehiclePositions?appID={KEY}.
std::vector<TransitAgency> build_table() {
    const char* mta_rt = "transit_mta_realtime";
    const std::vector<Row> rows = {
        {"mta_nyc", "MTA", "New York City, USA", "United States",
         {{"transit_mta_static", "/developers/data/nyct/subway/google_transit.zip"},
          {"transit_mta_static", "/developers/data/nyct/bus/google_transit_bronx.zip"},
          {"transit_mta_static", "/developers/data/nyct/bus/google_transit_brooklyn.zip"},
          {"transit_mta_static", "/developers/data/nyct/bus/google_transit_manhattan.zip"},
          {"transit_mta_static", "/developers/data/nyct/bus/google_transit_queens.zip"},
          {"transit_mta_static", "/developers/data/nyct/bus/google_transit_staten_island.zip"},
          {"transit_mta_static", "/developers/data/busco/google_transit.zip"},
          {"transit_mta_static", "/developers/data/lirr/google_transit.zip"},
          {"transit_mta_static", "/developers/data/mnr/google_transit.zip"}},
         {{"1234567S", "MTA", "subway", mta_rt, "/Dataservice/mtagtfsfeeds/nyct%2Fgtfs"},
          {"ACE", "MTA", "subway", mta_rt, "/Dataservice/mtagtfsfeeds/nyct%2Fgtfs-ace"},
          {"BDFM", "MTA", "subway", mta_rt, "/Dataservice/mtagtfsfeeds/nyct%2Fgtfs-bdfm"},
          {"G", "MTA", "subway", mta_rt, "/Dataservice/mtagtfsfeeds/nyct%2Fgtfs-g"},
          {"JZ", "MTA", "subway", mta_rt, "/Dataservice/mtagtfsfeeds/nyct%2Fgtfs-jz"},
          {"NQRW", "MTA", "subway", mta_rt, "/Dataservice/mtagtfsfeeds/nyct%2Fgtfs-nqrw"},
          {"L", "MTA", "subway", mta_rt, "/Dataservice/mtagtfsfeeds/nyct%2Fgtfs-l"},
          {"SIR", "MTA", "subway", mta_rt, "/Dataservice/mtagtfsfeeds/nyct%2Fgtfs-si"},
          {"BUS", "MTA", "bus", "transit_mta_bus", "/vehiclePositions"}},
         {}},
        {"sf_bay_area", "SF Bay Area", "BART + AC Transit + Muni + Caltrain", "United States",
         {{"transit_bay_area_511", "/transit/datafeeds?api_key={KEY}&operator_id=BA"},
          {"transit_bay_area_511", "/transit/datafeeds?api_key={KEY}&operator_id=AC"},
          {"transit_bay_area_511", "/transit/datafeeds?api_key={KEY}&operator_id=SF"},
          {"transit_bay_area_511", "/transit/datafeeds?api_key={KEY}&operator_id=CT"}},
         {},
         {{"BART", "BART", "subway", "transit_bay_area_511", "/transit/vehiclepositions?api_key={KEY}&agency=BA"},
          {"ACTRAN", "AC Transit", "bus", "transit_bay_area_511", "/transit/vehiclepositions?api_key={KEY}&agency=AC"},
          {"SFMUNI", "SF Muni", "bus", "transit_bay_area_511", "/transit/vehiclepositions?api_key={KEY}&agency=SF"},
          {"CALTR", "Caltrain", "subway", "transit_bay_area_511", "/transit/vehiclepositions?api_key={KEY}&agency=CT"}},
         "transit_bay_area_511_site", "/open-data/token",
         "511.org Open Data token (free, covers all 4 SF Bay agencies)"},
        {"cta_chicago", "CTA", "Chicago, USA", "United States",
         {{"transit_cta", "/downloads/sch_data/google_transit.zip"}}, {}, {}},
        {"mbta_boston", "MBTA", "Boston, USA", "United States", {{"transit_mbta", "/MBTA_GTFS.zip"}},
         {{"MBTA", "MBTA", "bus", "transit_mbta", "/realtime/VehiclePositions.pb"}}, {}},
        {"trimet_portland", "TriMet", "Portland OR, USA", "United States",
         {{"transit_trimet_static", "/schedule/gtfs.zip"}}, {},
         {{"TRIMET", "TriMet", "bus", "transit_trimet", "/ws/gtfs/VehiclePositions?appID={KEY}"}},
         "transit_trimet", "/appid/registration/", "TriMet AppID (free dev signup)"},
        {"marta_atlanta", "MARTA", "Atlanta, USA", "United States",
         {{"transit_marta", "/google_transit_feed/google_transit.zip"}},
         {{"MARTA", "MARTA", "bus", "transit_marta_realtime", "/TMGTFSRealTimeWebService/vehicle/vehiclepositions.pb"}}, {}},
        {"rtd_denver", "RTD Denver", "Denver, USA", "United States", {{"transit_rtd", "/files/gtfs/google_transit.zip"}},
         {{"RTD", "RTD Denver", "bus", "transit_rtd_open_data", "/files/gtfs-rt/rtd/VehiclePosition.pb"}}, {}},
        {"ttc_toronto", "TTC", "Toronto, Canada", "Canada",
         {{"transit_toronto_open_data",
           "/dataset/7795b45e-e65a-4465-81fc-c36b9dfff169/resource/cfb6b2b8-6191-41e3-bda1-b175c51148cb/download/"
           "TTC%20Routes%20and%20Schedules%20Data.zip"}},
         {{"TTC", "TTC", "bus", "transit_ttc_realtime", "/vehicles/position?format=binary"}}, {}},
        {"calgary_transit", "Calgary Transit", "Calgary, Canada", "Canada",
         {{"transit_calgary_open_data", "/download/npk7-z3bj/application/zip"}},
         {{"CTRAN", "Calgary Transit", "bus", "transit_calgary_open_data", "/download/am7c-qe3u/application/octet-stream"}}, {}},
        {"translink_van", "TransLink", "Vancouver, Canada", "Canada",
         {{"transit_translink_van", "/gtfs/google_transit.zip"}}, {}, {}},
        {"hsl_helsinki", "HSL", "Helsinki, Finland", "Finland", {{"transit_hsl_dev", "/gtfs/hsl.zip"}},
         {{"HSL", "HSL", "bus", "transit_hsl_realtime", "/realtime/vehicle-positions/v2/hsl"}}, {}},
        {"kcm_seattle", "King County Metro", "Seattle, USA", "United States",
         {{"transit_puget_sound_gtfs", "/prod/1_gtfs.zip"}},
         {{"KCM", "King County Metro", "bus", "transit_kcm_realtime", "/kcm-alerts-realtime-prod/vehiclepositions.pb"}}, {}},
        {"sound_transit", "Sound Transit", "Puget Sound, USA", "United States",
         {{"transit_sound_transit", "/GTFS-rail/40_gtfs.zip"}}, {}, {}},
        {"metro_twincities", "Metro Transit", "Minneapolis / St. Paul, USA", "United States",
         {{"transit_metro_transit", "/mtgtfs/gtfs.zip"}},
         {{"METROTC", "Metro Transit", "bus", "transit_metro_transit", "/mtgtfs/vehiclepositions.pb"}}, {}},
        {"dart_dallas", "DART", "Dallas, USA", "United States",
         {{"transit_dart", "/transitdata/latest/google_transit.zip"}}, {}, {}},
        {"halifax_hrm", "Halifax Transit", "Halifax Regional Municipality, Canada", "Canada",
         {{"transit_halifax_static", "/static/google_transit.zip"}},
         {{"HFX", "Halifax Transit", "bus", "transit_halifax_realtime", "/realtime/Vehicle/VehiclePositions.pb"}}, {}},
        {"septa_philly", "SEPTA", "Philadelphia, USA", "United States",
         {{"transit_septa", "/developer/google_bus.zip"}, {"transit_septa", "/developer/google_rail.zip"}},
         {{"SEPTA", "SEPTA", "bus", "transit_septa", "/gtfsrt/septa-pa-us/Vehicle/rtVehiclePosition.pb"}}, {}},
        {"capmetro_austin", "Capital Metro", "Austin, USA", "United States",
         {{"transit_texas_open_data", "/download/r4v4-vz24/application/zip"}},
         {{"CAPMET", "Capital Metro", "bus", "transit_texas_open_data", "/download/eiei-9rpf/application/octet-stream"}}, {}},
        {"via_sanantonio", "VIA", "San Antonio, USA", "United States", {{"transit_via", "/google_transit.zip"}}, {}, {}},
        {"translink_seq", "TransLink SEQ", "Brisbane / SE Queensland, Australia", "Australia",
         {{"transit_translink_seq", "/GTFS/SEQ_GTFS.zip"}},
         {{"SEQ", "TransLink SEQ", "bus", "transit_translink_seq", "/api/realtime/SEQ/VehiclePositions"}}, {}},
        {"entur_norway", "Entur (Norway)", "Norway", "Norway",
         {{"transit_entur_storage", "/marduk-production/outbound/gtfs/rb_rut-aggregated-gtfs.zip"},
          {"transit_entur_storage", "/marduk-production/outbound/gtfs/rb_vyg-aggregated-gtfs.zip"},
          {"transit_entur_storage", "/marduk-production/outbound/gtfs/rb_sky-aggregated-gtfs.zip"},
          {"transit_entur_storage", "/marduk-production/outbound/gtfs/rb_atb-aggregated-gtfs.zip"},
          {"transit_entur_storage", "/marduk-production/outbound/gtfs/rb_kol-aggregated-gtfs.zip"}},
         {{"ENTUR", "Entur", "bus", "transit_entur_api", "/realtime/v1/gtfs-rt/vehicle-positions"}}, {}},
        {"bkk_budapest", "BKK", "Budapest, Hungary", "Hungary",
         {{"transit_bkk", "/api/static/v1/public-gtfs/budapest_gtfs.zip"}}, {},
         {{"BKK", "BKK", "bus", "transit_bkk", "/api/query/v1/ws/gtfs-rt/full/VehiclePositions.pb?key={KEY}"}},
         "transit_bkk_opendata", "/data-sources", "BKK OpenData key"},
        {"nta_dublin", "Transport for Ireland", "Dublin / Ireland", "Ireland",
         {{"transit_mobility_database", "/mdb-2364/latest.zip"}}, {},
         {{"NTA", "NTA", "bus", "transit_nta_api", "/gtfsr/v2/Vehicles"}},
         "transit_nta_developer", "/", "NTA GTFS-R subscription key"},
        {"pid_prague", "Prague PID", "Prague, Czechia", "Czech Republic", {{"transit_pid_data", "/PID_GTFS.zip"}},
         {{"PID", "PID", "bus", "transit_golemio", "/v2/vehiclepositions/gtfsrt/vehicle_positions.pb"}}, {}},
        {"tfnsw_sydney", "Transport for NSW", "Sydney, Australia", "Australia",
         {{"transit_tfnsw_open_data",
           "/data/dataset/d1f68d4f-b778-44df-9823-cf2fa922e47f/resource/67974f14-01bf-47b7-bfa5-c7f2f8a950ca/download/"
           "full_greater_sydney_gtfs_static_0.zip"}},
         {},
         {{"SYDBUS", "Sydney Buses", "bus", "transit_tfnsw_api", "/v1/gtfs/vehiclepos/buses"},
          {"SYDFER", "Sydney Ferries", "bus", "transit_tfnsw_api", "/v1/gtfs/vehiclepos/ferries/sydneyferries"},
          {"SYDLR", "Sydney Light Rail", "subway", "transit_tfnsw_api", "/v1/gtfs/vehiclepos/lightrail"},
          {"SYDTR", "Sydney Trains", "subway", "transit_tfnsw_api", "/v2/gtfs/vehiclepos/sydneytrains"},
          {"NSWTR", "NSW TrainLink", "subway", "transit_tfnsw_api", "/v1/gtfs/vehiclepos/nswtrains"},
          {"SYDMET", "Sydney Metro", "subway", "transit_tfnsw_api", "/v1/gtfs/vehiclepos/metro"}},
         "transit_tfnsw_open_data", "/", "TfNSW Open Data key"},
    };
    std::vector<TransitAgency> out;
    out.reserve(rows.size());
    for (const Row& r : rows) {
        TransitAgency a;
        // Set before the feed loops, which copy it into each VehicleFeed as agencyId.
        a.id = r.id;
        a.name = r.name;
        a.region = r.region;
        a.country = r.country;
        for (const auto& [service, path] : r.statics) a.staticUrls.push_back(net::endpoint(service) + path);
        // Open and keyed feeds stay in separate lists, so a caller can use the first without
        // having a key.
        for (const FeedRow& f : r.open) a.realtimeFeeds.push_back(feed(a.id, f));
        for (const FeedRow& f : r.keyed) a.keyedFeeds.push_back(feed(a.id, f));
        // Without a service the URL stays empty, and agency_key_for reads that as having no page
        // in common with other rows.
        if (r.signup_service) a.keySignupUrl = net::endpoint(r.signup_service) + r.signup_path;
        a.keyHelp = r.key_help;
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

// Built on the first call and not changed afterwards. Initialization of a local static is
// thread-safe, so concurrent first callers wait for one build, and references into the table stay
// valid while the program runs.
const std::vector<TransitAgency>& transit_agency_table() {
    static const std::vector<TransitAgency> table = build_table();
    return table;
}

// Compares ids exactly, case included, and returns null for an unknown one. The pointer refers
// into the static table, so the caller must not free it. Code that builds file names from an id
// uses this as its check that the id is known.
const TransitAgency* find_transit_agency(std::string_view id) {
    for (const TransitAgency& a : transit_agency_table())
        if (a.id == id) return &a;
    return nullptr;
}

// Tries the row's own entry first, then the entries of rows with the same sign-up URL, in table
// order. An entry holding an empty string counts as absent in both steps, so the search goes on
// past it.
std::optional<std::string> agency_key_for(const AgencyKeys& keys, const TransitAgency& row) {
    if (keys.empty()) return std::nullopt;
    if (auto it = keys.find(row.id); it != keys.end() && !it->second.empty()) return it->second;
    // Needed because most rows have an empty sign-up URL and would otherwise all match one
    // another: a key saved under mbta_boston would be returned for mta_nyc.
    if (row.keySignupUrl.empty()) return std::nullopt;
    for (const TransitAgency& other : transit_agency_table()) {
        if (other.id == row.id || other.keySignupUrl != row.keySignupUrl) continue;
        if (auto it = keys.find(other.id); it != keys.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

// Copies the template piece by piece and puts the encoded key in place of each mark. With the key
// a&b, "?api_key={KEY}&operator_id=BA" becomes "?api_key=a%26b&operator_id=BA", so the second
// parameter survives. A template without a mark comes back unchanged.
std::string substitute_agency_key(std::string_view tpl, std::string_view key) {
    static constexpr std::string_view kPlaceholder = "{KEY}";
    const std::string encoded = net::url_encode(key);
    std::string out;
    out.reserve(tpl.size() + encoded.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = tpl.find(kPlaceholder, pos);
        if (at == std::string_view::npos) break;
        out.append(tpl.substr(pos, at - pos));
        out.append(encoded);
        // The search goes on in the template, not in the output, so inserted text is never scanned
        // for marks.
        pos = at + kPlaceholder.size();
    }
    // Adds what follows the last mark, or the whole template if there was none.
    out.append(tpl.substr(pos));
    return out;
}

// The key goes in raw, without percent-encoding, since it is a header value and not part of a URL.
// An empty key is not rejected here; place_agency_key tests for that before it calls.
std::optional<KeyHeader> key_header_for(std::string_view agency_id, std::string_view key) {
    if (agency_id == "nta_dublin") return KeyHeader{"x-api-key", std::string(key)};
    if (agency_id == "tfnsw_sydney") return KeyHeader{"Authorization", "apikey " + std::string(key)};
    return std::nullopt;
}

// Chooses exactly one place for the key. With the key abc, nta_dublin gets the header x-api-key:
// abc, tfnsw_sydney gets Authorization: apikey abc, and bkk_budapest gets no header but a URL
// ending in ?key=abc.
PlacedRequest place_agency_key(std::string_view agency_id, std::string_view url_template,
                               const std::optional<std::string>& key) {
    PlacedRequest out;
    // Without a key the template goes out as it is, with any {KEY} still in it, and no header is
    // set. Callers that need a usable keyed URL must therefore make sure of a key first.
    if (!key || key->empty()) {
        out.url = std::string(url_template);
        return out;
    }
    out.header = key_header_for(agency_id, *key);
    // An agency with a header keeps its URL untouched, so the key does not appear twice.
    out.url = out.header ? std::string(url_template) : substitute_agency_key(url_template, *key);
    return out;
}

namespace {
// Replaces in place, from left to right, without looking again at text it has just inserted.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty search string matches at every position, so the loop below would insert text
    // without end.
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        // Steps over the replacement. If the search string were KEY and the replacement {KEY},
        // searching again from the same position would find the inserted text forever.
        pos += with.size();
    }
}
}  // namespace

// Works on its own copy of the text and goes through all saved keys, whichever agency the text is
// about. Header values are covered too, since they contain the raw key: "apikey abc" becomes
// "apikey {KEY}".
std::string redact_keys(std::string text, const AgencyKeys& keys) {
    for (const auto& [id, key] : keys) {
        // A blank entry has nothing to hide.
        if (key.empty()) continue;
        // The encoded form must go first, because it can contain the raw one. For the key 100% the
        // URL holds 100%25; replacing the raw key first would leave {KEY}25 behind.
        replace_all(text, net::url_encode(key), "{KEY}");
        replace_all(text, key, "{KEY}");
    }
    return text;
}

}  // namespace vx::transit
