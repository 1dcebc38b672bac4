/*
 * Fetches hazard and balloon data from five public services and rewrites each answer as compact
 * JSON text. The four cached feeds are each described by a FeedSpec constant, and fetch_cached
 * takes it through cache lookup, request, status check, feed_reply and store. feed_reply parses
 * the body and hands the document to the reshape function the constant names. The radiosondes take
 * a separate path without a cache: the answer becomes a vector of Radiosonde records, which is
 * then written out. Errors return before the store, so a failed fetch leaves the cache entry as it
 * was.
 */
#include "weather/hazard_feeds.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "net/endpoints.hpp"
#include "weather/feed_json.hpp"

namespace vx::weather {

namespace asio = boost::asio;

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Far above what each real feed sends (a day of quakes is ~10,000, the aurora grid 65,160 cells);
// an answer past these is refused with a clear text and the layer keeps what it shows.
constexpr std::size_t kMaxQuakes = 100'000;
constexpr std::size_t kMaxAlerts = 20'000;
constexpr std::size_t kMaxAuroraCells = 200'000;

// The edges count as on the globe: a longitude of exactly 180 or -180 passes, 180.5 does not.
bool on_globe(double lon, double lat) {
    return std::isfinite(lon) && std::isfinite(lat) && std::fabs(lon) <= 180.0 && std::fabs(lat) <= 90.0;
}

// Null both for a missing member and for one that is not an array, so the callers report the two
// cases with one message.
const bj::array* array_member(const bj::value& doc, std::string_view key) {
    const bj::value* v = member(&doc, key);
    return v ? v->if_array() : nullptr;
}

// The features with a point on the globe at /geometry/coordinates, as a FeatureCollection of
// points (when `typed_points_only`, only those whose geometry says "Point"); `properties` writes
// the members of each one's properties from the feature and its coordinates.
template <class Properties>
std::string point_features(const bj::array& features, bool typed_points_only, Properties&& properties) {
    // Members are written straight to the text in the order of the calls, so the byte order of
    // keys that replies promise rests on the order of these lines, and on the order in which the
    // `properties` callback writes its keys.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("features");
    w.begin_array();
    // Every check that can skip a feature comes before its begin_object, so a skipped one leaves
    // no half-written object behind. One bad feature costs only itself, not the reply.
    for (const bj::value& f : features) {
        if (typed_points_only) {
            const bj::value* type = find_pointer(f, "/geometry/type");
            if (!type || !type->is_string() || type->get_string() != "Point") continue;
        }
        const bj::value* c = find_pointer(f, "/geometry/coordinates");
        const bj::array* coords = c ? c->if_array() : nullptr;
        // Guards the two index accesses below; a third coordinate, such as a depth, is left to the
        // callback.
        if (!coords || coords->size() < 2) continue;
        auto lon = as_number(&(*coords)[0]), lat = as_number(&(*coords)[1]);
        if (!lon || !lat || !on_globe(*lon, *lat)) continue;
        w.begin_object();
        point_geometry(w, *lon, *lat);
        w.key("properties");
        w.begin_object();
        properties(w, f, *coords);
        w.end_object();
        w.key("type");
        w.string("Feature");
        w.end_object();
    }
    w.end_array();
    w.key("type");
    w.string("FeatureCollection");
    w.end_object();
    return out;
}

// Everything in which one cached feed differs from another. fetch_cached holds a reference to it
// across its suspensions, so a spec has to outlive the call, as the namespace-scope constants
// below do.
struct FeedSpec {
    std::string_view service;  // endpoints table
    std::string_view path;
    std::string_view name;     // of the status text: "usgs status 503 Service Unavailable"
    std::chrono::seconds lifetime;
    std::chrono::milliseconds timeout;
    std::size_t body_limit;
    Result<std::string> (*reshape)(const bj::value&);
};

// With these values a reply is reused for 120 s, the request may take 30 s, and the body limit is
// 64 * 1,048,576 = 67,108,864.
constexpr FeedSpec kQuakes{"usgs_earthquakes", "/earthquakes/feed/v1.0/summary/all_day.geojson", "usgs", 120s, 30s,
                           64u << 20, &earthquakes_reply};
constexpr FeedSpec kStorms{"nhc", "/CurrentStorms.json", "nhc", 600s, 30s, 4u << 20, &storms_reply};
constexpr FeedSpec kAlerts{"gdacs", "/gdacsapi/api/events/geteventlist/SEARCH", "gdacs", 600s, 30s, 32u << 20,
                           &gdacs_reply};
constexpr FeedSpec kAurora{"noaa_swpc", "/json/ovation_aurora_latest.json", "swpc", 300s, 30s, 16u << 20,
                           &aurora_reply};

// A timeout set in the environment replaces the feed's own, while the body limit cannot be
// overridden. The transport is set only when one was given, which leaves the builder's default in
// place otherwise.
net::HttpClientBuilder builder(const FeedEnv& env, std::chrono::milliseconds timeout, std::size_t limit) {
    auto b = net::HttpClient::builder();
    b.user_agent("Vantorix/1.0").timeout(env.timeout.value_or(timeout)).body_limit(limit);
    if (env.transport) b.transport(env.transport);
    return b;
}

// The fetch-and-cache steps every cached feed shares.
asio::awaitable<Result<std::string>> fetch_cached(const FeedSpec& spec, FeedEnv env, FeedCache& process) {
    // Both fall back to process-wide objects, so a caller that supplies its own clock and cache
    // can control expiry without touching the shared entries.
    Clock& clock = env.clock ? *env.clock : system_clock();
    FeedCache& cache = env.cache ? *env.cache : process;
    // The cache's lock is released before the request starts, so two calls that miss at the same
    // time both fetch, and the later store wins.
    if (auto hit = cache.find(clock.steady(), spec.lifetime)) co_return std::move(*hit);
    auto client = builder(env, spec.timeout, spec.body_limit).build();
    if (!client) co_return err(client.error());
    // The path is appended to an overriding base_url as well, so that value must be the service's
    // root and not a full feed address.
    const std::string url = (env.base_url.empty() ? net::endpoint(spec.service) : env.base_url) + std::string(spec.path);
    net::HttpResult res = co_await client->send(net::HttpRequest::get(url));
    if (!res.ok()) co_return err(res.error().message);
    const net::HttpResponse& r = res.response();
    if (!r.success()) co_return err(fmt::format("{} status {}", spec.name, net::status_text(r.status)));
    auto reply = feed_reply(spec.name, r.body, spec.reshape);
    if (!reply) co_return reply;
    // The clock is read again here, after the request, so the age of the reply counts from its
    // arrival and not from the start of the call.
    cache.store(*reply, clock.steady());
    co_return reply;
}

// Picks the entry by the address of the spec, not by its contents: pass the constants themselves,
// since a copy would match none of the tests and get the aurora entry. The entries hold a mutex
// and cannot be copied, hence the reference. As function statics they are created once, on the
// first call, and last as long as the process.
FeedCache& cache_of(const FeedSpec& spec) {
    static FeedCache quakes, storms, alerts, aurora;
    if (&spec == &kQuakes) return quakes;
    if (&spec == &kStorms) return storms;
    if (&spec == &kAlerts) return alerts;
    return aurora;
}

}  // namespace

// Returns a copy made under the lock, so the caller's text stays valid when another thread stores
// a new one.
std::optional<std::string> FeedCache::find(std::chrono::steady_clock::time_point now, std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    if (!text_) return std::nullopt;
    // The cast drops the fraction of a second: with a lifetime of 120 s, an age of 119.9 s counts
    // as 119 and is a hit, while 120.0 s is a miss.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - stored_);
    if (age.count() >= lifetime.count()) return std::nullopt;
    return text_;
}

// Text and time change under one lock, so find cannot pair a new text with an old time.
void FeedCache::store(std::string text, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    stored_ = now;
}

Result<std::string> feed_reply(std::string_view name, std::string_view body,
                               Result<std::string> (*reshape)(const bj::value&)) {
    // The parsed answer lives only until its reply is written: its arrays, strings and members come
    // from one arena, dropped at once, instead of a heap block each.
    bj::monotonic_resource arena;
    // Declared after the arena so that it is destroyed first; the storage_ptr made from a plain
    // pointer does not own the arena or keep it alive.
    bj::parser parser;
    parser.reset(bj::storage_ptr(&arena));
    boost::system::error_code ec;
    // This write takes the body as one complete document, so text cut off midway or extra text
    // after the value sets ec too.
    const std::size_t used = parser.write(body.data(), body.size(), ec);
    // Worded as json::parse words it.
    if (ec) return err(fmt::format("{}: the answer is not JSON ({} at offset {})", name, ec.message(), used));
    // The released document is a temporary that dies at the end of this statement, while the arena
    // still exists. A reshape function must therefore return text of its own and keep no pointer
    // into the document.
    return reshape(parser.release());
}

Result<std::string> earthquakes_reply(const bj::value& doc) {
    const bj::array* features = array_member(doc, "features");
    if (!features) return err("usgs: the answer holds no features list");
    if (features->size() > kMaxQuakes) {
        return err(fmt::format("usgs: the answer holds {} quakes, more than the {} taken", features->size(), kMaxQuakes));
    }
    // Passing false accepts features without looking at their geometry type; usable coordinates
    // are enough. The third coordinate becomes depthKm, or null when the array has only two or the
    // value is not a number.
    return point_features(*features, false, [](json::Writer& w, const bj::value& f, const bj::array& coords) {
        w.key("depthKm");
        w.number_or_null(coords.size() > 2 ? as_number(&coords[2]) : std::nullopt);
        w.key("id");
        write_sorted_or_null(w, member(&f, "id"));
        for (std::string_view k : {"mag", "place", "time", "url"}) {
            w.key(k);
            write_sorted(w, geojson_property(f, k));
        }
    });
}

Result<std::string> gdacs_reply(const bj::value& doc) {
    const bj::array* features = array_member(doc, "features");
    if (!features) return err("gdacs: the answer holds no features list");
    if (features->size() > kMaxAlerts) {
        return err(fmt::format("gdacs: the answer holds {} events, more than the {} taken", features->size(), kMaxAlerts));
    }
    // Passing true keeps only features whose geometry type is "Point", so an event's polygons or
    // lines do not turn into markers.
    return point_features(*features, true, [](json::Writer& w, const bj::value& f, const bj::array&) {
        for (std::string_view k :
             {"alertlevel", "alertscore", "country", "description", "eventtype", "fromdate", "name", "todate"}) {
            w.key(k);
            write_sorted(w, geojson_property(f, k));
        }
        // Written apart from the loop because the link sits one level deeper, in the "report"
        // member of the url object; it still comes last, since "url" sorts after "todate".
        w.key("url");
        write_sorted_or_null(w, find_pointer(f, "/properties/url/report"));
    });
}

Result<std::string> aurora_reply(const bj::value& doc) {
    const bj::array* grid = array_member(doc, "coordinates");
    if (!grid) return err("swpc: the answer holds no coordinates grid");
    if (grid->size() > kMaxAuroraCells) {
        return err(fmt::format("swpc: the answer holds {} cells, more than the {} taken", grid->size(), kMaxAuroraCells));
    }
    std::string out;
    // Only a starting capacity: cells that are dropped below need none, and the string grows if
    // the kept ones need more.
    out.reserve(grid->size() * 24);
    json::Writer w(out);
    w.begin_object();
    w.key("features");
    w.begin_array();
    for (const bj::value& cell : *grid) {
        const bj::array* a = cell.if_array();
        if (!a || a->size() < 3) continue;
        auto lon = as_number(&(*a)[0]), lat = as_number(&(*a)[1]), p = as_number(&(*a)[2]);
        // Cells with a third value below 4 are left out, which keeps the reply smaller than the
        // full grid; exactly 4 is kept.
        if (!lon || !lat || !p || *p < 4.0) continue;
        double x = *lon;
        // Brings longitudes counted from 0 to 360 into the range -180 to 180: 270 becomes -90, and
        // 180 stays as it is.
        if (x > 180.0) x -= 360.0;
        w.begin_object();
        point_geometry(w, x, *lat);
        w.key("properties");
        w.begin_object();
        w.key("p");
        w.number(*p);
        w.end_object();
        w.key("type");
        w.string("Feature");
        w.end_object();
    }
    w.end_array();
    w.key("forecastTime");
    write_sorted_or_null(w, member(&doc, "Forecast Time"));
    w.key("type");
    w.string("FeatureCollection");
    w.end_object();
    return out;
}

// No member is picked or dropped here: the whole document is passed on with its keys sorted.
Result<std::string> storms_reply(const bj::value& doc) {
    std::string out;
    json::Writer w(out);
    write_sorted(w, doc);
    return out;
}

Result<std::vector<Radiosonde>> radiosondes_from(const bj::value& doc) {
    const bj::object* o = doc.if_object();
    if (!o) return err("sondehub: expected an object keyed by serial");
    if (o->size() > kMaxSondes) {
        return err(fmt::format("sondehub: the answer holds {} balloons, more than the {} taken", o->size(), kMaxSondes));
    }
    // Sorts pointers to the entries, so the balloon records are not copied and the parsed document
    // stays unchanged. The pointers are valid only while doc lives; everything kept in the result
    // is copied out of it.
    std::vector<const bj::key_value_pair*> entries;
    entries.reserve(o->size());
    for (const auto& kv : *o) entries.push_back(&kv);
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    // A value of another type gives none instead of being converted, so a number in a text member
    // ends up as null in the reply.
    auto text = [](const bj::value* v) -> std::optional<std::string> {
        if (v && v->is_string()) return std::string(v->get_string());
        return std::nullopt;
    };
    std::vector<Radiosonde> out;
    out.reserve(entries.size());
    for (const auto* kv : entries) {
        const bj::value& e = kv->value();
        if (!e.is_object()) continue;
        auto lat = as_number(member(&e, "lat")), lon = as_number(member(&e, "lon"));
        // A balloon without a usable position is skipped, while the other members may be missing
        // without losing the record.
        if (!lat || !lon) continue;
        // Written as negated comparisons so that a NaN, for which every comparison is false, is
        // rejected as well.
        if (!(std::fabs(*lat) <= 90.0) || !(std::fabs(*lon) <= 180.0)) continue;
        // Drops a position of exactly 0, 0; a balloon on the equator or the zero meridian alone
        // passes.
        if (*lat == 0.0 && *lon == 0.0) continue;
        Radiosonde s;
        s.serial = std::string(kv->key());
        s.lat = *lat;
        s.lon = *lon;
        s.alt = as_number(member(&e, "alt")).value_or(0.0);
        s.vel_v = as_number(member(&e, "vel_v"));
        // A vertical speed of 5 gives "ascending" and -12 "descending". Anything from -1 to 1,
        // both included, is "drifting", and so is a balloon with no vertical speed.
        s.phase = s.vel_v && *s.vel_v > 1.0 ? "ascending" : s.vel_v && *s.vel_v < -1.0 ? "descending" : "drifting";
        s.vel_h = as_number(member(&e, "vel_h"));
        s.heading = as_number(member(&e, "heading"));
        s.temp = as_number(member(&e, "temp"));
        s.humidity = as_number(member(&e, "humidity"));
        s.pressure = as_number(member(&e, "pressure"));
        s.sonde_type = text(member(&e, "type"));
        s.manufacturer = text(member(&e, "manufacturer"));
        s.frequency = as_number(member(&e, "frequency"));
        // Only a JSON integer is taken: 9 is stored, whereas 9.0 parses as a double and leaves the
        // field empty.
        if (const bj::value* sats = member(&e, "sats"); sats && sats->is_int64()) s.sats = sats->get_int64();
        s.datetime = text(member(&e, "datetime"));
        s.uploader = text(member(&e, "uploader_callsign"));
        out.push_back(std::move(s));
    }
    return out;
}

// Absent optional values are written as null instead of being left out, so each record has the
// same members. The count is that of the records passed in, after radiosondes_from has skipped the
// unusable ones.
std::string radiosondes_reply(const std::vector<Radiosonde>& sondes) {
    std::string out;
    out.reserve(sondes.size() * 360 + 128);
    json::Writer w(out);
    w.begin_object();
    w.key("sondes");
    w.begin_array();
    for (const Radiosonde& s : sondes) {
        w.begin_object();
        w.key("serial"), w.string(s.serial);
        w.key("lat"), w.number(s.lat);
        w.key("lon"), w.number(s.lon);
        w.key("alt"), w.number(s.alt);
        w.key("phase"), w.string(s.phase);
        w.key("vel_v"), w.number_or_null(s.vel_v);
        w.key("vel_h"), w.number_or_null(s.vel_h);
        w.key("heading"), w.number_or_null(s.heading);
        w.key("temp"), w.number_or_null(s.temp);
        w.key("humidity"), w.number_or_null(s.humidity);
        w.key("pressure"), w.number_or_null(s.pressure);
        w.key("sonde_type"), w.string_or_null(s.sonde_type);
        w.key("manufacturer"), w.string_or_null(s.manufacturer);
        w.key("frequency"), w.number_or_null(s.frequency);
        w.key("sats");
        if (s.sats) w.integer(*s.sats);
        else w.null();
        w.key("datetime"), w.string_or_null(s.datetime);
        w.key("uploader"), w.string_or_null(s.uploader);
        w.end_object();
    }
    w.end_array();
    w.key("count"), w.integer(static_cast<std::int64_t>(sondes.size()));
    w.key("attribution"), w.string(kSondeAttribution);
    w.end_object();
    return out;
}

// These four differ only in the constant, which is named twice: once for the request and once for
// its cache entry. The two must match, or one feed's reply would be stored and served as
// another's.
asio::awaitable<Result<std::string>> get_earthquakes(FeedEnv env) { return fetch_cached(kQuakes, std::move(env), cache_of(kQuakes)); }
asio::awaitable<Result<std::string>> get_nhc_storms(FeedEnv env) { return fetch_cached(kStorms, std::move(env), cache_of(kStorms)); }
asio::awaitable<Result<std::string>> get_gdacs_events(FeedEnv env) { return fetch_cached(kAlerts, std::move(env), cache_of(kAlerts)); }
asio::awaitable<Result<std::string>> get_aurora_forecast(FeedEnv env) { return fetch_cached(kAurora, std::move(env), cache_of(kAurora)); }

// The clock and cache of the environment are not used here; only the transport, base_url and
// timeout have an effect.
asio::awaitable<Result<std::string>> get_radiosondes(FeedEnv env) {
    auto client = builder(env, 25s, 64u << 20).build();
    if (!client) co_return err("client: " + client.error());
    const std::string url =
        fmt::format("{}?last={}", (env.base_url.empty() ? net::endpoint("sondehub") : env.base_url) + "/sondes", 1800);
    net::HttpResult res = co_await client->send(net::HttpRequest::get(url));
    if (!res.ok()) {
        const net::HttpError& e = res.error();
        // A failure once headers had arrived, such as a body that broke off, carries the same
        // "json: " prefix as a parse error; one before that point is marked "fetch: ".
        co_return err((e.headers_received ? "json: " : "fetch: ") + e.message);
    }
    const net::HttpResponse& r = res.response();
    // Stricter than the cached feeds, which take whatever success() accepts: any status but 200 is
    // an error here.
    if (r.status != 200) co_return err(fmt::format("sondehub HTTP {}", r.status));
    auto doc = json::parse(r.body);
    if (!doc) co_return err("json: " + doc.error());
    auto sondes = radiosondes_from(*doc);
    if (!sondes) co_return err(sondes.error());
    log::info("radiosondes", "{} balloons in the last {} min", sondes->size(), 30);
    co_return radiosondes_reply(*sondes);
}

}  // namespace vx::weather
